"""Restores in the states real domains are in, through orvenna.cgi: accounts with orphaned files,
accounts created again, empty mailboxes, a task whose user listing was never cached, sources never
backed up, a store that lost a file. Each must finish in one attempt, and the simulated domain must
then hold every backed-up item once more, byte for byte, below the restore folder or label, and
nothing else new."""

import collections
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(__file__))
import test_calcontact_restore  # noqa: E402
import test_gmail_restore  # noqa: E402
import test_restore  # noqa: E402
import test_tasks  # noqa: E402

ADMIN = test_tasks.ADMIN
ALICE = test_restore.ALICE  # owns files whose folder she cannot see: her file tree has an Orphans row
BOB = test_restore.BOB
OBRIEN = test_gmail_restore.OBRIEN
NEWHIRE = "newhire@example.test"  # joined the domain after the backup
DRIVE_ONLY = test_restore.DRIVE_ONLY
SHARED_ONLY = test_restore.SHARED_ONLY
GMAIL_ONLY = test_gmail_restore.GMAIL_ONLY


class RestoreStates(test_gmail_restore.GmailRestoreCase):
    """One task of the demo domain with Drive, Shared Drive and Gmail backed up once; admin's mailbox
    was empty and o'brien's message listing failed in that backup; the user listing was never cached."""

    EMPTY = ADMIN
    LISTLESS = OBRIEN

    @classmethod
    def setUpClass(cls):
        super(test_restore.RestoreCase, cls).setUpClass()  # a root and a task, nothing backed up yet
        helper = cls()
        cls.task = helper.new_task()
        mail = cls.path("var/lib/gwssim/users", cls.EMPTY, "mail.json")
        with open(mail) as f:
            box = json.load(f)
        box["messages"] = []
        with open(mail, "w") as f:
            json.dump(box, f)
        cls.fault("lettrix", cls.LISTLESS, "fail")
        r = subprocess.run([helper.cgi_path, "-backup", str(uuid.uuid4()), cls.task, "1", "1", "0", "1", "0"],
                           env=cls.env(), capture_output=True, timeout=300)
        cls.clear_faults()
        if r.returncode != 0:
            raise AssertionError("backup failed: %s" % r.stderr.decode())
        shutil.rmtree(helper.gws("backup/domain_user_and_shared_dirve_db", cls.task), ignore_errors=True)
        cls.users = sorted(u for u in os.listdir(helper.gws("backup/gmail", cls.task))
                           if os.path.isdir(helper.gws("backup/gmail", cls.task, u)))
        cls.source = cls.dump("drive") + cls.dump("shared")
        cls.clock = 1700000000

    def restore(self, check=True, env=None, **params):
        query = dict({"act": "restore", "task_id": self.task}, **params)
        reply = self.request(query, extra_env=dict({"QLM_FIXED_TIME": str(self.clock)}, **(env or {})))
        if check:
            self.assertEqual(list(reply), ["success", "mission_id"], reply)
        return reply

    def tree_restored(self, owner, what="drive"):
        """What this test's restore folder of owner holds (the mail helpers take the name restored)."""
        return test_restore.RestoreCase.restored(self, owner, what)

    def local_ids(self, user):
        """The backed-up messages of user; none when the backup left no catalog."""
        if not os.path.exists(self.gws("backup/gmail_db", self.task, user + ".db")):
            return []
        return super().local_ids(user)

    def everything(self):
        """The whole simulated domain as a multiset of dump lines."""
        return collections.Counter(self.gwssim("dump").decode().splitlines())

    def assertOnlyRestoredIsNew(self, before, after):
        self.assertEqual(before - after, collections.Counter(), "something existing changed or went")
        for line in after - before:
            item = json.loads(line)
            where = item.get("path", []) + item.get("labels", [])
            self.assertTrue(self.stamp() in where or "label:" + self.stamp() in where, line)

    def attempts(self):
        return 1 + len([m for m in self.messages() if m.startswith("Error occurred while restoring")])

    def warned(self, prefix):
        return [m for m in self.messages() if m.startswith(prefix)]

    # What a row expects to find restored: owner -> tree (Drive, Shared Drive) or mailbox -> messages.
    def drive_of(self, source, into=None):
        return lambda: self.assertSameTree(self.tree_restored(into or source), self.backed_up(source))

    def shared_of(self, source, into=None):
        return lambda: self.assertSameTree(self.tree_restored(into or source, "shared"),
                                           self.backed_up(source, "shared"))

    def mailboxes(self, *users):
        def check():
            for user in users:
                self.assertEqual(self.restored(user), self.stored(user), user)
        return check

    def nothing(self):
        return lambda: None

    def selected(self, user, names, into):
        """Mode 0: the items named (top-level rows of user's tree) and each one's whole folder."""
        def check():
            want = {k: v for k, v in self.backed_up(user).items() if k[0] in names}
            self.assertSameTree(self.tree_restored(into), want)
        return check

    # Set-ups of a row: each returns what undoes it.
    def no_change(self):
        return lambda: None

    def unreadable_cache(self):
        folder = self.gws("backup/domain_user_and_shared_dirve_db", self.task)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "domain_user"), "wb") as f:
            f.write(b'{"user_list": [{"Email": "al')
        return lambda: shutil.rmtree(folder)

    def stored_copy_removed(self, name="plan.txt", user=ALICE):
        import sqlite3
        path = self.gws("backup/drive_db", self.task, user + ".db")
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
            [(localid,)] = db.execute("SELECT drive_localid FROM drive_sql_database WHERE drive_name = ?", (name,))
        copy = self.gws("backup/drive", self.task, user, localid)
        os.rename(copy, copy + ".away")
        return lambda: os.rename(copy + ".away", copy)

    def recreated(self, user):
        def make():
            self.gwssim("recreate", "--user", user)
            return lambda: None
        return make

    def test_every_state_finishes_in_one_attempt_with_every_item_once(self):
        team_uuid, _ = self.shared_drive("Team Drive")
        _, design_id = self.shared_drive("Design Drive")
        hidden_uuid, _ = self.shared_drive("Hidden Drive")
        self.assertFalse(os.path.exists(self.gws("backup/shared_drive_db", self.task, hidden_uuid + ".db")))
        for user in (self.EMPTY, self.LISTLESS):
            self.assertIn(user, self.users)
            self.assertEqual(self.stored(user), collections.Counter())
        self.assertFalse(os.path.exists(self.gws("backup/gmail_db", self.task, self.LISTLESS + ".db")))
        drive_users = [u for u in os.listdir(self.gws("backup/drive", self.task))
                       if os.path.isdir(self.gws("backup/drive", self.task, u))]
        picked = ["Projects", "photo.jpg"]  # a folder with a subfolder, and a file
        self.assertTrue({("Projects", "2024"), ("photo.jpg",)} <= set(self.backed_up(BOB)))
        no_backup = "Skipped Drive restore of an account that has no backup."
        no_shared_backup = "Skipped Shared Drive restore of a shared drive that has no backup."
        no_catalog = "Skipped Gmail restore of an account that has no catalog."
        all_mail = tuple(u for u in self.users)

        # (state, set-up, request, what is restored, warn row expected or None, total expected or None)
        states = [
            ("Drive into another account that has orphaned files", self.no_change,
             dict(domain_user_email=BOB, target_account=ALICE, localid_list="ALL", **DRIVE_ONLY),
             self.drive_of(BOB, ALICE), None, None),
            ("Drive into itself named as the target", self.no_change,
             dict(domain_user_email=ALICE, target_account=ALICE, localid_list="ALL", **DRIVE_ONLY),
             self.drive_of(ALICE), None, None),
            ("Drive into itself without a target", self.no_change,
             dict(domain_user_email=ALICE, localid_list="ALL", **DRIVE_ONLY), self.drive_of(ALICE), None, None),
            ("selected Drive items into an account with orphaned files", self.no_change,
             dict(domain_user_email=BOB, target_account=ALICE,
                  localid_list=",".join(str(self.index_of(n, BOB)) for n in picked), **DRIVE_ONLY),
             self.selected(BOB, picked, ALICE), None, None),
            ("Drive of an account never backed up", self.no_change,
             dict(domain_user_email=NEWHIRE, localid_list="ALL", **DRIVE_ONLY), self.nothing(), no_backup, 0),
            ("Shared Drive never backed up", self.no_change,
             dict(shared_drive_id=hidden_uuid, localid_list="ALL", **SHARED_ONLY), self.nothing(), no_shared_backup,
             0),
            ("Shared Drive into itself, user listing never cached", self.no_change,
             dict(shared_drive_id=team_uuid, localid_list="ALL", **SHARED_ONLY), self.shared_of("Team Drive"),
             None, None),
            ("Shared Drive into another, user listing unreadable", self.unreadable_cache,
             dict(shared_drive_id=team_uuid, target_shared_drive_id=design_id, localid_list="ALL", **SHARED_ONLY),
             self.shared_of("Team Drive", "Design Drive"), None, None),
            ("Gmail of the whole domain with an empty mailbox and a failed listing", self.no_change,
             dict(domain_user_email=ALICE, localid_list="ALL_DOMAIN", **GMAIL_ONLY), self.mailboxes(*all_mail),
             None, None),
            ("Gmail of the empty mailbox alone", self.no_change,
             dict(domain_user_email=self.EMPTY, localid_list="ALL", **GMAIL_ONLY), self.nothing(), None, 0),
            ("Gmail of the account whose listing failed alone", self.no_change,
             dict(domain_user_email=self.LISTLESS, localid_list="ALL", **GMAIL_ONLY), self.nothing(), no_catalog, 0),
            # Last: these make the account anew, for the rows after them too.
            ("Drive into itself after the account was created again", self.recreated(ALICE),
             dict(domain_user_email=ALICE, localid_list="ALL", **DRIVE_ONLY), self.drive_of(ALICE), None, None),
            ("Drive of the whole domain after an account was created again", self.recreated(BOB),
             dict(domain_user_email=ALICE, localid_list="ALL_DOMAIN", **DRIVE_ONLY),
             lambda: [self.drive_of(u)() for u in drive_users], None, None),
        ]
        for name, setup, params, check, warn, total in states:
            with self.subTest(state=name):
                self.setUp()
                undo = setup()
                before = self.everything()
                try:
                    record = self.finished(**params)
                finally:
                    undo()
                self.assertEqual(self.attempts(), 1, self.messages()[-10:])
                self.assertEqual(record["backup_status"], "finish", self.messages()[-10:])
                self.assertIn("end_time", record)
                if total is not None:
                    self.assertEqual(record["backup_total"], total)
                if warn is not None:
                    self.assertTrue(self.warned(warn), self.messages())
                check()
                self.assertOnlyRestoredIsNew(before, self.everything())
                self.assertNothingLeft()

    def test_progress_shows_the_items_done_while_an_upload_hangs(self):
        self.fault("gam", "localfile", "hang", "--skip", "3")
        mission = self.restore(domain_user_email=ALICE, target_account=BOB, localid_list="ALL",
                               **DRIVE_ONLY)["mission_id"]
        end = time.monotonic() + 60
        hanging = lambda: [ex for a, ex in self.uploads()] == [0, 0, 0, None]  # noqa: E731
        while time.monotonic() < end and not hanging():
            time.sleep(0.05)
        self.assertTrue(hanging(), "the restore never reached its hanging upload")
        # Every item done before the hang (the folders and three files) shows within about a second,
        # while the upload still hangs.
        done = len([a for a, ex in self.gam_runs() if "create" in a and ex == 0])
        entry = None
        end = time.monotonic() + 5
        while time.monotonic() < end:
            [entry] = [e for e in self.request({"act": "mission_list"})["mission_List"] if e["mission_id"] == mission]
            if entry["drive_current"] == done:
                break
            time.sleep(0.1)
        self.assertTrue(hanging(), "the upload no longer hangs")
        self.assertEqual((entry["drive_current"], entry["backup_current"]), (done, done), entry)
        self.assertGreater(entry["total_progress"], 0, entry)
        self.assertLess(entry["total_progress"], 100, entry)
        self.abort_restore(mission)


