"""Key upload, task actions and domain listings of orvenna.cgi against the simulated demo domain."""

import json
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import time
import unittest
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(__file__))
import qlmtest  # noqa: E402

ADMIN = "admin@example.test"
GWS = os.path.join(qlmtest.APP, "database/gws")
ALL_ON = {name: "1" for name in ("drive_enable", "shared_drive_enable", "calendar_enable", "gmail_enable",
                                 "contact_enable", "auto_add_user_enable", "auto_add_shared_drive_enable")}
CHECK_KEYS = ["check_drive_permission_passed", "check_contact_permission_passed",
              "check_calendar_permission_passed", "check_gmail_permission_passed"]
ALICE, BOB = "177473719313911867886", "131417098671252701012"
TEAM_DRIVE = "0AOOcVDrHczjmYAPhFk"


def read_text(path):
    with open(path) as f:
        return f.read()


class TaskCase(qlmtest.GwssimMixin, qlmtest.RootCase):
    """Requests of the signed-in administrator and the files they leave."""

    def request(self, params, **kw):
        status, header, body = self.run_cgi(params, sid=self.sid, **kw)
        self.assertEqual(status, 0, body)  # also what a sanitizer build reports at exit
        return self.json_body(body)

    def upload(self, key, admin=ADMIN, raw=False, fields=()):
        params = {"act": "auth"}
        if admin is not None:
            params["admin_email"] = admin
        if raw:
            return self.request(params, method="POST", body=key, content_type="application/octet-stream")
        body, ctype = qlmtest.multipart_body(fields, [("file", "key.json", key)])
        return self.request(params, method="POST", body=body, content_type=ctype)

    def new_auth(self, grant="drive,gmail,calendar,contacts"):
        reply = self.upload(self.make_key(grant))
        self.assertTrue(reply["success"], reply)
        return reply["auth_id"]

    def add(self, auth, admin=ADMIN, **params):
        query = dict(ALL_ON, act="add", auth_id=auth, admin_email=admin)
        query.update(params)
        return self.request({k: v for k, v in query.items() if v is not None})

    def new_task(self, admin=ADMIN, **params):
        reply = self.add(self.new_auth(), admin, **params)
        self.assertTrue(reply["success"], reply)
        return reply["task_id"]

    def gws(self, *parts):
        return self.path(GWS, *parts)

    def task_conf(self, task_id):
        with open(self.gws("conf", task_id)) as f:
            return dict(line.split(" = ", 1) if " = " in line else (line.rstrip(" =\n"), "")
                        for line in f.read().splitlines()[1:] if line.strip())

    def drop_tasks(self):
        """Removes every task file, so the next test may add a task of the demo domain again."""
        for task in os.listdir(self.gws("conf")) if os.path.isdir(self.gws("conf")) else []:
            if len(task) == 36:
                os.unlink(self.gws("conf", task))
                shutil.rmtree(self.gws("backup/domain_user_and_shared_dirve_db", task), ignore_errors=True)

    def full_share_limit(self):
        """A limit on the size of the files an export writes that its activity log, history and
        scratch files stay far below: a file larger than it cannot be written, as on a full share."""
        return os.path.getsize(self.gws("quillmere_log_datebase.db")) + (512 << 10)

    def log_rows(self):
        path = self.gws("quillmere_log_datebase.db")
        if not os.path.exists(path):
            return []
        with sqlite3.connect(path) as db:
            db.row_factory = sqlite3.Row
            return [dict(r) for r in db.execute("SELECT * FROM quillmere_sql_database ORDER BY ID")]

    def assertLogged(self, message, **columns):
        rows = [r for r in self.log_rows() if r["sql_name"] == message]
        self.assertEqual(len(rows), 1, [r["sql_name"] for r in self.log_rows()])
        for key, value in columns.items():
            self.assertEqual(rows[0][key], value, key)

    def pending_keys(self):
        return sorted(n for n in os.listdir(self.gws("tmp")) if n.endswith("_en"))

    def assertNoLeftovers(self):
        """No plain key, result file or GAM folder outlives a request."""
        self.assertEqual([n for n in os.listdir(self.path("usr/local/tmp"))], [])
        self.assertEqual([n for n in os.listdir(self.path("root"))], [])
        tmp = os.listdir(self.gws("tmp")) if os.path.isdir(self.gws("tmp")) else []
        self.assertEqual([n for n in tmp if not n.endswith(("_en", "_userlist"))], [])


