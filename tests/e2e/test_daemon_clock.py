"""The scheduler daemon when the NAS's zone changes or its wall clock steps while it waits.

The clock is the test clock read from a file (QLM_TIME_OFFSET_FILE), so a test steps it under the
running daemon. The zone is the system's zone file, with TZ unset as on a NAS: the daemon runs in a
private mount namespace (unshare -m) where the test binds a zone file over /etc/localtime, and
binds another one while the daemon waits."""

import calendar
import os
import shutil
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
import test_daemon  # noqa: E402

EAST = "/usr/share/zoneinfo/Etc/GMT-2"  # UTC+2
WEST = "/usr/share/zoneinfo/Etc/GMT+3"  # UTC-3


def can_mount():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        return False
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                        "mount --bind %s /etc/localtime" % EAST], capture_output=True)
    return r.returncode == 0


class ClockAndZone(test_daemon.DaemonCase):

    def setUp(self):
        super().setUp()
        self.offset_file = self.path("clock_offset")
        # A day well ahead of the real one, so no real schedule of the day is near.
        day = (int(time.time()) // 86400 + 3) * 86400
        self.day = day

    def set_clock(self, instant):
        """The daemon's clock reads instant now and runs on from there."""
        tmp = self.offset_file + ".new"
        with open(tmp, "w") as f:
            f.write("%d\n" % (instant - int(time.time())))
        os.rename(tmp, self.offset_file)

    def clock_daemon_env(self):
        env = self.env(QLM_TIME_OFFSET_FILE=self.offset_file)
        env.pop("TZ", None)
        env.pop("QLM_TIME_OFFSET", None)
        return env

    def daily(self, hour, minute, name):
        mission = str(uuid.uuid4())
        self.put_record(mission, "daily", 0, name=name, schedule_hour=str(hour), schedule_minute=str(minute))
        return mission

    def wait_next(self, mission, want, message):
        self.wait_for(lambda: self.record(mission).get("next_time") == want, "%s: %s" % (message, self.record(mission)),
                      deadline=30)

    def quiet_for(self, seconds):
        """Nothing new starts for a few of the daemon's looks (one a second here)."""
        before = len(self.history())
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.assertEqual(len(self.history()), before, "a run started")
            self.assertEqual([n for n in os.listdir(self.gws("conf/mission")) if n not in
                              ("history_mission", "scheduling_mission")], [], "a run started")
            time.sleep(0.05)

    @unittest.skipUnless(can_mount(), "needs root and a private mount namespace")
    def test_a_change_of_zone_announces_every_run_again_and_runs_it_once_at_its_local_time(self):
        zones = {}
        for name, src in (("east", EAST), ("west", WEST)):
            zones[name] = self.path("zone_" + name)
            shutil.copyfile(src, zones[name])
        mission = self.daily(2, 13, "At 02:13")
        east_run = self.day + 13 * 60          # 02:13 at UTC+2 is 00:13 UTC
        west_run = self.day + 5 * 3600 + 13 * 60  # 02:13 at UTC-3 is 05:13 UTC
        self.set_clock(east_run - 60)
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            'mount --bind "$1" /etc/localtime && exec "$2" -daemon', "sh", zones["east"],
                            self.daemon_path], env=self.clock_daemon_env(), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        daemon = self.one_daemon()
        self.wait_next(mission, east_run, "02:13 at UTC+2 never announced")

        # The NAS moves to UTC-3 while the daemon waits: 02:13 is announced in the new zone.
        subprocess.run(["nsenter", "-t", str(daemon), "-m", "mount", "--bind", zones["west"], "/etc/localtime"],
                       check=True)
        self.wait_next(mission, west_run, "the run was not announced again in the new zone")
        # The old zone's instant (21:13 on the NAS's clock now) starts nothing.
        self.set_clock(east_run + 1)
        self.quiet_for(3)

        # 02:13 in the new zone: one run, and the next is tomorrow's 02:13 there.
        self.set_clock(west_run - 3)
        [done] = self.wait_history(deadline=60)
        self.assertEqual(done["mission_name"], "At 02:13")
        self.assertGreaterEqual(done["start_time"], west_run)
        self.wait_next(mission, west_run + 86400, "tomorrow's run not announced")
        self.quiet_for(2)
        self.assertEqual(len(self.history()), 1)

    def test_a_clock_stepped_forward_starts_the_due_run_once_and_one_stepped_back_nothing(self):
        mission = self.daily(9, 0, "At nine")
        nine = self.day + 9 * 3600
        self.set_clock(nine - 2 * 3600)
        env = self.clock_daemon_env()
        env["TZ"] = "UTC"
        r = subprocess.run([self.daemon_path, "-daemon"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.one_daemon()
        self.wait_next(mission, nine, "09:00 never announced")

        # An NTP correction moves the clock two days and a bit on: the run that became due starts
        # at once, once (the days the clock stood wrong are not made up).
        self.set_clock(nine + 2 * 86400 + 10)
        [done] = self.wait_history(deadline=30)
        self.assertEqual(done["mission_name"], "At nine")
        self.wait_next(mission, nine + 3 * 86400, "the next run after the step not announced")
        self.quiet_for(2)
        self.assertEqual(len(self.history()), 1)

        # Stepped back before the announced run: nothing starts early.
        self.set_clock(nine + 3 * 86400 - 3600)
        self.quiet_for(3)
        self.assertEqual(self.record(mission)["next_time"], nine + 3 * 86400)
        self.set_clock(nine + 3 * 86400 - 3)
        self.wait_history(count=2, deadline=30)


if __name__ == "__main__":
    unittest.main()
