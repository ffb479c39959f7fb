"""Another local user of the NAS, and a share user, racing the app: a real unprivileged Unix user
made by the test plants links, FIFOs, files and folders at every name of the shared temporary
folder it can see or guess while backups, key checks, listings, downloads and exports run, writes
into whatever of the app's it can open, and swaps a folder of its own share with a link during
exports. Nothing outside the app's folders and the chosen share may change, no request may hang or
fail because of it, and every backup ends as it does undisturbed."""

import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
import qlmtest  # noqa: E402
import test_exports  # noqa: E402
import test_tasks  # noqa: E402

USER = test_exports.USER
ADMIN = test_tasks.ADMIN

# Run as the other user: plants at the names the app used to give its files in the shared folder
# (the "tnq_<pid>" of the next few thousand pids, before anything runs and again as pids go by),
# then, until told to stop, tries to enter, read, write, move or plant into every entry of the
# folder that it did not make. Prints what it planted and how often it got anywhere.
PLANTER = r"""
import json, os, sys, time
tmp, victim, stop = sys.argv[1:4]
kinds = ("link", "fifo", "dir", "file")
planted = {}
def plant(path, kind):
    try:
        if kind == "link":
            os.symlink(victim, path)
        elif kind == "fifo":
            os.mkfifo(path, 0o666)
            os.chmod(path, 0o666)
        elif kind == "dir":
            os.mkdir(path, 0o777)
            os.chmod(path, 0o777)
        else:
            with open(path, "x") as f:
                f.write("ERROR: Connection error\n")
            os.chmod(path, 0o666)
        planted[path] = kind
    except OSError:
        pass
def last_pid():
    with open("/proc/sys/kernel/ns_last_pid") as f:
        return int(f.read())
def plant_ahead(count):
    base = last_pid()
    for n in range(base, base + count):
        plant(os.path.join(tmp, "tnq_%d" % n), kinds[n % 4])
plant_ahead(3000)
print("ready", flush=True)
seen, entered, gone = set(), [], set()
while not os.path.exists(stop):
    plant_ahead(200)
    try:
        names = os.listdir(tmp)
    except OSError:
        names = []
    # A name of the app's that went may be made again by name: a link or a FIFO waits there.
    for name in seen - set(names) - gone:
        gone.add(name)
        plant(os.path.join(tmp, name), kinds[len(gone) % 2])
    for name in names:
        path = os.path.join(tmp, name)
        if path in planted:
            continue
        seen.add(name)
        for inner in ("tnq_%d" % last_pid(), "planted_err", "planted_out"):
            try:
                os.symlink(victim, os.path.join(path, inner))
                entered.append("planted in " + name)
            except OSError:
                pass
        try:
            os.listdir(path)
            entered.append("listed " + name)
        except OSError:
            pass
        try:  # never made here: only an entry that is there already
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NONBLOCK)
            os.write(fd, b"ERROR: Connection error\n")
            os.close(fd)
            entered.append("wrote " + name)
        except OSError:
            pass
        try:
            os.rename(path, path + ".moved")
            entered.append("moved " + name)
        except OSError:
            pass
    time.sleep(0.002)
print(json.dumps({"planted": planted, "seen": sorted(seen), "entered": entered}), flush=True)
"""

# Run as the share user: exchanges the folder "sub" of the share with the link "lnk" (to a folder
# outside the share) atomically, over and over, until told to stop. Prints how many times.
SWAPPER = r"""
import ctypes, os, sys
share, stop = sys.argv[1:3]
libc = ctypes.CDLL(None, use_errno=True)
a, b = os.path.join(share, "sub").encode(), os.path.join(share, "lnk").encode()
n = 0
while not os.path.exists(stop):
    if libc.renameat2(-100, a, -100, b, 2) == 0:
        n += 1
print(n, flush=True)
"""


def make_user():
    """A fresh unprivileged user (name, uid, gid), or None where none can be made."""
    name = "qlmr%s" % uuid.uuid4().hex[:8]
    try:
        r = subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name],
                           capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if r.returncode != 0:
        return None
    info = pwd.getpwnam(name)
    return name, info.pw_uid, info.pw_gid


def demoter(uid, gid):
    def demote():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return demote


def python_for(uid, gid):
    """A Python interpreter the user may run (root's own may lie in a folder closed to others)."""
    for candidate in (sys.executable, "/usr/bin/python3", "/bin/python3"):
        try:
            if subprocess.run([candidate, "-c", "import ctypes"], preexec_fn=demoter(uid, gid), cwd="/",
                              capture_output=True, timeout=60).returncode == 0:
                return candidate
        except OSError:
            continue
    return None