class KeyUpload(TaskCase):

    def setUp(self):
        self.clear_faults()
        self.calls(clear=True)

    def test_a_full_key_passes_all_four_checks_and_is_kept_encrypted(self):
        key = self.make_key()
        reply = self.upload(key)
        self.assertEqual(list(reply), ["success"] + CHECK_KEYS + ["auth_id"])
        self.assertTrue(all(reply[k] for k in CHECK_KEYS), reply)
        auth = reply["auth_id"]
        uuid.UUID(auth)
        token = read_text(self.gws("tmp", auth + "_en"))
        self.assertTrue(token and not any(c.isspace() for c in token))
        self.assertNotIn(b"PRIVATE KEY", token.encode())
        self.assertEqual(stat.S_IMODE(os.stat(self.gws("tmp", auth + "_en")).st_mode), 0o600)
        with open(self.gws("tmp", auth + "_userlist")) as f:
            users = json.load(f)["user_list"]
        self.assertIn({"iD": ALICE, "Email": "alice@example.test"}, users)
        self.assertFalse(os.path.exists(self.gws("tmp", auth)))
        self.assertNoLeftovers()
        options = [c["argv"][0] for c in self.calls("scoutix")]
        self.assertEqual(options, ["-check_drive", "-check_contacts", "-check_calendar", "-check_gmail", "-info"])

    def test_the_raw_body_is_a_key_too(self):
        reply = self.upload(self.make_key(), raw=True)
        self.assertTrue(reply["success"] and all(reply[k] for k in CHECK_KEYS), reply)
        self.assertTrue(os.path.exists(self.gws("tmp", reply["auth_id"] + "_en")))

    def test_a_key_lacking_a_permission_is_answered_but_never_stored(self):
        before = len(self.log_rows())
        reply = self.upload(self.make_key("drive,calendar,contacts"))
        self.assertTrue(reply["success"])
        self.assertEqual([reply[k] for k in CHECK_KEYS], [True, True, True, False])
        auth = reply["auth_id"]
        self.assertFalse(os.path.exists(self.gws("tmp", auth + "_en")))
        self.assertTrue(os.path.exists(self.gws("tmp", auth + "_userlist")))
        rows = self.log_rows()[before:]
        self.assertEqual([(r["task_id"], r["domain"], r["user"], r["sql_status"], r["sql_event"], r["sql_type"],
                           r["sql_name"]) for r in rows],
                         [(" ", ADMIN, "admin", "SUCCESS", " ", "info", "Google API key has expired.")])
        # Such a key can never make a task.
        self.assertEqual(self.add(auth, "admin@other-domain.test"),
                         {"success": False, "error_code": 5401, "error_msg": "Add task fail."})
        self.assertNoLeftovers()

    def test_a_key_without_any_permission_gets_5001_and_no_listing(self):
        reply = self.upload(self.make_key(""))
        self.assertEqual(reply, {"success": False, "error_code": 5001})
        self.assertNotIn("-info", [c["argv"][0] for c in self.calls("scoutix")])
        self.assertNoLeftovers()

    def test_bad_requests_and_bodies(self):
        big = b"{" + b" " * (512 * 1024) + b"}"
        cases = [
            ("no admin_email", dict(key=self.make_key(), admin=None), 5303, "admin_email"),
            # The agent leaves a multipart body unread, so a form field cannot carry the e-mail.
            ("admin_email as a form field", dict(key=self.make_key(), admin=None, fields=[("admin_email", ADMIN)]),
             5303, "admin_email"),
            ("not JSON", dict(key=b"-----BEGIN PRIVATE KEY-----"), 5302, "Key format wrong."),
            ("JSON but no object", dict(key=b"[1, 2]"), 5302, "Key format wrong."),
            ("beyond any key", dict(key=big), 5052, "upload fail."),
            ("line feed in admin_email", dict(key=self.make_key(), admin=ADMIN + "\nauth_id = x"), 5302, "admin_email"),
            ("carriage return in admin_email", dict(key=self.make_key(), admin=ADMIN + "\r"), 5302, "admin_email"),
            ("NUL in admin_email", dict(key=self.make_key(), admin=ADMIN + "\0.evil"), 5302, "admin_email"),
        ]
        for name, kw, code, msg in cases:
            with self.subTest(name):
                self.calls(clear=True)
                self.assertEqual(self.upload(**kw), {"success": False, "error_code": code, "error_msg": msg})
                self.assertEqual(self.calls("scoutix"), [])
                self.assertNoLeftovers()

    def test_a_body_cut_off_before_its_length_is_a_failed_upload(self):
        key = self.make_key()
        form, ctype = qlmtest.multipart_body([], [("file", "k", key)])
        # A raw body shorter than its length, and a form that ends inside the file part.
        for body, ctype, length in ((key, "application/json", len(key) + 100), (form[:len(form) // 2], ctype, len(form))):
            with self.subTest(ctype=ctype):
                status, header, out = self.run_cgi({"act": "auth", "admin_email": ADMIN}, sid=self.sid, method="POST",
                                                   body=body, content_type=ctype,
                                                   extra_env={"CONTENT_LENGTH": str(length)})
                self.assertEqual(self.json_body(out), {"success": False, "error_code": 5052, "error_msg": "upload fail."})
        self.assertNoLeftovers()

    def test_hostile_admin_emails_arrive_as_one_argument(self):
        marker = self.path("pwned")
        for admin in ("x';touch %s;'@example.test" % marker, "$(touch %s)@example.test" % marker,
                      "a b`touch %s`@example.test" % marker):
            with self.subTest(admin=admin):
                self.calls(clear=True)
                reply = self.upload(self.make_key(), admin=admin)
                # Not an account of the domain: the first check fails.
                self.assertEqual(reply, {"success": False, "error_code": 5052, "error_msg": "Check permissions fail."})
                calls = self.calls("scoutix")
                self.assertEqual(len(calls), 1)
                self.assertEqual(calls[0]["argv"][2], admin)
                self.assertFalse(os.path.exists(marker))
                self.assertNoLeftovers()

    def test_tool_failures_stop_at_the_failing_step(self):
        cases = [
            ("-check_contacts", "fail", {"error_code": 5052, "error_msg": "Check permissions fail."},
             ["-check_drive", "-check_contacts"]),
            ("-check_drive", "garbage", {"error_code": 5052, "error_msg": "Read auth result fail."}, ["-check_drive"]),
            ("-info", "fail", {"error_code": 5052, "error_msg": "task_id"},
             ["-check_drive", "-check_contacts", "-check_calendar", "-check_gmail", "-info"]),
        ]
        before = self.pending_keys()
        for option, action, expected, ran in cases:
            with self.subTest(option=option, action=action):
                self.clear_faults()
                self.fault("scoutix", option, action)
                self.calls(clear=True)
                reply = self.upload(self.make_key())
                self.assertEqual(reply, dict(success=False, **expected))
                self.assertEqual([c["argv"][0] for c in self.calls("scoutix")], ran)
                self.assertEqual(self.pending_keys(), before)
                self.assertNoLeftovers()
        self.clear_faults()

    def test_a_check_without_is_pass_counts_as_failed(self):
        self.fault("scoutix", "-check_calendar", "empty")
        reply = self.upload(self.make_key())
        self.assertEqual(reply, {"success": False, "error_code": 5052, "error_msg": "Read auth result fail."})


class TaskLifecycle(TaskCase):
    """One task from upload to delete, and what each step leaves behind."""

    def test_add_list_detail_edit_rekey_delete(self):
        auth = self.new_auth()
        reply = self.add(auth)
        self.assertEqual(list(reply), ["success", "task_id"])
        task = reply["task_id"]
        conf = self.task_conf(task)
        self.assertEqual((conf["auth_id"], conf["admin_email"], conf["task_status"], conf["total_user_number"]),
                         (auth, ADMIN, "Stand_by", "4"))
        self.assertTrue(os.path.exists(self.gws("sa", auth)))
        self.assertFalse(os.path.exists(self.gws("tmp", auth + "_en")))
        self.assertFalse(os.path.exists(self.gws("tmp", auth + "_userlist")))
        self.assertLogged("User admin added %s to the domain list." % ADMIN, task_id=task, domain=ADMIN,
                          user="admin", sql_status="SUCCESS", sql_event="backup", sql_type="info")

        listed = self.request({"act": "list_task"})
        self.assertEqual(listed["task_list"], [{"task_id": task, "admin_email": ADMIN, "drive_enable": True,
                                                "shared_drive_enable": True, "calendar_enable": True,
                                                "gmail_enable": True, "contact_enable": True}])
        detail = self.request({"act": "detail", "task_id": task})
        self.assertEqual(list(detail), ["success", "admin_email"] + list(ALL_ON))
        # The stored key decrypts: nothing after the header.
        self.assertEqual(self.run_cgi({"act": "get_shared_drive", "task_id": task}, sid=self.sid)[2], b"")

        # Hand-picked users and drives, Gmail off.
        reply = self.request({"act": "edit", "task_id": task, "gmail_enable": "0", "auto_add_user_enable": "0",
                              "manual_domain_user": "%s, %s" % (BOB, ALICE), "auto_add_shared_drive_enable": "0",
                              "manual_shared_drive": TEAM_DRIVE})
        self.assertEqual(reply, {"success": True, "task_id": task})
        detail = self.request({"act": "detail", "task_id": task})
        self.assertEqual((detail["gmail_enable"], detail["auto_add_user_enable"], detail["manual_domain_user"],
                          detail["manual_shared_drive"]), (False, False, '["%s","%s"]' % (BOB, ALICE),
                                                            '["%s"]' % TEAM_DRIVE))
        self.assertEqual(self.task_conf(task)["total_user_number"], "4")
        self.assertLogged("User admin edited the settings of domain %s." % ADMIN, task_id=task)

        # A new key: installed, the old one gone, the cached listing dropped.
        self.request({"act": "get_user_and_shared_drive", "task_id": task})
        cache = self.path(qlmtest.APP, "database/gws/backup/domain_user_and_shared_dirve_db", task)
        self.assertTrue(os.path.exists(os.path.join(cache, "domain_user")))
        auth2 = self.new_auth()
        reply = self.request({"act": "edit_domain", "task_id": task, "auth_id": auth2, "admin_email": "bob@example.test"})
        self.assertEqual(reply, {"success": True, "task_id": task})
        conf = self.task_conf(task)
        self.assertEqual((conf["auth_id"], conf["admin_email"]), (auth2, "bob@example.test"))
        self.assertTrue(os.path.exists(self.gws("sa", auth2)))
        self.assertFalse(os.path.exists(self.gws("sa", auth)))
        self.assertFalse(os.path.exists(self.gws("tmp", auth2 + "_en")))
        self.assertFalse(os.path.exists(os.path.join(cache, "domain_user")))
        self.assertLogged("Google API token refreshed.", task_id=task, domain=ADMIN)
        self.assertLogged("User admin edited the settings of domain bob@example.test.", task_id=task)
        # The own task is not compared with itself.
        self.assertTrue(self.request({"act": "edit_domain", "task_id": task, "admin_email": ADMIN})["success"])

        # Delete: the password first, then the task.
        other = str(uuid.uuid4())
        sched = self.gws("conf/mission/scheduling_mission")
        os.makedirs(sched, exist_ok=True)
        mine, theirs = str(uuid.uuid4()), str(uuid.uuid4())
        for mid, tid in ((mine, task), (theirs, other)):
            with open(os.path.join(sched, mid), "w") as f:
                json.dump({"task_id": tid, "mission_name": "m"}, f)
        cases = [
            ({"task_id": task}, 5303, "password"),
            ({"password": "admin"}, 5303, "task_id"),
            ({"task_id": task, "password": "wrong"}, 5001, "password"),
            ({"task_id": other, "password": "wrong"}, 5001, "password"),
            ({"task_id": other, "password": "admin"}, 5302, "task_id"),
            ({"task_id": "../conf/" + task, "password": "admin"}, 5302, "task_id"),
        ]
        for params, code, msg in cases:
            with self.subTest(params=params):
                self.assertEqual(self.request(dict(params, act="delete")),
                                 {"success": False, "error_code": code, "error_msg": msg})
        self.assertTrue(os.path.exists(self.gws("conf", task)))
        status, header, body = self.run_cgi({"act": "delete", "task_id": task, "password": "admin"}, sid=self.sid)
        self.assertEqual(body, b'{ "success": true }\n')
        self.assertFalse(os.path.exists(self.gws("conf", task)))
        self.assertFalse(os.path.exists(self.gws("sa", auth2)))
        self.assertEqual(os.listdir(sched), [theirs])
        self.assertLogged("User admin removed %s from the domain list." % ADMIN, task_id=task)
        self.assertEqual(self.request({"act": "list_task"}), {"success": True})
        self.assertEqual(self.request({"act": "detail", "task_id": task}),
                         {"success": False, "error_code": 5302, "error_msg": "task_id"})
        self.assertNoLeftovers()


class TaskRules(TaskCase):

    def tearDown(self):
        self.drop_tasks()

    def test_a_second_task_of_a_domain_gets_5044(self):
        self.new_task()
        auth = self.new_auth()
        for admin in ("alice@example.test", "someone.else@example.test"):
            self.assertEqual(self.add(auth, admin), {"success": False, "error_code": 5044, "error_msg": "admin_email"})
        # The key stays for a task that can take it.
        self.assertTrue(os.path.exists(self.gws("tmp", auth + "_en")))
        self.assertTrue(self.add(auth, "admin@example2.test")["success"])

    def test_a_domain_is_one_whatever_the_case_of_its_letters(self):
        self.new_task()  # admin@example.test
        auth = self.new_auth()
        for admin in ("alice@Example.test", "ADMIN@EXAMPLE.TEST"):
            with self.subTest(add=admin):
                self.assertEqual(self.add(auth, admin), {"success": False, "error_code": 5044, "error_msg": "admin_email"})
        other = self.add(auth, "Boss@Example2.Test")
        self.assertTrue(other["success"], other)
        self.assertEqual(self.task_conf(other["task_id"])["admin_email"], "Boss@Example2.Test")  # as it was given
        # Moved onto the first task's domain in another case: refused; within its own: taken as sent.
        for admin, reply in (("boss@eXample.TEST", {"success": False, "error_code": 5044, "error_msg": "admin_email"}),
                             ("chief@EXAMPLE2.test", {"success": True})):
            with self.subTest(move=admin):
                got = self.request({"act": "edit_domain", "task_id": other["task_id"], "admin_email": admin})
                self.assertEqual({k: got[k] for k in reply}, reply)
        self.assertEqual(self.task_conf(other["task_id"])["admin_email"], "chief@EXAMPLE2.test")

    def test_one_task_per_domain_whatever_its_spelling_in_add_edit_and_edit_domain(self):
        # Letter case and the trailing dot of a domain's absolute form name the same domain, for
        # all three actions that set an admin e-mail, on either side of the comparison.
        self.new_task()  # admin@example.test
        other = self.new_task("boss@example2.test")
        auth = self.new_auth()
        taken = {"success": False, "error_code": 5044, "error_msg": "admin_email"}
        cases = [  # (action, admin e-mail, taken)
            ("add", "admin@example.test.", True),
            ("add", "ADMIN@Example.Test", True),
            ("add", "alice@EXAMPLE.test.", True),
            ("edit", "admin@example.test", True),
            ("edit", "admin@example.test.", True),
            ("edit", "Alice@Example.TEST", True),
            ("edit_domain", "admin@EXAMPLE.TEST.", True),
            ("edit_domain", "bob@example.test.", True),
            ("edit", "boss@example2.test.", False),  # the task's own domain stays its own
            ("edit_domain", "chief@EXAMPLE2.Test.", False),  # stored in its absolute form from here on
            ("add", "someone@example2.test", True),
            ("add", "someone@Example2.TEST.", True),
            ("edit", "admin@example2.test", False),
        ]
        stored = self.task_conf(other)["admin_email"]
        for act, admin, refused in cases:
            with self.subTest(act=act, admin=admin):
                if act == "add":
                    got = self.add(auth, admin)
                else:
                    got = self.request({"act": act, "task_id": other, "admin_email": admin})
                if refused:
                    self.assertEqual(got, taken)
                else:
                    self.assertEqual(got, {"success": True, "task_id": other})
                    stored = admin
                self.assertEqual(self.task_conf(other)["admin_email"], stored)
        self.assertEqual(len([n for n in os.listdir(self.gws("conf")) if len(n) == 36]), 2)
        self.assertTrue(os.path.exists(self.gws("tmp", auth + "_en")))  # no add took the key

    def test_add_needs_every_switch_and_well_formed_ids(self):
        auth = self.new_auth()
        cases = [(dict({n: None}), 5303, n) for n in ALL_ON]
        cases += [
            ({"drive_enable": "maybe"}, 5302, "drive_enable"),
            ({"auth_id": "../sa/" + auth}, 5052, "auth_id"),
            ({"auth_id": auth + "/.."}, 5052, "auth_id"),
            ({"admin_email": "a@example.test\n[other]"}, 5302, "admin_email"),
            ({"auto_add_shared_drive_enable": "0"}, 5052, "manual_shared_drive"),
        ]
        for params, code, msg in cases:
            with self.subTest(params=params):
                self.assertEqual(self.add(auth, **params), {"success": False, "error_code": code, "error_msg": msg})
        self.assertEqual([n for n in os.listdir(self.gws("conf")) if len(n) == 36], [])
        self.assertTrue(os.path.exists(self.gws("tmp", auth + "_en")))
        # Without shared drives the list is not needed.
        self.assertTrue(self.add(auth, auto_add_shared_drive_enable="0", shared_drive_enable="0")["success"])

    def test_a_nul_in_admin_email_is_refused_in_the_query_and_in_a_form_body_alike(self):
        auth = self.new_auth()
        task = self.new_task(admin="admin@example2.test")
        conf = read_text(self.gws("conf", task))
        evil = ADMIN + "\0.evil"
        actions = [dict(ALL_ON, act="add", auth_id=auth, admin_email=evil),
                   {"act": "edit_domain", "task_id": task, "admin_email": evil},
                   {"act": "get_online_domain_users_and_shared_drive", "auth_id": auth, "admin_email": evil}]
        for params in actions:
            for place in ("query", "body"):
                with self.subTest(act=params["act"], place=place):
                    self.calls(clear=True)
                    if place == "query":
                        reply = self.request(params)
                    else:
                        form = {k: v for k, v in params.items() if k != "act"}
                        reply = self.request({"act": params["act"]}, method="POST",
                                             body=urllib.parse.urlencode(form).encode())
                    self.assertEqual(reply, {"success": False, "error_code": 5302, "error_msg": "admin_email"})
                    self.assertEqual(self.calls("scoutix"), [])
        self.assertEqual(sorted(n for n in os.listdir(self.gws("conf")) if len(n) == 36), [task])
        self.assertEqual(read_text(self.gws("conf", task)), conf)
        # The same form body without the NUL is taken: the body is read, not passed over.
        form = urllib.parse.urlencode({"task_id": task, "admin_email": "admin@example3.test"}).encode()
        self.assertEqual(self.request({"act": "edit_domain"}, method="POST", body=form),
                         {"success": True, "task_id": task})

    def test_hand_picked_users_are_logged_by_address(self):
        task = self.new_task(auto_add_user_enable="0", manual_domain_user="%s,%s,999" % (BOB, ALICE))
        self.assertLogged('Manually added account ["alice@example.test","bob@example.test"] to backup list.',
                          task_id=task, domain=ADMIN, sql_type="info")
        detail = self.request({"act": "detail", "task_id": task})
        self.assertEqual(detail["manual_domain_user"], '["%s","%s","999"]' % (BOB, ALICE))

    def test_bad_task_ids_touch_nothing(self):
        for act in ("edit", "edit_domain", "detail", "get_domain_user", "get_user_and_shared_drive", "get_shared_drive"):
            for task in ("../../../../tmp/x", "", str(uuid.uuid4())):
                with self.subTest(act=act, task=task):
                    self.assertEqual(self.request({"act": act, "task_id": task}),
                                     {"success": False, "error_code": 5302, "error_msg": "task_id"})
            with self.subTest(act=act, task=None):
                self.assertEqual(self.request({"act": act}),
                                 {"success": False, "error_code": 5303, "error_msg": "task_id"})
        self.assertFalse(os.path.exists(self.path("tmp/x")))
        caches = self.path(qlmtest.APP, "database/gws/backup/domain_user_and_shared_dirve_db")
        self.assertEqual(os.listdir(caches) if os.path.isdir(caches) else [], [])

    def test_a_stored_hostile_admin_email_reaches_the_tools_as_one_argument(self):
        marker = self.path("pwned")
        admin = "x'$(touch %s)'`touch %s`@example.test" % (marker, marker)
        task = self.new_task(admin)
        self.assertEqual(self.task_conf(task)["admin_email"], admin)
        for act in ("get_domain_user", "get_user_and_shared_drive", "get_online_domain_users_and_shared_drive"):
            with self.subTest(act=act):
                self.calls(clear=True)
                self.assertEqual(self.request({"act": act, "task_id": task})["success"], False)
                calls = self.calls("scoutix")
                self.assertTrue(calls)
                self.assertEqual({c["argv"][2] for c in calls}, {admin})
                self.assertNoLeftovers()
        self.assertFalse(os.path.exists(marker))

    def test_the_thirty_third_task_is_refused(self):
        first = self.new_task()
        with open(self.gws("conf", first)) as f:
            text = f.read()
        for i in range(31 - 1):
            tid = str(uuid.uuid4())
            with open(self.gws("conf", tid), "w") as f:
                f.write(text.replace(first, tid).replace("@example.test", "@d%d.test" % i))
        self.assertEqual(len(self.request({"act": "list_task"})["task_list"]), 31)
        self.new_task("admin@example2.test")
        auth = self.new_auth()
        self.assertEqual(self.add(auth, "admin@example3.test"),
                         {"success": False, "error_code": 5401, "error_msg": "Add task fail."})
        self.assertEqual(len(self.request({"act": "list_task"})["task_list"]), 32)
        # The refused key stays for a later try.
        self.assertTrue(os.path.exists(self.gws("tmp", auth + "_en")))
        self.assertTrue(os.path.exists(self.gws("tmp", auth + "_userlist")))


class Listings(TaskCase):

    def setUp(self):
        self.clear_faults()
        self.calls(clear=True)

    def tearDown(self):
        self.drop_tasks()

    def cache(self, task, name):
        return self.path(qlmtest.APP, "database/gws/backup/domain_user_and_shared_dirve_db", task, name)

    def live_users(self):
        domain = json.loads(read_text(self.path("var/lib/gwssim/domain.json")))
        return [{"iD": u["id"], "Email": u["email"]} for u in domain["users"]]

    def test_domain_users_live_for_a_task_and_for_a_new_key(self):
        task = self.new_task()
        self.calls(clear=True)
        reply = self.request({"act": "get_domain_user", "task_id": task})
        self.assertEqual(reply, {"success": True, "user_list": self.live_users()})
        self.assertEqual([c["argv"][0] for c in self.calls()], ["-info"])
        self.assertNoLeftovers()
        auth = self.new_auth()
        for params in ({"task_id": task}, {"auth_id": auth, "admin_email": ADMIN}):
            with self.subTest(params=params):
                reply = self.request(dict(params, act="get_online_domain_users_and_shared_drive"))
                self.assertEqual(reply["domain_user_list"], self.live_users())
                self.assertEqual([d["shared_drive_name"] for d in reply["shared_drive_list"]],
                                 ["Team Drive", "Design Drive", "Hidden Drive"])
                self.assertNoLeftovers()

    def test_online_listing_refusals(self):
        auth = self.new_auth()
        marker = self.path("pwned")
        hostile = "x';touch %s;'@example.test" % marker
        cases = [
            ({}, 5303, "task_id or authenticate_id/admin_email"),
            ({"auth_id": auth}, 5303, "task_id or authenticate_id/admin_email"),
            ({"auth_id": "../sa/x", "admin_email": ADMIN}, 5052, "task_id"),
            ({"auth_id": auth, "admin_email": ADMIN + "\n"}, 5302, "admin_email"),
            ({"auth_id": auth, "admin_email": hostile}, 5052, "task_id"),
            ({"task_id": "../x"}, 5302, "task_id"),
        ]
        for params, code, msg in cases:
            with self.subTest(params=params):
                self.calls(clear=True)
                self.assertEqual(self.request(dict(params, act="get_online_domain_users_and_shared_drive")),
                                 {"success": False, "error_code": code, "error_msg": msg})
                for call in self.calls("scoutix"):
                    self.assertEqual(call["argv"][2], params["admin_email"])
                self.assertNoLeftovers()
        self.assertFalse(os.path.exists(marker))

    def test_task_listing_is_cached_for_a_day(self):
        task = self.new_task()
        self.calls(clear=True)
        first = self.request({"act": "get_user_and_shared_drive", "task_id": task})
        self.assertEqual(first["domain_user_list"], self.live_users())
        # No backup yet, so no mapping rows: the listed drives stand in for them.
        self.assertEqual(first["shared_drive_list"][0], {"shared_drive_name": "Team Drive",
                                                        "shared_drive_id": TEAM_DRIVE})
        self.assertIn(["-shared"], [c["argv"][:1] for c in self.calls("scoutix")])
        with open(self.cache(task, "domain_user")) as f:
            cached = json.load(f)
        self.assertEqual(cached["user_list"], self.live_users())
        self.assertAlmostEqual(cached["validity"], time.time(), delta=60)
        self.assertNoLeftovers()

        # Within the day: from the cache, with the task's selection applied anew.
        self.calls(clear=True)
        self.request({"act": "edit", "task_id": task, "auto_add_user_enable": "0", "manual_domain_user": ALICE,
                      "auto_add_shared_drive_enable": "0", "manual_shared_drive": "nope," + TEAM_DRIVE})
        reply = self.request({"act": "get_user_and_shared_drive", "task_id": task})
        self.assertEqual(self.calls(), [])
        self.assertEqual(reply["domain_user_list"], [{"iD": ALICE, "Email": "alice@example.test"}])
        self.assertEqual([d["shared_drive_id"] for d in reply["shared_drive_list"]], [TEAM_DRIVE])

        # A day later, a validity in the future, or none: listed anew.
        now = int(time.time())
        stale = [({"QLM_FIXED_TIME": str(now + 86400 + 5)}, None), ({}, now + 3600), ({}, 0), ({}, "drop")]
        for env, validity in stale:
            with self.subTest(env=env, validity=validity):
                if validity is not None:
                    with open(self.cache(task, "shared_drive")) as f:
                        obj = json.load(f)
                    if validity == "drop":
                        del obj["validity"]
                    else:
                        obj["validity"] = validity
                    with open(self.cache(task, "shared_drive"), "w") as f:
                        json.dump(obj, f)
                self.calls(clear=True)
                status, header, body = self.run_cgi({"act": "get_user_and_shared_drive", "task_id": task},
                                                    sid=self.sid, extra_env=env)
                self.assertTrue(self.json_body(body)["success"])
                self.assertIn("-shared", [c["argv"][0] for c in self.calls("scoutix")])

    def test_a_failed_listing_is_logged_and_keeps_the_cache(self):
        task = self.new_task()
        self.request({"act": "get_user_and_shared_drive", "task_id": task})
        before = read_text(self.cache(task, "domain_user"))
        with open(self.cache(task, "shared_drive")) as f:
            obj = json.load(f)
        obj["validity"] = 0
        with open(self.cache(task, "shared_drive"), "w") as f:
            json.dump(obj, f)
        self.fault("scoutix", "-shared", "fail")
        self.assertEqual(self.request({"act": "get_user_and_shared_drive", "task_id": task}),
                         {"success": False, "error_code": 5052, "error_msg": "Can not execute command."})
        self.assertEqual(read_text(self.cache(task, "domain_user")), before)
        self.assertLogged("Unable to connect to Google Workspace.", task_id=task, domain=ADMIN,
                          sql_status="SUCCESS", sql_event="backup", sql_type="error")
        self.assertNoLeftovers()

    def test_shared_drive_only_task_lists_no_users(self):
        task = self.new_task(drive_enable="0", calendar_enable="0", gmail_enable="0",
                             contact_enable="0")
        reply = self.request({"act": "get_user_and_shared_drive", "task_id": task})
        self.assertEqual(reply["domain_user_list"], [])
        self.assertEqual(len(reply["shared_drive_list"]), 3)


class SmallActions(TaskCase):

    def test_storage_status_and_default_mission_name(self):
        reply = self.request({"act": "get_storage_status"})
        self.assertEqual(list(reply), ["success", "gws_used", "other", "free"])
        self.assertGreater(reply["gws_used"], 0)
        self.assertGreater(reply["free"], 0)
        reply = self.request({"act": "get_default_mission_name"})
        self.assertEqual(reply, {"success": True, "default_mission_name": time.strftime("Task%Y%m%d-1")})

    def test_get_shared_drive_answers_a_key_that_no_longer_decrypts(self):
        task = self.new_task()
        auth = self.task_conf(task)["auth_id"]
        self.assertEqual(self.run_cgi({"act": "get_shared_drive", "task_id": task}, sid=self.sid)[2], b"")
        with open(self.gws("sa", auth), "w") as f:
            f.write("v1.broken")
        self.assertEqual(self.request({"act": "get_shared_drive", "task_id": task}),
                         {"success": False, "error_code": 5052, "error_msg": "Can not execute command."})
        self.assertNoLeftovers()


class KilledKeyRequests(TaskCase):
    """A request killed (SIGKILL, a power cut) while it holds a plain key never reaches its guards:
    the next request that handles a key removes what it left."""

    def setUp(self):
        self.clear_faults()
        self.calls(clear=True)
        self.task = self.new_task()
        self.key_id = json.loads(self.make_key())["private_key_id"]  # any key of this domain: their ids

    def tearDown(self):
        self.clear_faults()
        self.kill_tools()
        self.drop_tasks()

    def processes(self):
        """pid -> command line of every live process of this root's programs."""
        out = {}
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
            except (OSError, IndexError, ValueError):
                continue
            if state != "Z" and self.root in cmd and int(entry) != os.getpid():
                out[int(entry)] = cmd
        return out

    def kill_tools(self):
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def start(self, params, key=None):
        """The request as a web server starts it, not waited for."""
        env = self.env(GATEWAY_INTERFACE="CGI/1.1", REQUEST_METHOD="POST" if key else "GET",
                       QUERY_STRING=urllib.parse.urlencode(params), SERVER_PROTOCOL="HTTP/1.1",
                       SCRIPT_NAME="/orvenna.cgi", HTTP_COOKIE="NAS_SID=" + self.sid)
        body = b""
        if key:
            body, env["CONTENT_TYPE"] = qlmtest.multipart_body((), [("file", "key.json", key)])
            env["CONTENT_LENGTH"] = str(len(body))
        p = subprocess.Popen([self.cgi_path], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        p.stdin.write(body)
        p.stdin.close()
        return p

    def kill_while(self, request, needle):
        """Starts the request, SIGKILLs it once a tool whose command line holds needle runs (the
        tool hangs there), and ends the hanging tool too."""
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if any(needle in cmd for cmd in self.processes().values()):
                break
            self.assertIsNone(request.poll(), "the request ended before %s" % needle)
            time.sleep(0.01)
        else:
            self.fail("never saw %s" % needle)
        request.kill()
        request.wait()
        self.kill_tools()

    def plain_keys(self):
        """Every file under the root that holds a key of the domain in plain text, except the
        simulated Google side's own copies and the task's GAM folder /root/.gam."""
        found = []
        for folder, dirs, files in os.walk(self.root):
            rel = os.path.relpath(folder, self.root)
            if rel == "var/lib/gwssim" or rel.startswith("var/lib/gwssim/") or rel == "root/.gam":
                dirs[:] = []
                continue
            for name in files:
                path = os.path.join(folder, name)
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                if b'"private_key_id"' in data and b"PRIVATE KEY" in data:
                    found.append(os.path.relpath(path, self.root))
        return sorted(found)

    def wipe(self):
        for rel in self.plain_keys():
            os.unlink(self.path(rel))
        for name in os.listdir(self.path("root")):
            shutil.rmtree(self.path("root", name), ignore_errors=True)

    def killers(self):
        """(name, start the request, the command line it is killed in)."""
        return [
            ("auth", lambda: self.start({"act": "auth", "admin_email": ADMIN}, key=self.make_key()),
             "-check_drive"),
            ("get_domain_user", lambda: self.start({"act": "get_domain_user", "task_id": self.task}), "-info"),
            # After its GAM set-up: the per-process GAM folder holds the key.
            ("live listing", lambda: self.start({"act": "get_online_domain_users_and_shared_drive",
                                                 "task_id": self.task}), "-shared"),
        ]

    def sweepers(self):
        """The next request that handles a key, and its reply."""
        return [
            ("auth", lambda: self.upload(self.make_key())),
            ("get_domain_user", lambda: self.request({"act": "get_domain_user", "task_id": self.task})),
            ("get_shared_drive", lambda: self.run_cgi({"act": "get_shared_drive", "task_id": self.task},
                                                      sid=self.sid)),
            ("live listing", lambda: self.request({"act": "get_online_domain_users_and_shared_drive",
                                                   "task_id": self.task})),
        ]

    def test_the_next_key_request_removes_the_plain_key_a_killed_one_left(self):
        self.assertEqual(self.plain_keys(), [])
        for killer, start, needle in self.killers():
            for sweeper, sweep in self.sweepers():
                with self.subTest(killed=killer, next=sweeper):
                    self.wipe()  # each case on its own, whatever the one before left
                    self.fault("scoutix", needle, "hang", "--times", "1")
                    self.kill_while(start(), needle)
                    self.clear_faults()
                    self.assertNotEqual(self.plain_keys(), [], "the kill came too late to leave a key")
                    sweep()
                    self.assertEqual(self.plain_keys(), [])

    def test_a_live_process_keeps_its_keys_and_the_tasks_gam_folder_stays(self):
        # A request running beside the sweep: its uploaded key and GAM folder are its own.
        self.fault("scoutix", "-shared", "hang", "--times", "1")
        listing = self.start({"act": "get_online_domain_users_and_shared_drive", "task_id": self.task})
        try:
            end = time.monotonic() + 60
            while time.monotonic() < end and not any("-shared" in c for c in self.processes().values()):
                time.sleep(0.01)
            held = self.plain_keys()
            self.assertTrue(any(k.startswith("root/.gam.%d/" % listing.pid) for k in held), held)
            os.makedirs(self.path("root/.gam"), exist_ok=True)
            with open(self.path("root/.gam/oauth2service.json"), "wb") as f:
                f.write(self.make_key())
            self.request({"act": "get_domain_user", "task_id": self.task})
            self.assertEqual(self.plain_keys(), held)
            self.assertTrue(os.path.exists(self.path("root/.gam/oauth2service.json")))
        finally:
            listing.kill()
            listing.wait()
            self.kill_tools()
            for name in os.listdir(self.path("root")):
                shutil.rmtree(self.path("root", name), ignore_errors=True)


class ThroughTheWebServer(TaskCase):

    def test_upload_add_and_list_through_lighttpd(self):
        httpd = qlmtest.Lighttpd(self.root).start()
        try:
            keyfile = self.path("key.json")
            with open(keyfile, "wb") as f:
                f.write(self.make_key())
            cookie = "NAS_SID=" + self.sid
            status, header, body = httpd.curl_args("act=auth&admin_email=" + ADMIN, cookie,
                                                   ["-F", "file=@%s;type=application/json" % keyfile])
            self.assertEqual(status, 200)
            reply = json.loads(body)
            self.assertTrue(all(reply[k] for k in CHECK_KEYS), reply)
            query = "&".join("%s=1" % k for k in ALL_ON) + "&act=add&admin_email=%s&auth_id=%s" % (ADMIN,
                                                                                                   reply["auth_id"])
            status, header, body = httpd.curl(query, cookie)
            task = json.loads(body)["task_id"]
            status, header, body = httpd.curl("act=list_task", cookie)
            self.assertEqual([t["task_id"] for t in json.loads(body)["task_list"]], [task])
        finally:
            httpd.stop()


if __name__ == "__main__":
    unittest.main()
