"""A store as a NAS keeps it after a power cut or a tidy-up by hand: stored copies replaced by other
bytes of the same size, cut short, replaced or gone, and catalogs zeroed in the middle, cut or
garbage. Each hand-out (a download to the browser, an export to a share, a restore into Google)
leaves out a copy that is not what the backup saved, with a FAIL row naming the item and why, hands
out the rest and never ends as if all went well; the next backup fetches the copy again. Browsing,
searching and exporting a damaged catalog answer one error object."""

import hashlib
import io
import json
import os
import re
import sqlite3
import subprocess
import sys
import time
import unittest
import uuid
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
import test_restore  # noqa: E402

ALICE = test_restore.ALICE
DRIVE_ONLY = test_restore.DRIVE_ONLY
GMAIL_ONLY = dict(DRIVE_ONLY, drive_enable="0", gmail_enable="1")
EDITOR = "application/vnd.google-apps.document"


def damage(path, how):
    """Damages the stored copy at path; returns what undoes it."""
    with open(path, "rb") as f:
        data = f.read()
    if how == "missing":
        os.rename(path, path + ".away")
        return lambda: os.rename(path + ".away", path)
    bad = {"same size": bytes(b ^ 0x20 for b in data),
           "cut short": data[:len(data) // 2],
           "replaced": b"tidied up by hand\n"}[how]
    with open(path, "wb") as f:
        f.write(bad)

    def undo():
        with open(path, "wb") as f:
            f.write(data)
    return undo


class DamagedStore(test_restore.RestoreCase):
    """One backup of alice's Drive, the shared drives and the domain's mail, contacts and calendars."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.share = cls.path("share", "Public")
        os.makedirs(cls.share)
        cls.nasctl("share", "add", "Public", cls.share)
        cls.backup("0", "0", "1", "1", "1")

    @classmethod
    def backup(cls, *switches):
        r = subprocess.run([cls().cgi_path, "-backup", str(uuid.uuid4()), cls.task, *switches], env=cls.env(),
                           capture_output=True, timeout=300)
        if r.returncode != 0:
            raise AssertionError("backup failed: %s" % r.stderr.decode())

    # -- the stored copies -------------------------------------------------------------------------

    def catalog(self, folder, key, sql, args=()):
        path = self.gws("backup", folder, self.task, key + ".db")
        with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
            db.row_factory = sqlite3.Row
            return [dict(r) for r in db.execute(sql, args)]

    def drive_items(self):
        """Two of alice's files with content: one Google gives an MD5, one editor file (its export)."""
        rows = self.catalog("drive_db", ALICE, "SELECT * FROM drive_sql_database WHERE drive_localid != '' "
                                               "ORDER BY drive_index")
        plain = [r for r in rows if r["drive_md5Checksum"] and r["drive_size"] > 8]
        editor = [r for r in rows if r["drive_mimeType"] == EDITOR]
        return plain[0], editor[0], plain[1]

    def mails(self):
        return self.catalog("gmail_db", ALICE, "SELECT gmail_id, drive_localid FROM gmail_sql_database ORDER BY id")

    def drive_copy(self, row):
        return self.gws("backup/drive", self.task, ALICE, row["drive_localid"])

    def mail_copy(self, localid):
        return self.gws("backup/gmail", self.task, ALICE, localid)

    def fails(self, since):
        return [r["sql_name"] for r in self.log_rows() if r["ID"] > since and r["sql_status"] == "FAIL"]

    def last_row(self):
        return max([r["ID"] for r in self.log_rows()], default=0)

    # -- the hand-outs -----------------------------------------------------------------------------

    def download(self, **params):
        """{name: bytes} a download to the browser sent (nothing for a JSON reply)."""
        _, header, body = self.run_cgi(dict({"task_id": self.task, "browser": "curl"}, **params), sid=self.sid)
        if "application/json" in header.lower():
            return {}
        if body.startswith(b"PK"):
            with zipfile.ZipFile(io.BytesIO(body)) as z:
                return {os.path.basename(i.filename): z.read(i) for i in z.infolist() if not i.is_dir()}
        return {header.split('filename="', 1)[1].split('"', 1)[0] if 'filename="' in header else "?": body}

    def export(self, **params):
        """(history status, {name: bytes} written) of an export to the share."""
        self.clock += 2
        before = set(os.listdir(self.gws("conf/mission/history_mission")))
        reply = self.request(dict({"task_id": self.task, "nas_path": "/Public"}, **params),
                             extra_env={"QLM_FIXED_TIME": str(self.clock)})
        self.assertTrue(reply["success"], reply)
        end = time.monotonic() + 120
        while time.monotonic() < end:
            new = set(os.listdir(self.gws("conf/mission/history_mission"))) - before
            running = os.path.exists(self.gws("conf/mission/progress_mission", reply["mission_id"]))
            if new and not running:
                break
            time.sleep(0.05)
        [name] = new
        with open(self.gws("conf/mission/history_mission", name)) as f:
            status = json.load(f)["backup_status"]
        out = {}
        for folder, _, files in os.walk(reply["path"]):
            for n in files:
                with open(os.path.join(folder, n), "rb") as f:
                    out[n] = f.read()
        return status, out

    # -- the table ---------------------------------------------------------------------------------

    def test_a_copy_that_is_not_what_was_saved_is_never_handed_out_and_is_fetched_again(self):
        for how in ("same size", "cut short", "replaced", "missing"):
            for kind in ("drive", "editor", "mail"):
                with self.subTest(how=how, kind=kind):
                    self.setUp()
                    plain, editor, good = self.drive_items()
                    mails = self.mails()
                    good_bytes = open(self.drive_copy(good), "rb").read()
                    good_mail = open(self.mail_copy(mails[1]["drive_localid"]), "rb").read()
                    if kind == "mail":
                        gid, localid = mails[0]["gmail_id"], mails[0]["drive_localid"]
                        copy = self.mail_copy(localid)
                        name_in_row = None
                    else:
                        row = plain if kind == "drive" else editor
                        gid, copy = row["drive_id"], self.drive_copy(row)
                        name_in_row = row["drive_name"]
                    original = open(copy, "rb").read()
                    undo = damage(copy, how)
                    damaged = open(copy, "rb").read() if os.path.exists(copy) else None
                    since = self.last_row()
                    sent = []
                    if kind == "mail":
                        picked = "%s,%s" % (localid, mails[1]["drive_localid"])
                        got = self.download(act="export_eml", gmail_localid=picked, domain_user_email=ALICE)
                        sent.append(got)
                        self.assertIn(good_mail, got.values())
                        status, got = self.export(act="export_gmail_to_nas", gmail_localid=picked,
                                                  domain_user_email=ALICE)
                        sent.append(got)
                        self.assertEqual(status, "error")
                        self.assertIn(good_mail, got.values())
                        self.setUp()
                        self.finished(domain_user_email=ALICE, localid_list=picked, **GMAIL_ONLY)
                        self.assertTrue(any(m.startswith("Gmail restore summary.") and "fail=1" in m
                                            for m in self.fails(since)), self.fails(since))
                        restored = [(m["md5"], m["size"]) for m in map(json.loads, self.gwssim(
                                        "dump", "--what", "gmail").decode().splitlines())
                                    if m["user"] == ALICE and "label:" + self.stamp() in m["labels"]]
                        self.assertEqual(len(restored), 1, restored)
                        if damaged is not None:
                            self.assertNotIn(hashlib.md5(damaged).hexdigest(), [m for m, _ in restored])
                        fails = self.fails(since)
                        named = [m for m in fails if localid in m or "Gmail file" in m]
                    else:
                        picked = "%d,%d" % (row["drive_index"], good["drive_index"])
                        got = self.download(act="export_drive", index=picked, domain_user_email=ALICE)
                        sent.append(got)
                        self.assertEqual(list(got.values()), [good_bytes])
                        status, got = self.export(act="export_drive_to_nas", index=picked, domain_user_email=ALICE)
                        sent.append(got)
                        self.assertEqual((status, list(got.values())), ("error", [good_bytes]))
                        self.setUp()
                        self.finished(domain_user_email=ALICE, localid_list=picked, **DRIVE_ONLY)
                        restored = self.restored(ALICE)
                        self.assertIn((good["drive_name"],), restored)
                        self.assertNotIn((row["drive_name"],), restored)
                        fails = self.fails(since)
                        named = [m for m in fails if name_in_row in m]
                    # Each hand-out's row names the item and says why, once: a refused copy is not
                    # tried again by the restore; nothing damaged left the NAS.
                    self.assertEqual(len(named), 3, fails)
                    self.assertTrue(all(("stored copy" in m or "backed-up copy is missing" in m or "backed-up content" in m) for m in named), named)
                    if damaged is not None:
                        for got in sent:
                            self.assertNotIn(damaged, got.values())
                    # The next backup fetches the copy again, without being told.
                    self.backup("1", "0", "0", "1", "0")
                    if kind == "mail":
                        [now] = [m["drive_localid"] for m in self.mails() if m["gmail_id"] == gid]
                        copy = self.mail_copy(now)
                    else:
                        [now] = self.catalog("drive_db", ALICE, "SELECT * FROM drive_sql_database WHERE drive_id = ?",
                                             (gid,))
                        copy = self.drive_copy(now)
                    self.assertEqual(open(copy, "rb").read(), original, "%s %s copy not fetched again" % (how, kind))
                    del undo  # the backup mended it

    def test_a_shared_drive_file_whose_copy_is_gone_fails_its_export_and_the_rest_arrives(self):
        catalogs = self.gws("backup/shared_drive_db", self.task)
        for team in sorted(n[:-3] for n in os.listdir(catalogs) if n.endswith(".db")):
            files = [r for r in self.catalog("shared_drive_db", team, "SELECT * FROM shared_drive_sql_database "
                                                                      "WHERE drive_localid != ''")
                     if os.path.isfile(self.gws("backup/shared_drive", self.task, team, r["drive_localid"]))]
            if len(files) >= 2:
                break
        gone, kept = files[0], files[1]
        copy = self.gws("backup/shared_drive", self.task, team, gone["drive_localid"])
        since = self.last_row()
        undo = damage(copy, "missing")
        try:
            status, got = self.export(act="export_shared_drive_to_nas", shared_drive_id=team,
                                      index="%d,%d" % (gone["drive_index"], kept["drive_index"]))
        finally:
            undo()
        self.assertEqual(status, "error")
        with open(self.gws("backup/shared_drive", self.task, team, kept["drive_localid"]), "rb") as f:
            self.assertEqual(list(got.values()), [f.read()])
        [row] = self.fails(since)
        self.assertRegex(row, r'^Failed to export Shared Drive file "%s" of account .* to NAS path: /Public\. '
                              r'The stored copy is missing\.$' % re.escape(gone["drive_name"]))

    def test_a_catalog_that_cannot_be_read_whole_answers_an_error(self):
        """Browsing, searching, downloading and exporting every kind of catalog damaged three ways."""
        picked = ",".join(m["drive_localid"] for m in self.mails()[:2])
        requests = {
            "drive": [dict(act="drive_advanced_search", domain_user_email=ALICE, name_key_word="a"),
                      dict(act="list_drive_local_backup", domain_user_email=ALICE, index="0", start="0",
                           limit="500"),
                      dict(act="export_drive", browser="curl", index="ALL", domain_user_email=ALICE),
                      dict(act="export_drive_to_nas", nas_path="/Public", index="ALL", domain_user_email=ALICE)],
            "gmail": [dict(act="gmail_advanced_search", domain_user_email=ALICE, subject_key_word="e"),
                      dict(act="list_gmail_local_backup", domain_user_email=ALICE, gmail_name="Inbox", start="0",
                           limit="500", key_word="e"),
                      dict(act="gmail_list", domain_user_email=ALICE),
                      dict(act="gmail_single_info", domain_user_email=ALICE, gmail_localid=picked.split(",")[0]),
                      # Mails whose copies cannot be checked are never handed out.
                      dict(act="export_eml", browser="curl", domain_user_email=ALICE, gmail_localid="ALL"),
                      dict(act="export_eml", browser="curl", domain_user_email=ALICE, gmail_localid=picked),
                      dict(act="export_gmail_to_nas", nas_path="/Public", domain_user_email=ALICE,
                           gmail_localid="ALL"),
                      dict(act="export_gmail_to_nas", nas_path="/Public", domain_user_email=ALICE,
                           gmail_localid=picked)],
            "contact": [dict(act="list_contact_local_backup", domain_user_email=ALICE, contact_name="ALL",
                             start="0", limit="500"),
                        dict(act="export_contact", browser="curl", domain_user_email=ALICE, contact_name="ALL",
                             localid="ALL")],
            "calendar": [dict(act="list_calendar_local_backup", domain_user_email=ALICE, calendar_name=ALICE,
                              start="0", limit="500"),
                         dict(act="calendar_advanced_search", domain_user_email=ALICE, key_word="e"),
                         dict(act="export_calendar", browser="curl", domain_user_email=ALICE, calendar_name=ALICE,
                              localid="ALL")],
        }
        # The shared drive with the most items: its catalog spans several pages.
        catalogs = self.gws("backup/shared_drive_db", self.task)
        team = max((n[:-3] for n in os.listdir(catalogs) if n.endswith(".db")),
                   key=lambda u: os.path.getsize(os.path.join(catalogs, u + ".db")))
        [top] = self.catalog("shared_drive_db", team, "SELECT drive_index FROM shared_drive_sql_database "
                                                      "WHERE drive_depth = -1")
        requests["shared_drive"] = [
            dict(act="shared_drive_advanced_search", shared_drive_id=team, name_key_word="a"),
            dict(act="list_shared_drive_local_backup", shared_drive_id=team, index=str(top["drive_index"]),
                 start="0", limit="500"),
            dict(act="export_shared_drive", browser="curl", index="ALL", shared_drive_id=team),
            dict(act="export_shared_drive_to_nas", nas_path="/Public", index="ALL", shared_drive_id=team)]
        folders = {"drive": "drive_db", "gmail": "gmail_db", "contact": "contact_db", "calendar": "calendar_db",
                   "shared_drive": "shared_drive_db"}
        for kind, reqs in requests.items():
            path = self.gws("backup", folders[kind], self.task, (team if kind == "shared_drive" else ALICE) + ".db")
            # Everything in the file itself first: a write-ahead log would answer for the pages.
            with sqlite3.connect(path) as db:
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            with open(path, "rb") as f:
                whole = f.read()
            for how in ("zeroed in the middle", "cut", "garbage"):
                if how == "zeroed in the middle":
                    # Whole pages from the second one to the one before last: the first answers, the rest not.
                    end = len(whole) - 4096 if len(whole) >= 12288 else len(whole)
                    bad = whole[:4096] + bytes(end - 4096) + whole[end:]
                elif how == "cut":
                    bad = whole[:len(whole) // 2]
                else:
                    bad = os.urandom(len(whole))
                with open(path, "wb") as f:
                    f.write(bad)
                try:
                    for req in reqs:
                        with self.subTest(kind=kind, how=how, act=req["act"]):
                            _, header, body = self.run_cgi(dict({"task_id": self.task}, **req), sid=self.sid)
                            self.assertIn("application/json", header.lower())
                            reply = self.json_body(body)
                            self.assertFalse(reply["success"], reply)
                            self.assertNotEqual(reply.get("error_code"), 5302, reply)
                finally:
                    with open(path, "wb") as f:
                        f.write(whole)
                    for suffix in ("-wal", "-shm", "-journal"):
                        if os.path.exists(path + suffix):
                            os.unlink(path + suffix)


if __name__ == "__main__":
    unittest.main()
