"""The Gmail message-counting job through orvenna.cgi: start, list and stop, for a task and for a key
that is not yet a task."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
import qlmtest  # noqa: E402
import test_gmail_backup  # noqa: E402
import test_tasks  # noqa: E402

ADMIN = test_tasks.ADMIN


class CountJob(test_tasks.TaskCase):

    @classmethod
    def env(cls, **extra):
        return super().env(QLM_SLEEP_SCALE="0", **extra)

    def setUp(self):
        self.clear_faults()
        self.calls(clear=True)
        self.drop_tasks()
        self.task = self.new_task()

    def sizes(self):
        out = {}
        for user in os.listdir(self.path("var/lib/gwssim/users")):
            path = self.path("var/lib/gwssim/users", user, "mail.json")
            if os.path.exists(path):
                with open(path) as f:
                    out[user] = len(json.load(f)["messages"])
        return out

    def start(self, delay_ms=0, **params):
        reply = self.request(dict({"act": "gmail_users_get_count_start"}, **params),
                             extra_env={"GWSSIM_COUNT_DELAY_MS": str(delay_ms)})
        self.assertEqual(list(reply), ["success", "mission_id"], reply)
        uuid.UUID(reply["mission_id"])
        return reply["mission_id"]

    def job_list(self, mission, **who):
        return self.request(dict({"act": "gmail_users_get_count_list", "mission_id": mission}, **(who or {"task_id": self.task})))

    def wait_list(self, mission, done, deadline=60, **who):
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            reply = self.job_list(mission, **who)
            if done(reply["user_list"]):
                return reply
            time.sleep(0.05)
        self.fail("the job list never got there: %s" % reply)

    def pid_file(self, auth, mission):
        return self.gws("tmp", "%s_%s.gmail_user_count.pid" % (auth, mission))

    def auth_of_task(self):
        return self.task_conf(self.task)["auth_id"]

    def test_a_task_job_counts_every_user_four_at_a_time_and_stores_the_result(self):
        for extra in ("extra0@example.test", "extra1@example.test"):
            test_gmail_backup.add_sim_user(self.path("var/lib/gwssim"), extra)
        cache = self.gws("backup/domain_user_and_shared_dirve_db", self.task, "domain_user")
        if os.path.exists(cache):
            os.unlink(cache)
        self.calls(clear=True)
        mission = self.start(delay_ms=300, task_id=self.task)
        reply = self.wait_list(mission, lambda users: all(u["status"] == "finished" for u in users))
        sizes = self.sizes()
        self.assertEqual({u["Email"]: u["count"] for u in reply["user_list"]}, sizes)
        self.assertEqual([u["count"] for u in reply["user_list"]], sorted(sizes.values(), reverse=True))
        self.assertEqual(set(reply["user_list"][0]), {"Email", "iD", "status", "count"})
        # GAM's set-up and the listing that became the task's cache.
        self.assertEqual([c["argv"][0] for c in self.calls("scoutix")], ["-info", "-info"])
        with open(cache) as f:
            self.assertIn("user_list", json.load(f))

        result = self.gws("backup/gmail_count", self.task)
        end = time.monotonic() + 30
        while time.monotonic() < end and os.path.exists(self.pid_file(self.auth_of_task(), mission)):
            time.sleep(0.05)
        with open(result) as f:
            stored = json.load(f)
        self.assertEqual([r["messages"] for r in stored], sorted(sizes.values()))
        self.assertEqual({r["User"]: r["messages"] for r in stored}, sizes)
        counts = [c for c in self.calls("gam") if "countsonly" in c["argv"]]
        self.assertEqual(len(counts), len(sizes))
        self.assertEqual(test_gmail_backup.max_overlap(counts), 4)
        self.assertEqual(os.listdir(self.path("root")), [])  # the job's GAM folder went with it

    def test_a_link_in_place_of_the_result_folder_is_never_written_through(self):
        result_dir = self.gws("backup/gmail_count")
        if os.path.isdir(result_dir) and not os.path.islink(result_dir):
            shutil.rmtree(result_dir)
        os.makedirs(os.path.dirname(result_dir), exist_ok=True)
        outside = tempfile.mkdtemp()
        try:
            os.symlink(outside, result_dir)
            mission = self.start(task_id=self.task)
            self.wait_list(mission, lambda users: all(u["status"] == "finished" for u in users))
            end = time.monotonic() + 30
            while time.monotonic() < end and os.path.exists(self.pid_file(self.auth_of_task(), mission)):
                time.sleep(0.05)
            self.assertFalse(os.path.exists(self.pid_file(self.auth_of_task(), mission)))
            self.assertEqual(os.listdir(outside), [])
            self.assertTrue(os.path.islink(result_dir))
        finally:
            if os.path.islink(result_dir):
                os.unlink(result_dir)
            shutil.rmtree(outside, ignore_errors=True)

    def test_list_shows_pending_running_and_failed_and_stop_ends_the_job(self):
        self.fault("gam", "alice@example.test", "fail")
        mission = self.start(delay_ms=20000, task_id=self.task)
        auth = self.auth_of_task()
        reply = self.wait_list(mission, lambda users: {"running", "failed"} <= {u["status"] for u in users})
        states = {u["Email"]: (u["status"], u["count"]) for u in reply["user_list"]}
        sizes = self.sizes()
        self.assertEqual(states["alice@example.test"], ("failed", 0))
        running = [e for e, (s, _) in states.items() if s == "running"]
        self.assertTrue(running)
        for e in running:
            self.assertEqual(states[e][1], sizes[e])
        self.assertTrue(all(s in ("running", "pending", "failed") for s, _ in states.values()), states)

        with open(self.pid_file(auth, mission)) as f:
            pid = int(f.read())
        self.assertEqual(os.getpgid(pid), pid)
        stop = self.request({"act": "gmail_users_get_count_stop", "mission_id": mission, "task_id": self.task})
        self.assertEqual(stop, {"success": True, "mission_id": mission, "pid": pid, "status": "stopping"})
        end = time.monotonic() + 30
        while time.monotonic() < end and any(int(f[2]) == pid and f[0] != "Z" for _, _, f in
                                                 test_gmail_backup.test_backup.proc_stats()):
            time.sleep(0.05)
        self.assertFalse([p for p, _, f in test_gmail_backup.test_backup.proc_stats() if int(f[2]) == pid and f[0] != "Z"])
        self.assertFalse(os.path.exists(self.pid_file(auth, mission)))
        self.assertFalse(os.path.exists(self.pid_file(auth, mission)[:-4] + ".stop"))
        self.assertEqual(os.listdir(self.path("root")), [])
        # The work files stay for the list; the stopped job's users stay unfinished.
        reply = self.job_list(mission)
        self.assertNotIn("finished", {u["status"] for u in reply["user_list"]})

        # Stopping a job that is over: no pid file, and the stop file just written goes again.
        again = self.request({"act": "gmail_users_get_count_stop", "mission_id": mission, "task_id": self.task})
        self.assertEqual(again, {"success": False, "mission_id": mission, "status": "pid_file_not_found"})
        self.assertFalse(os.path.exists(self.pid_file(auth, mission)[:-4] + ".stop"))

    def test_list_reads_each_users_files_as_finished_running_pending_or_failed(self):
        auth = self.auth_of_task()
        mission = str(uuid.uuid4())
        work = self.gws("tmp", "qlm_%s_%s" % (auth, mission), "Gmail_count")
        os.makedirs(work)
        # The list names the users of the task's listing cache.
        with open(self.path("var/lib/gwssim/domain.json")) as f:
            users = [{"iD": u["id"], "Email": u["email"]} for u in json.load(f)["users"]]
        cache = self.gws("backup/domain_user_and_shared_dirve_db", self.task)
        os.makedirs(cache, exist_ok=True)
        with open(os.path.join(cache, "domain_user"), "w") as f:
            json.dump({"user_list": users + [{"Email": "no-id@example.test"},
                                             {"Email": "one@example.test", "iD": "one-id"},
                                             {"Email": "carol@example.test", "iD": "carol-id"}]}, f)
        files = {
            "alice@example.test": ("User,messages\nalice@example.test,42\n", "Got 42 Messages\n"),
            "bob@example.test": (None, "Got 100 Messages\nGot 2400 Messages\n"),
            "one@example.test": (None, "Got 1 Message\n"),  # GAM's singular for one
            "admin@example.test": ("", "ERROR: 500: backendError\n"),
            "o'brien@example.test": ("User,messages\n", ""),
            # Progress, then the time-out's line: over, not running.
            "carol@example.test": (None, "Got 300 Messages\nERROR: the count did not end within 600 seconds.\n"),
        }
        for user, (out, err) in files.items():
            for suffix, text in ((".out", out), (".err", err)):
                if text is not None:
                    with open(os.path.join(work, user + suffix), "w") as f:
                        f.write(text)
        # While a job holds its pid file the files tell each user's state; once none does, every
        # count not finished has failed.
        with open(self.pid_file(auth, mission), "w") as pid_file:
            fcntl.flock(pid_file, fcntl.LOCK_EX)
            try:
                reply = self.job_list(mission)
                fcntl.flock(pid_file, fcntl.LOCK_UN)
                over = self.job_list(mission)
            finally:
                shutil.rmtree(os.path.dirname(work))
                os.unlink(self.pid_file(auth, mission))
        self.assertEqual({(u["Email"], u["status"], u["count"]) for u in over["user_list"]},
                         {(u["Email"], "failed", 0) if u["status"] != "finished" else
                          (u["Email"], u["status"], u["count"]) for u in reply["user_list"]})
        self.assertEqual([(u["Email"], u["status"], u["count"]) for u in reply["user_list"]][:3],
                         [("bob@example.test", "running", 2400), ("alice@example.test", "finished", 42),
                          ("one@example.test", "running", 1)])
        states = {u["Email"]: (u["status"], u["count"]) for u in reply["user_list"]}
        self.assertEqual(states["admin@example.test"], ("failed", 0))
        self.assertEqual(states["o'brien@example.test"], ("pending", 0))
        self.assertEqual(states["carol@example.test"], ("failed", 0))
        self.assertNotIn("no-id@example.test", states)  # an entry without an id is left out

    def test_a_key_without_a_task_is_counted_from_its_user_list(self):
        auth = self.new_auth()
        mission = self.start(auth_id=auth, admin_email=ADMIN)
        reply = self.wait_list(mission, lambda users: users and all(u["status"] == "finished" for u in users),
                               auth_id=auth)
        self.assertEqual({u["Email"]: u["count"] for u in reply["user_list"]},
                         {e: n for e, n in self.sizes().items() if not e.startswith("extra")})

    def test_a_stale_pid_file_never_signals_another_program(self):
        auth = self.auth_of_task()
        mission = str(uuid.uuid4())
        other = subprocess.Popen(["sleep", "60"], start_new_session=True)
        try:
            with open(self.pid_file(auth, mission), "w") as f:
                f.write("%d\n" % other.pid)
            reply = self.request({"act": "gmail_users_get_count_stop", "mission_id": mission, "auth_id": auth})
            self.assertEqual(reply, {"success": False, "mission_id": mission, "status": "process_group_not_found"})
            self.assertIsNone(other.poll())
        finally:
            other.kill()
            other.wait()
            for suffix in (".pid", ".stop"):
                path = self.pid_file(auth, mission)[:-4] + suffix
                if os.path.exists(path):
                    os.unlink(path)

    @staticmethod
    def programs_running(exe):
        out = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/exe" % entry) == exe:
                    out.append(int(entry))
            except OSError:
                continue
        return out

    def job_over(self, auth, mission, deadline=60):
        end = time.monotonic() + deadline
        while time.monotonic() < end and os.path.exists(self.pid_file(auth, mission)):
            time.sleep(0.05)
        self.assertFalse(os.path.exists(self.pid_file(auth, mission)), "the job never ended")

    def test_a_hung_count_ends_at_the_time_out_and_fails_that_user_alone(self):
        self.fault("gam", "user alice@example.test print messages includespamtrash countsonly", "hang")
        reply = self.request({"act": "gmail_users_get_count_start", "task_id": self.task},
                             extra_env={"QLM_TOOL_TIMEOUT": "2"})
        mission, auth = reply["mission_id"], self.auth_of_task()
        self.job_over(auth, mission)
        states = {u["Email"]: (u["status"], u["count"]) for u in self.job_list(mission)["user_list"]}
        self.assertEqual(states.pop("alice@example.test"), ("failed", 0))
        sizes = self.sizes()
        self.assertEqual(states, {e: ("finished", sizes[e]) for e in states})
        self.assertEqual(os.listdir(self.path("root")), [])
        # The hung GAM went with its time-out; the stored result holds the others.
        gam = os.path.realpath(self.path(qlmtest.APP, "bin", "gam"))
        end = time.monotonic() + 10
        while time.monotonic() < end and self.programs_running(gam):
            time.sleep(0.05)
        self.assertEqual(self.programs_running(gam), [])
        with open(self.gws("backup/gmail_count", self.task)) as f:
            self.assertEqual({r["User"] for r in json.load(f)}, set(states))

    def test_a_stopped_or_killed_job_leaves_no_pending_user_and_its_files_go(self):
        for extra in ("extra0@example.test", "extra1@example.test"):
            test_gmail_backup.add_sim_user(self.path("var/lib/gwssim"), extra)
        auth = self.auth_of_task()
        for how in ("stop", "kill"):
            with self.subTest(how):
                mission = self.start(delay_ms=20000, task_id=self.task)
                self.wait_list(mission, lambda users: "running" in {u["status"] for u in users})
                with open(self.pid_file(auth, mission)) as f:
                    pid = int(f.read())
                stop_file = self.pid_file(auth, mission)[:-4] + ".stop"
                if how == "stop":
                    stop = self.request({"act": "gmail_users_get_count_stop", "mission_id": mission,
                                         "task_id": self.task})
                    self.assertEqual(stop["status"], "stopping")
                else:
                    # Killed with its workers; a stop file left as a stop request that never got through.
                    with open(stop_file, "w") as f:
                        f.write("stop\n")
                    os.killpg(pid, signal.SIGKILL)
                    end = time.monotonic() + 30
                    while time.monotonic() < end and any(int(f[2]) == pid and f[0] != "Z" for _, _, f in
                                                         test_gmail_backup.test_backup.proc_stats()):
                        time.sleep(0.05)
                states = {u["status"] for u in self.job_list(mission)["user_list"]}
                self.assertEqual(states - {"finished"}, {"failed"})
                if how == "kill":
                    # Left behind by the killed job, they go with the next job of the task.
                    self.assertTrue(os.path.exists(self.pid_file(auth, mission)))
                    self.assertTrue(os.path.exists(stop_file))
                    other = self.start(task_id=self.task)
                    self.assertFalse(os.path.exists(self.pid_file(auth, mission)))
                    self.assertFalse(os.path.exists(stop_file))
                    self.job_over(auth, other)
                self.assertFalse(os.path.exists(self.pid_file(auth, mission)))
                self.assertFalse(os.path.exists(stop_file))

    def test_a_backup_removes_the_files_a_killed_job_left(self):
        auth = self.auth_of_task()
        mission = str(uuid.uuid4())
        held = self.pid_file(auth, str(uuid.uuid4()))  # a job that still runs keeps its files
        left = [self.pid_file(auth, mission), self.pid_file(auth, mission)[:-4] + ".stop",
                self.pid_file(auth, str(uuid.uuid4()))[:-4] + ".stop"]
        for path in left + [held]:
            with open(path, "w") as f:
                f.write("1\n")
        locker = subprocess.Popen(["flock", "-x", held, "sleep", "60"])
        try:
            end = time.monotonic() + 10
            while time.monotonic() < end and subprocess.run(["flock", "-n", "-x", held, "true"]).returncode == 0:
                time.sleep(0.05)
            r = subprocess.run([self.cgi_path, "-backup", str(uuid.uuid4()), self.task, "0", "0", "0", "0", "1"],
                               env=self.env(), capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual([p for p in left if os.path.exists(p)], [])
            self.assertTrue(os.path.exists(held))
        finally:
            locker.kill()
            locker.wait()
            os.unlink(held)

    def test_request_refusals(self):
        ident = "task_id or authenticate_id/admin_email"
        cases = [
            ({"act": "gmail_users_get_count_start"}, 5303, ident),
            ({"act": "gmail_users_get_count_start", "auth_id": str(uuid.uuid4())}, 5303, ident),
            ({"act": "gmail_users_get_count_start", "task_id": "../../conf"}, 5302, "task_id"),
            ({"act": "gmail_users_get_count_start", "auth_id": "../x", "admin_email": ADMIN}, 5302, "auth_id"),
            ({"act": "gmail_users_get_count_start", "auth_id": str(uuid.uuid4()), "admin_email": ADMIN}, 5052,
             "task_id"),
            ({"act": "gmail_users_get_count_list"}, 5303, "mission_id"),
            ({"act": "gmail_users_get_count_list", "mission_id": "../../x", "auth_id": str(uuid.uuid4())}, 5302,
             "mission_id"),
            ({"act": "gmail_users_get_count_list", "mission_id": str(uuid.uuid4())}, 5303, ident),
            ({"act": "gmail_users_get_count_list", "mission_id": str(uuid.uuid4()), "auth_id": "a/../b"}, 5302,
             "auth_id"),
            ({"act": "gmail_users_get_count_list", "mission_id": str(uuid.uuid4()), "task_id": self.task}, 5302,
             "auth_id"),
            ({"act": "gmail_users_get_count_stop", "mission_id": "x/../../y", "task_id": self.task}, 5302,
             "mission_id"),
        ]
        for params, code, msg in cases:
            with self.subTest(params=params):
                self.assertEqual(self.request(params), {"success": False, "error_code": code, "error_msg": msg})
        self.assertEqual([n for n in os.listdir(self.gws("tmp")) if "gmail_user_count" in n], [])


if __name__ == "__main__":
    unittest.main()