CALCONTACT = test_calcontact_restore.CalContactCase
SERVICES = {
    "Drive": DRIVE_ONLY,
    "Shared Drive": SHARED_ONLY,
    "Gmail": GMAIL_ONLY,
    "Calendar": test_calcontact_restore.CALENDAR,
    "Contact": test_calcontact_restore.CONTACTS,
}
CATALOGS = {"Drive": "drive_db", "Gmail": "gmail_db", "Calendar": "calendar_db", "Contact": "contact_db"}
STORES = {"Drive": "drive", "Gmail": "gmail", "Calendar": "calendar_db", "Contact": "contact_db"}
RESTORE_WRITES = ("drivefile", "insert", "import", "contacts")


class RefusedStates(test_gmail_restore.GmailRestoreCase):
    """One task of the demo domain with all five services backed up once. Each row puts the domain or
    the store in a state that no waiting mends and restores one service; every other item must come
    back once with its backed-up content, each failed item or account get one FAIL row, and no tool
    call be repeated (no service attempt, no try of a refusal)."""

    @classmethod
    def setUpClass(cls):
        super(test_restore.RestoreCase, cls).setUpClass()  # a root and a task, nothing backed up yet
        helper = cls()
        cls.task = helper.new_task()
        r = subprocess.run([helper.cgi_path, "-backup", str(uuid.uuid4()), cls.task, "1", "1", "1", "1", "1"],
                           env=cls.env(), capture_output=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError("backup failed: %s" % r.stderr.decode())
        cls.users = sorted(u for u in os.listdir(helper.gws("backup/gmail", cls.task))
                           if os.path.isdir(helper.gws("backup/gmail", cls.task, u)))
        cls.source = cls.dump("drive") + cls.dump("shared")
        cls.drives = sorted({o for o, *rest in cls.dump("shared")})
        cls.clock = 1700000000
        cache = cls.path(test_tasks.GWS, "backup/domain_user_and_shared_dirve_db", cls.task)
        os.makedirs(cache, exist_ok=True)
        cls.write_owners([ADMIN, ALICE])

    def restore(self, check=True, env=None, **params):
        return RestoreStates.restore(self, check, env, **params)

    # ---- what is backed up and what came back, per service and account (or shared drive) ----

    def catalog(self, service, user):
        return CALCONTACT.catalog(self, service, user)

    def accounts(self, service):
        if service == "Shared Drive":
            out = []
            for d in self.drives:
                try:
                    uuid_, _ = self.shared_drive(d)
                except ValueError:
                    continue  # never backed up
                if os.path.exists(self.gws("backup/shared_drive_db", self.task, uuid_ + ".db")):
                    out.append(d)
            return out
        return [u for u in sorted(set(self.users + [ALICE, BOB]))
                if os.path.exists(self.gws("backup", CATALOGS[service], self.task, u + ".db"))]

    def want(self, service, who):
        """The items a restore of who brings back: {key: count}."""
        if service in ("Drive", "Shared Drive"):
            tree = self.backed_up(who, "shared" if service == "Shared Drive" else "drive")
            return collections.Counter({k: 1 for k in tree.items()})
        if service == "Gmail":
            return self.stored(who)
        if service == "Calendar":
            return CALCONTACT.backed_up_events(self, who)
        return CALCONTACT.backed_up_contacts(self, who)

    def got(self, service, who, before):
        if service in ("Drive", "Shared Drive"):
            tree = test_restore.RestoreCase.restored(self, who, "shared" if service == "Shared Drive" else "drive")
            # An editor file comes back as the export the backup stored.
            want = self.backed_up(who, "shared" if service == "Shared Drive" else "drive")
            tree = {k: (test_restore.EXPORTED if want.get(k) is test_restore.EXPORTED and not v[0] else v)
                    for k, v in tree.items()}
            return collections.Counter({k: 1 for k in tree.items()})
        if service == "Gmail":
            return self.restored(who)
        now = (CALCONTACT.events if service == "Calendar" else CALCONTACT.contacts).__func__(type(self), who)
        return now - before.get(who, collections.Counter())

    def snapshot(self, service):
        if service not in ("Calendar", "Contact"):
            return {}
        fn = (CALCONTACT.events if service == "Calendar" else CALCONTACT.contacts).__func__
        return {u: fn(type(self), u) for u in set(self.users + [ALICE, BOB, ADMIN])}

    def items(self, service, who):
        """(text that names the item alone in its request's items, key of the item) in restore order."""
        out = []
        if service in ("Drive", "Shared Drive"):
            what = "shared" if service == "Shared Drive" else "drive"
            for key in self.backed_up(who, what).items():
                if not key[1][0]:  # a file
                    out.append((key[0][-1], key))
        elif service == "Gmail":
            import hashlib
            import re
            for localid in self.local_ids(who):
                data = self.read(who, localid)
                m = re.search(rb"^Message-ID: *(<[^>\r\n]+>)", data, re.M | re.I)
                data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
                if m:
                    out.append((m.group(1).decode("latin-1"), (hashlib.md5(data).hexdigest(), len(data))))
        elif service == "Calendar":
            for r in self.catalog("calendar", who):
                key = list(CALCONTACT.backed_up_events(self, who, [r["localid"]]))
                if key:
                    out.append((r["summary"], key[0]))
        else:
            for r in self.catalog("contact", who):
                org = r["organizations_0_name"]
                out.append((r["names_0_givenName"], (
                    r["names_0_givenName"], r["names_0_familyName"],
                    ("work:" + r["phoneNumbers_0_value"],) if r["phoneNumbers_0_value"] else (),
                    ("work:" + r["emailAddresses_0_value"],) if r["emailAddresses_0_value"] else (),
                    org, r["organizations_0_title"] if org else "", r["organizations_0_department"] if org else "")))
        return out

    def names(self, service, who):
        """Every text a refusal could match in who's restore: its items' and, for trees, folders' names."""
        if service in ("Drive", "Shared Drive"):
            tree = self.backed_up(who, "shared" if service == "Shared Drive" else "drive")
            return [p[-1] for p in tree]
        return [t for t, k in self.items(service, who)]

    def three_refused(self, service, who):
        """Items at the start, the middle and the end of who's items whose text names them alone."""
        every = [t for w in self.scope for t in self.names(service, w)]
        alone = [(t, k) for t, k in self.items(service, who)
                 if t and sum(t in other for other in every) == 1]
        self.assertGreaterEqual(len(alone), 3, (service, who))
        return [alone[0], alone[len(alone) // 2], alone[-1]]

    # ---- the states: each sets the state up and returns (undo, {who: failed keys}, failed accounts) ----

    def unreadable_catalog(self, service, who):
        if service == "Shared Drive":
            path = self.gws("backup/shared_drive_db", self.task, self.shared_drive(who)[0] + ".db")
        else:
            path = self.gws("backup", CATALOGS[service], self.task, who + ".db")
        os.rename(path, path + ".kept")
        with open(path, "wb") as f:
            f.write(b"not a catalog at all" * 200)
        return lambda: os.replace(path + ".kept", path), {}, [who]

    def refused_items(self, service, who):
        picked = self.three_refused(service, who)
        for text, key in picked:
            self.gwssim("refuse", "--invalid", text)
        return self.clear_refusals, {who: [k for t, k in picked]}, []

    def suspended(self, service, who):
        self.gwssim("refuse", "--user", who, "--state", "suspended")
        return self.clear_refusals, {}, [who]

    def over_quota(self, service, who):
        self.gwssim("refuse", "--user", who, "--state", "over_quota")
        return self.clear_refusals, {}, [who]

    def clear_refusals(self):
        os.remove(self.path("var/lib/gwssim/refusals.json"))

    def copies_missing(self, service, who):
        picked = self.three_refused(service, who)[:2]
        moved = []
        if service == "Gmail":
            ids = self.local_ids(who)
            for text, key in picked:
                for localid in ids:
                    if text.encode("latin-1") in self.read(who, localid):
                        moved.append(self.gws("backup/gmail", self.task, who, localid))
        else:
            import sqlite3
            shared = service == "Shared Drive"
            name = self.shared_drive(who)[0] if shared else who
            db = self.gws("backup", "shared_drive_db" if shared else "drive_db", self.task, name + ".db")
            table = "shared_drive_sql_database" if shared else "drive_sql_database"
            with sqlite3.connect("file:%s?mode=ro" % db, uri=True) as c:
                for text, key in picked:
                    [(localid,)] = c.execute("SELECT drive_localid FROM %s WHERE drive_name = ?" % table, (text,))
                    moved.append(self.gws("backup", "shared_drive" if shared else "drive", self.task, name, localid))
        for path in moved:
            os.rename(path, path + ".away")
        self.missing = [os.path.basename(p) for p in moved]
        return lambda: [os.rename(p + ".away", p) for p in moved], {who: [k for t, k in picked]}, []

    def never_backed_up(self, service):
        """The task's store and catalogs of the service moved away, as if it never backed it up."""
        def setup():
            moved = [self.gws("backup", folder, self.task) for folder in {STORES[service], CATALOGS[service]}]
            for path in moved:
                os.rename(path, path + ".away")

            def undo():
                for path in moved:
                    if os.path.isdir(path):  # made for the restore's lock file alone
                        self.assertEqual([n for n in os.listdir(path) if not n.endswith("_lck")], [], path)
                        shutil.rmtree(path)
                    os.rename(path + ".away", path)
            return undo
        return setup

    # ---- the table ----

    def test_a_state_that_never_succeeds_fails_its_item_or_account_once_and_the_rest_comes_back(self):
        first = max(self.accounts("Shared Drive"), key=lambda d: len(self.items("Shared Drive", d)))
        rows = [
            # (service, state, who it concerns, mode)
            ("Drive", self.unreadable_catalog, ALICE, "ALL_DOMAIN"),
            ("Shared Drive", self.unreadable_catalog, first, "ALL_DOMAIN"),
            ("Gmail", self.unreadable_catalog, ALICE, "ALL_DOMAIN"),
            ("Calendar", self.unreadable_catalog, ALICE, "ALL_DOMAIN"),
            ("Contact", self.unreadable_catalog, ALICE, "ALL_DOMAIN"),
            ("Drive", self.refused_items, ALICE, "ALL"),
            ("Shared Drive", self.refused_items, first, "ALL"),
            ("Gmail", self.refused_items, ALICE, "ALL"),
            ("Calendar", self.refused_items, ALICE, "ALL"),
            ("Contact", self.refused_items, ALICE, "ALL"),
            ("Drive", self.suspended, BOB, "ALL_DOMAIN"),
            ("Gmail", self.suspended, BOB, "ALL_DOMAIN"),
            ("Calendar", self.suspended, BOB, "ALL_DOMAIN"),
            ("Contact", self.suspended, BOB, "ALL_DOMAIN"),
            ("Drive", self.over_quota, BOB, "ALL_DOMAIN"),
            ("Drive", self.copies_missing, ALICE, "ALL"),
            ("Shared Drive", self.copies_missing, first, "ALL"),
            ("Gmail", self.copies_missing, ALICE, "ALL"),
        ]
        for service, state, who, mode in rows:
            with self.subTest(service=service, state=state.__name__):
                self.setUp()
                self.missing = []
                accounts = self.accounts(service)
                self.scope = accounts if mode == "ALL_DOMAIN" else [who]
                want = {w: self.want(service, w) if w in self.scope else collections.Counter() for w in accounts}
                before = self.snapshot(service)
                undo, failed_items, failed_accounts = state(service, who)
                try:
                    params = dict(localid_list=mode, **SERVICES[service])
                    if service == "Shared Drive":
                        params["shared_drive_id"] = self.shared_drive(first)[0]
                    else:
                        params["domain_user_email"] = who if mode == "ALL" else ALICE
                    record = self.finished(**params)
                finally:
                    undo()
                msgs = self.messages()
                self.assertEqual(record["backup_status"], "error", msgs[-10:])
                # One attempt: only a lost connection is tried again.
                self.assertEqual(len([m for m in msgs if m.startswith("Error occurred while restoring")]), 1, msgs)
                for w in accounts:
                    expected = collections.Counter() if w in failed_accounts else want[w]
                    for key in failed_items.get(w, []):
                        expected[key] -= 1
                    got = self.got(service, w, before)
                    if state == self.over_quota and w in failed_accounts:
                        got = collections.Counter({k: n for k, n in got.items() if not k[1][0]})  # folders go
                    self.assertEqual(+got, +expected, (service, w))
                # One FAIL row per failed item or account.
                fails = [m for m in msgs if m.startswith(("Google refused", "Failed to get", "Failed to restore"))
                         and "backed-up copy is missing" not in m]
                missing = [m for m in msgs if "backed-up copy is missing" in m]
                self.assertEqual(len(fails), sum(len(v) for v in failed_items.values()) * (not self.missing)
                                 + len(failed_accounts), msgs)
                self.assertEqual(len(missing), len(self.missing), msgs)
                # No tool call repeated, none for a missing copy, at most one for a refused account.
                writes = [tuple(c["argv"]) for c in self.calls("gam") if any(w in c["argv"] for w in RESTORE_WRITES)]
                self.assertEqual(len(writes), len(set(writes)), writes)
                for localid in self.missing:
                    self.assertFalse([a for a in writes if any(localid in x for x in a)], localid)
                if state == self.suspended:
                    self.assertEqual(len([a for a in writes if who in a]), 1, writes)
                self.assertNothingLeft()

    def test_a_suspended_owner_is_passed_over_and_a_source_never_backed_up_finishes_with_a_warning(self):
        def suspend_first_owner():
            self.write_owners([ADMIN, BOB])  # bob may write to the first shared drive
            self.gwssim("refuse", "--user", ADMIN, "--state", "suspended")

        rows = [
            ("Shared Drive", suspend_first_owner,
             dict(shared_drive_id=self.shared_drive(self.drives[0])[0], localid_list="ALL"), self.drives[0], None),
        ] + [(service, lambda: None, dict(domain_user_email=NEWHIRE, localid_list="ALL"), None,
              "Skipped Drive restore of an account that has no backup." if service == "Drive"
              else "Nothing of %s backed up to restore for %s." % (service, NEWHIRE))
             for service in ("Drive", "Gmail", "Calendar", "Contact")]
        # The task never backed the service up at all: the whole domain, and one account.
        never = {"Drive": "Nothing of Drive backed up to restore for %s." % ADMIN,
                 "Gmail": "Nothing of Gmail backed up to restore for %s." % ADMIN,
                 "Calendar": "Nothing of Calendar backed up to restore for %s." % ADMIN,
                 "Contact": "Nothing of Contact backed up to restore for %s." % ADMIN}
        rows += [(service, self.never_backed_up(service), dict(domain_user_email=ALICE, localid_list="ALL_DOMAIN"),
                  None, warn) for service, warn in never.items()]
        rows += [(service, self.never_backed_up(service), dict(domain_user_email=ALICE, localid_list="ALL"), None,
                  "Skipped Drive restore of an account that has no backup." if service == "Drive"
                  else "Nothing of %s backed up to restore for %s." % (service, ALICE))
                 for service in never]
        for service, setup, params, whole, warn in rows:
            with self.subTest(service=service, params=params, warn=warn):
                self.setUp()
                undo = setup() or (lambda: None)
                try:
                    record = self.finished(**dict(params, **SERVICES[service]))
                finally:
                    undo()
                    self.write_owners([ADMIN, ALICE])
                    if os.path.exists(self.path("var/lib/gwssim/refusals.json")):
                        self.clear_refusals()
                msgs = self.messages()
                self.assertEqual(record["backup_status"], "finish", msgs[-10:])
                self.assertFalse([m for m in msgs if m.startswith("Error occurred while restoring")], msgs)
                if warn:
                    self.assertEqual(len([m for m in msgs if m.startswith(warn)]), 1, msgs)
                    self.assertEqual(record["backup_total"], 0)
                    self.assertFalse([c for c in self.calls("gam")
                                      if any(w in c["argv"] for w in RESTORE_WRITES)])
                if whole:
                    self.assertEqual(self.got(service, whole, {}), self.want(service, whole))
                    self.assertEqual(len([m for m in msgs if m.startswith("Failed to create Shared Drive root")]), 1)
                self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main()
