"""Tools that never answer, under a short tools' time-out (QLM_TOOL_TIMEOUT): each message count,
each listing of an account, one download and one message export hang for one account of a backup.
Every hung tool is ended at the time-out, the account it served has its FAIL row, the run goes on
with the other accounts and is filed "finish", and no tool of the run is left behind."""

import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import qlmtest  # noqa: E402
import test_backup  # noqa: E402
import test_tasks  # noqa: E402

ALICE = "alice@example.test"
BOB = "bob@example.test"
TEAM_DRIVE = test_tasks.TEAM_DRIVE
TIMEOUT = 2


class HangingTools(test_backup.BackupCase):

    run_to_history = test_backup.RunFailures.run_to_history

    @classmethod
    def env(cls, **extra):
        return super().env(QLM_TOOL_TIMEOUT=str(TIMEOUT), **extra)

    def sim_json(self, user, name):
        with open(self.path("var/lib/gwssim/users", user, name)) as f:
            return json.load(f)

    def first_file_of(self, user):
        drive = self.sim_json(user, "drive.json")
        return next(i["id"] for i in drive["items"] if i.get("has_blob"))

    def first_message_of(self, user):
        return self.sim_json(user, "mail.json")["messages"][0]["id"]

    def tools_left(self):
        """Stand-in tools of this root that still run."""
        bin_dir = os.path.realpath(self.path(qlmtest.APP, "bin"))
        out = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if os.path.dirname(exe) == bin_dir:
                out.append(int(entry))
        return out

    def cases(self):
        mailbox = "--impersonate-user " + ALICE
        # name, backup switches, fault rules (tool, match, extra), what the FAIL row names, and a call
        # that shows the run went on to another account after the hang.
        return [
            ("Gmail message count", {"gmail_enable": "1"},
             [("gam", "user %s print messages includespamtrash countsonly" % ALICE, [])], ALICE,
             ("lettrix", "--impersonate-user " + BOB)),
            ("Gmail message list", {"gmail_enable": "1"}, [("lettrix", mailbox, ["--times", "1"])], ALICE,
             ("lettrix", "--impersonate-user " + BOB)),
            ("Gmail label list", {"gmail_enable": "1"}, [("lettrix", mailbox + " --output", ["--skip", "1"])], ALICE,
             ("lettrix", "--impersonate-user " + BOB)),
            ("Drive file list", {"drive_enable": "1"}, [("gam", "user %s print filelist" % ALICE, [])], ALICE,
             ("gam", "user %s print file" % BOB)),
            ("Drive file tree", {"drive_enable": "1"}, [("gam", "user %s print filetree" % ALICE, [])], ALICE,
             ("gam", "user %s print file" % BOB)),
            ("shared drive file list", {"shared_drive_enable": "1"},
             [("gam", "print filelist select " + TEAM_DRIVE, [])], None, None),
            ("Calendar events", {"calendar_enable": "1"}, [("gam", "calendars %s print events" % ALICE, [])], ALICE,
             ("gam", "calendars %s print events" % BOB)),
            ("contacts", {"contact_enable": "1"}, [("gam", "user %s print contacts" % ALICE, [])], ALICE,
             ("gam", "user %s print contacts" % BOB)),
            ("contact groups", {"contact_enable": "1"}, [("gam", "user %s print contactgroup" % ALICE, [])], ALICE,
             ("gam", "user %s print contactgroup" % BOB)),
            ("Drive download", {"drive_enable": "1"},
             [("gam", "get drivefile id %s " % self.first_file_of(ALICE), [])], self.first_file_of(ALICE),
             ("gam", "user %s get drivefile" % BOB)),
            ("Gmail message export", {"gmail_enable": "1"},
             [("gam", "export messages ids %s " % self.first_message_of(ALICE), [])], ALICE,
             ("gam", "user %s export messages" % BOB)),
        ]

    def test_each_hung_tool_ends_at_the_time_out_with_its_fail_row_and_the_run_goes_on(self):
        for name, switches, rules, account, later in self.cases():
            with self.subTest(name):
                self.clear_faults()
                shutil.rmtree(self.gws("conf/mission"), ignore_errors=True)
                shutil.rmtree(self.gws("backup"), ignore_errors=True)  # a first run each time
                self.calls(clear=True)
                for tool, match, extra in rules:
                    self.fault(tool, match, "hang", *extra)
                record, rows = self.run_to_history(**switches)
                self.assertEqual(record["backup_status"], "finish", [r["sql_name"] for r in rows])
                fails = [r["sql_name"] for r in rows if r["sql_status"] == "FAIL"]
                who = account or "Team Drive"
                self.assertTrue([f for f in fails if who in f], (who, [r["sql_name"] for r in rows]))
                self.assertEqual(rows[-1]["sql_name"], "Completed backup for all accounts in domain %s." %
                                 test_backup.ADMIN)
                if later:
                    tool, text = later
                    self.assertTrue([c for c in self.calls(tool) if text in " ".join(c["argv"])],
                                    "the run never went on to %s" % text)
                end = time.monotonic() + 30
                while time.monotonic() < end and self.tools_left():
                    time.sleep(0.05)
                self.assertEqual(self.tools_left(), [])

    def test_a_hung_count_skips_that_mailbox_alone_ordered_as_if_uncounted(self):
        self.fault("gam", "user %s print messages includespamtrash countsonly" % ALICE, "hang")
        record, rows = self.run_to_history(gmail_enable="1")
        self.assertEqual(record["backup_status"], "finish")
        names = [r["sql_name"] for r in rows]
        self.assertIn("Skipped Gmail backup for user account %s: counting its messages did not end within %d "
                      "seconds." % (ALICE, TIMEOUT), names)
        summaries = [n for n in names if n.startswith("Gmail backup summary.")]
        self.assertFalse([n for n in summaries if ALICE in n])
        self.assertTrue([n for n in summaries if BOB in n])
        # Every other mailbox was listed, and none twice.
        listed = [c["argv"][c["argv"].index("--impersonate-user") + 1] for c in self.calls("lettrix")
                  if "--query" not in c["argv"]]
        self.assertNotIn(ALICE, listed)
        self.assertEqual(len(listed), len(set(listed)))


if __name__ == "__main__":
    unittest.main()