def tree_state(top):
    """path -> (kind, mode, owner, content or link target) of everything below top, links unfollowed."""
    out = {}
    for dirpath, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(path)
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = f.read()
            else:
                what = None
            out[path] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, what)
    return out


class LocalUsers(test_exports.ExportCase):
    """The demo domain backed up once (by ExportCase), the shared temporary folder as on the NAS
    (mode 1777), and a user of the NAS who is not root."""

    other = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other = make_user()
        cls.why_not = "no unprivileged user can be made here (useradd failed)"
        cls.python = None
        if cls.other:
            cls.python = python_for(cls.other[1], cls.other[2])
            if not cls.python:
                cls.why_not = "the unprivileged user can run no Python interpreter here"
        # The root itself and the folders down to the shared temporary folder are open to everyone,
        # as "/", "/usr" and "/usr/local" are on the NAS.
        for part in ("", "usr", "usr/local"):
            os.chmod(cls.path(part), 0o755)
        os.makedirs(cls.path("usr/local/tmp"), exist_ok=True)
        os.chmod(cls.path("usr/local/tmp"), 0o1777)

    @classmethod
    def tearDownClass(cls):
        if cls.other:
            subprocess.run(["userdel", cls.other[0]], capture_output=True)
        super().tearDownClass()

    def setUp(self):
        if not self.python:
            self.skipTest(self.why_not + ": the races with another local user are not run")
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="qlm-local-")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, True)

    # -- the other user ---------------------------------------------------------------------------

    def as_other(self, script, *args):
        return subprocess.Popen([self.python, "-c", script, *args], stdout=subprocess.PIPE, text=True,
                                preexec_fn=demoter(self.other[1], self.other[2]), cwd="/")

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def stop(self, proc, stop_file):
        open(stop_file, "w").close()
        out, _ = proc.communicate(timeout=120)
        return out

    # -- requests ---------------------------------------------------------------------------------

    def new_history(self, deadline=240):
        def done():
            new = [r for r in self.history_records() if r["file"] not in self.seen_history]
            return new or None
        [record] = self.wait_for(done, deadline, "no history record")
        self.seen_history.add(record.pop("file"))
        return record

    def backup(self):
        before = len(self.log_rows())
        reply = self.request(dict({"act": "backup", "task_id": self.task}, **test_exports.ALL_SERVICES))
        self.assertTrue(reply.get("success"), reply)
        record = self.new_history()
        rows = self.log_rows()[before:]
        return record, rows

    def no_group_or_other_write(self, since, *tops):
        """Root's files and folders made or changed since the time that others may write."""
        loose = []
        for top in tops:
            for dirpath, dirs, files in os.walk(top):
                for name in dirs + files:
                    path = os.path.join(dirpath, name)
                    try:
                        st = os.lstat(path)
                    except FileNotFoundError:
                        continue
                    if st.st_uid == 0 and not stat.S_ISLNK(st.st_mode) and st.st_ctime >= since and st.st_mode & 0o022:
                        loose.append((path, oct(stat.S_IMODE(st.st_mode))))
        return loose

    def test_planted_entries_in_the_shared_temporary_folder_change_nothing(self):
        tmp = self.path("usr/local/tmp")
        # The app's own temporary folder lies in a folder only root may enter: nothing can be planted.
        self.assertEqual(stat.S_IMODE(os.stat(self.gws()).st_mode) & 0o077, 0)
        victim = os.path.join(self.work, "victim")
        with open(victim, "w") as f:
            f.write("root's own file")
        os.chmod(victim, 0o600)
        outside_before = tree_state(self.work)
        stop_file = os.path.join(self.work, "stop")
        before = set(os.listdir(tmp))
        planter = self.as_other(PLANTER, tmp, victim, stop_file)
        self.addCleanup(self.end, planter)
        self.assertEqual(planter.stdout.readline().strip(), "ready")
        since = time.time() - 1
        # A page may start the app with any umask at all.
        old_umask = os.umask(0)
        try:
            # auth: the four key checks and the user listing.
            reply = self.upload(self.make_key())
            self.assertTrue(reply.get("success"), reply)
            self.assertTrue(all(reply[k] for k in reply if k.endswith("_passed")), reply)
            # The listings.
            users = self.request({"act": "get_domain_user", "task_id": self.task})
            self.assertTrue(users.get("success"), users)
            self.assertIn(USER, [u["Email"] for u in users["user_list"]])
            both = self.request({"act": "get_user_and_shared_drive", "task_id": self.task})
            self.assertTrue(both.get("success"), both)
            # A backup: the permission checks, every service, the tools' error files.
            record, rows = self.backup()
            self.assertEqual(record["backup_status"], "finish", [r["sql_name"] for r in rows])
            # The demo domain's shared drive without a member the administrator can see is the one
            # warn row an undisturbed backup has.
            self.assertEqual([r["sql_name"] for r in rows if r["sql_status"] != "SUCCESS"
                              and not r["sql_name"].startswith("Shared drive Hidden Drive was skipped")], [])
            # Downloads: a Drive file and the activity log.
            plan = next(r for r in self.catalog_rows("drive_db", "drive_sql_database") if r["drive_name"] == "plan.txt")
            status, header, body = self.run_cgi({"act": "export_drive", "task_id": self.task, "browser": "b",
                                                 "index": str(plan["drive_index"]), "domain_user_email": USER},
                                                sid=self.sid)
            self.assertEqual(status, 0)
            with open(self.path("var/lib/gwssim/users", USER, "blobs", plan["drive_id"]), "rb") as f:
                self.assertEqual(body, f.read())
            status, header, body = self.run_cgi({"act": "save_log", "browser": "b"}, sid=self.sid)
            self.assertEqual(status, 0)
            self.assertTrue(body.startswith(b"\xef\xbb\xbf\"Type\""), header)
            # Exports read mails through a tool too.
            self.run_export("export_gmail_to_nas", gmail_localid="ALL")
        finally:
            os.umask(old_umask)
        seen = json.loads(self.stop(planter, stop_file))
        # The user saw the app's entries and got into none of them.
        self.assertTrue(seen["seen"], "the race never saw an entry of the app")
        self.assertEqual(seen["entered"], [])
        # Everything planted is as it was planted; the victim and the rest outside are untouched.
        after = tree_state(self.work)
        after.pop(stop_file)
        self.assertEqual(after, outside_before)
        for path, kind in seen["planted"].items():
            st = os.lstat(path)
            self.assertEqual(st.st_uid, self.other[1], path)
            expected = {"link": stat.S_ISLNK, "fifo": stat.S_ISFIFO, "dir": stat.S_ISDIR, "file": stat.S_ISREG}[kind]
            self.assertTrue(expected(st.st_mode), path)
            if kind == "dir":
                self.assertEqual(os.listdir(path), [], path)
            if kind == "file":
                with open(path) as f:
                    self.assertEqual(f.read(), "ERROR: Connection error\n", path)
        # The app left nothing of its own there, and made nothing others may write.
        self.assertEqual(sorted(set(os.listdir(tmp)) - before - {os.path.basename(p) for p in seen["planted"]}), [])
        self.assertEqual(self.no_group_or_other_write(since, self.gws(), tmp, self.share, self.path("root")), [])
        for path in seen["planted"]:
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)
            else:
                os.unlink(path)

    def test_every_program_runs_with_umask_077_whatever_it_was_started_with(self):
        """The daemon and a worker of the CGI program, started with umask 0 as a page may start
        them: the kernel's view of their umask."""
        def umask_of(pid):
            with open("/proc/%d/status" % pid) as f:
                return next(line.split()[1] for line in f if line.startswith("Umask:"))

        def of_program(path):
            real = os.path.realpath(path)
            out = []
            for entry in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.readlink("/proc/%s/exe" % entry) == real:
                        out.append(int(entry))
                except OSError:
                    continue
            return out

        # A schedule far ahead keeps the daemon running.
        sched = self.gws("conf/mission/scheduling_mission")
        os.makedirs(sched, exist_ok=True)
        mission = str(uuid.uuid4())
        hm = time.gmtime(time.time() + 7200)
        with open(os.path.join(sched, mission), "w") as f:
            json.dump({"service": [], "mission_name": "Later", "backup_scheduling_enable": 1, "task_id": self.task,
                       "domain": ADMIN, "mode": "backup", "start_time": int(time.time()),
                       "backup_status": "scheduling", "total_amount": 0, "backuped_amount": 0,
                       "schedule_frequency": "daily", "schedule_interval": None,
                       "schedule_year": str(hm.tm_year), "schedule_month": str(hm.tm_mon),
                       "schedule_day": json.dumps([str(hm.tm_mday)]), "schedule_week": "[]",
                       "schedule_hour": str(hm.tm_hour), "schedule_minute": str(hm.tm_min),
                       "schedule_hour_end": None, "schedule_minute_end": None, "backup_mode": "scheduling"}, f)
        self.addCleanup(os.unlink, os.path.join(sched, mission))
        old_umask = os.umask(0)
        try:
            daemon = self.path(qlmtest.APP, "bin", "qlm_deamon")
            self.assertEqual(subprocess.run([daemon, "-daemon"], env=self.env(), stdin=subprocess.DEVNULL,
                                            capture_output=True, timeout=60).returncode, 0)
            [pid] = self.wait_for(lambda: of_program(daemon), 60, "the daemon did not start")
            try:
                self.assertEqual(umask_of(pid), "0077")
            finally:
                os.kill(pid, signal.SIGTERM)
                self.wait_for(lambda: not of_program(daemon), 60, "the daemon did not end")
            # A backup's worker, held by a listing that hangs until the abort.
            self.fault("gam", "filetree", "hang")
            self.calls(clear=True)
            try:
                reply = self.request(dict({"act": "backup", "task_id": self.task}, **dict(
                    {k: "0" for k in test_exports.ALL_SERVICES}, drive_enable="1")))
                self.assertTrue(reply.get("success"), reply)
                mission = reply["mission_id"]

                def worker():
                    try:
                        with open(self.gws("conf/mission", mission)) as f:
                            return json.load(f).get("process_pid")
                    except (OSError, ValueError):
                        return None
                self.assertEqual(umask_of(self.wait_for(worker, 60, "no running backup")), "0077")
                self.wait_for(lambda: any("filetree" in c["argv"] for c in self.calls("gam")), 60,
                              "the listing never started")  # past the GAM set-up
                self.assertEqual(self.request({"act": "mission_abort", "mission_id": mission}), {"success": True})
            finally:
                self.clear_faults()
            self.assertEqual(self.new_history()["backup_status"], "abort")
        finally:
            os.umask(old_umask)

    def test_a_share_folder_swapped_with_a_link_never_leads_an_export_out_of_the_share(self):
        share = self.path("shares", "Race")
        os.makedirs(os.path.join(share, "sub"))
        outside = os.path.join(self.work, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(share, "lnk"))
        for path in (share, os.path.join(share, "sub")):
            os.chown(path, self.other[1], self.other[2])
        os.lchown(os.path.join(share, "lnk"), self.other[1], self.other[2])
        os.chmod(self.path("shares"), 0o755)
        self.nasctl("share", "add", "Race", share)
        # A link anywhere below the share's folder is refused, also one that stays in the share.
        os.symlink("sub", os.path.join(share, "alias"))
        for nas_path in ("/Race/lnk", "/Race/alias", "/Race/alias/"):
            reply = self.export("export_contact_to_nas", nas_path=nas_path, localid="ALL")
            self.assertEqual(reply, {"success": False, "error_code": 5302, "error_msg": "nas_path"}, nas_path)
        os.unlink(os.path.join(share, "alias"))
        stop_file = os.path.join(self.work, "stop")
        swapper = self.as_other(SWAPPER, share, stop_file)
        self.addCleanup(self.end, swapper)
        accepted, refused = 0, 0
        for i in range(40):
            act, sel = (("export_contact_to_nas", {"localid": "ALL"}) if i % 2 else
                        ("export_gmail_to_nas", {"gmail_localid": "ALL"}))
            reply = self.export(act, nas_path="/Race/sub", **sel)
            if reply.get("success"):
                accepted += 1
                record = self.finished(reply["mission_id"])
                self.assertEqual(record["backup_status"], "finish", record)
            else:
                refused += 1
                self.assertIn(reply.get("error_code"), (5302, 5052), reply)
                self.assertEqual(reply.get("error_msg"), "nas_path", reply)
        swaps = int(self.stop(swapper, stop_file))
        self.assertGreater(swaps, 0)
        # Nothing reached the folder the link leads to; every accepted export made its folder in
        # the share's folder, wherever the share user has moved it since.
        self.assertEqual(os.listdir(outside), [])
        real = next(p for p in (os.path.join(share, "sub"), os.path.join(share, "lnk")) if not os.path.islink(p))
        made = [n for n in os.listdir(real) if n.startswith("Quillmere_Export_")]
        self.assertEqual(len(made), accepted, (accepted, refused, swaps))
        for name in made:
            st = os.lstat(os.path.join(real, name))
            self.assertTrue(stat.S_ISDIR(st.st_mode))
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o700))
            self.assertTrue(os.listdir(os.path.join(real, name)), name)


if __name__ == "__main__":
    unittest.main()
