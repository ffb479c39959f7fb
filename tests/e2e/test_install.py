"""What `cmake --install` lays out: the app with the stand-ins by default (the demo and the tests
run against them), and the app alone with -DQLM_INSTALL_STANDINS=OFF, as on a NAS whose bin folder
holds the real GAM and tools."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import qlmtest  # noqa: E402

APP_PROGRAMS = {qlmtest.APP + "/bin/qlm_deamon", qlmtest.APP + "/bin/stubtest", qlmtest.APP + "/webman/orvenna.cgi"}
STANDINS = {qlmtest.APP + "/bin/" + t for t in ("gam", "scoutix", "lettrix", "tallyx", "emlsift")} | \
    {"usr/local/bin/gwssim", "usr/local/bin/nasctl"}


def installed(build):
    """The files (and links) that `cmake --install` of that build tree lays out, relative to DESTDIR."""
    dest = tempfile.mkdtemp(prefix="qlm-install-")
    try:
        subprocess.run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=dest), check=True,
                       stdout=subprocess.DEVNULL)
        return {os.path.relpath(os.path.join(d, n), dest) for d, dirs, names in os.walk(dest)
                for n in names + [x for x in dirs if os.path.islink(os.path.join(d, x))]}
    finally:
        shutil.rmtree(dest)


class Install(unittest.TestCase):

    def test_the_default_installs_the_standins_beside_the_app(self):
        files = installed(qlmtest.BINARY_DIR)
        self.assertLessEqual(APP_PROGRAMS | STANDINS, files)

    def test_standins_off_installs_the_app_alone(self):
        with tempfile.TemporaryDirectory(prefix="qlm-build-") as build:
            subprocess.run(["cmake", "-S", qlmtest.SOURCE_DIR, "-B", build, "-DQLM_INSTALL_STANDINS=OFF",
                            "-DQLM_BUILD_TESTS=OFF", "-DQLM_BUILD_BENCH=OFF"], check=True, stdout=subprocess.DEVNULL)
            # The programs are those of the build under test: this tree only decides what installs.
            for program in ("orvenna.cgi", "qlm_deamon", "stubtest"):
                shutil.copy2(os.path.join(qlmtest.BINARY_DIR, "src", program), os.path.join(build, "src", program))
            files = installed(build)
        self.assertLessEqual(APP_PROGRAMS, files)
        self.assertEqual(files & STANDINS, set())
        self.assertEqual([f for f in files if f.startswith("usr/local/bin/")], [])
        self.assertEqual(sorted(f for f in files if f.startswith(qlmtest.APP + "/bin/")),
                         sorted(p for p in APP_PROGRAMS if "/bin/" in p))


if __name__ == "__main__":
    unittest.main()
