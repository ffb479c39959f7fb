"""Listings that are whole as CSV or JSON but short: every listing a backup reads, cut at a row
boundary to 90, 55, 10 and 0 % of its rows with exit status 0, once or on every call, on a run
after a clean one. Nothing the clean run stored may be lost, and an account whose listing stayed
short through the run has a FAIL row naming it. A control deletes items in Google for real (most
of an account's files, messages, events and contacts, and a whole mailbox): the next run prunes
them, and an unchanged run asks Google about no item at all."""

import collections
import concurrent.futures
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_listing_faults as lf  # noqa: E402

ALICE, BOB, TEAM_NAME, TEAM_DRIVE = lf.ALICE, "bob@example.test", lf.TEAM_NAME, lf.TEAM_DRIVE
PERCENTS = (90, 55, 10, 0)
MODES = ("once", "every call")
PARALLEL = min(4, os.cpu_count() or 1)
# The demo domain's shared drive without a member the administrator can see: skipped, with its row.
HIDDEN = "Shared drive Hidden Drive was skipped"
LOOKUPS = ("show fileinfo", "show messages", "info events", "info contacts", "info contactgroups")


class Short(collections.namedtuple("Short", "name services target rules passes may_error needs_row whole_at",
                                    defaults=((),))):
    """A listing to cut, as lf.Listing; needs_row: a listing that stays short must leave a FAIL row
    naming its target (a count cut to its header is no short listing: the mailbox is then checked
    by the confirmations alone); whole_at: the shares at which the cut takes only rows the backup
    leaves out, so nothing it reads is short."""


def gam(*texts):
    return [("gam", list(texts))]


SHORT = [
    Short("Drive file list", ("drive",), ALICE, gam("user %s print filelist fields" % ALICE), [], False, True),
    Short("Drive file tree", ("drive",), ALICE, gam("user %s print filetree fields" % ALICE), [], False, True),
    Short("shared drive file list", ("shared_drive",), TEAM_NAME, gam("print filelist select " + TEAM_DRIVE), [],
          False, True),
    Short("shared drive file tree", ("shared_drive",), TEAM_NAME, gam("print filetree select " + TEAM_DRIVE), [],
          False, True),
    Short("shared drive ACL (administrator)", ("shared_drive",), TEAM_NAME,
          gam("show drivefileacls %s adminaccess formatjson" % TEAM_DRIVE), [], False, False),
    Short("Gmail message list", ("gmail",), ALICE, [("lettrix", [lf.MAILBOX])], [("lettrix", [lf.MAILBOX, "--query"])],
          False, True),
    Short("Gmail message count", ("gmail",), ALICE, gam("user %s print messages includespamtrash countsonly" % ALICE),
          [], False, False),
    # Both cut: the count to its header (no count to check the listing against) and the listing.
    Short("Gmail message list without a count", ("gmail",), ALICE,
          [("lettrix", [lf.MAILBOX]), ("gam", ["user %s print messages includespamtrash countsonly" % ALICE])],
          [("lettrix", [lf.MAILBOX, "--query"])], False, True),
    Short("Calendar events", ("calendar",), ALICE, gam("calendars %s print events" % ALICE), [], False, True),
    # Alice's listing ends with her one "other contact", which the backup leaves out.
    Short("contacts", ("contact",), ALICE, gam("user %s print contacts allfields" % ALICE), [], False, True, (90,)),
    Short("contact groups", ("contact",), ALICE, gam("user %s print contactgroup" % ALICE), [], False, True),
    Short("user listing", lf.USER_SERVICES, None, [("scoutix", ["-info"])], [], True, True),
    Short("shared-drive listing", ("shared_drive",), None, [("scoutix", ["-shared"])], [], True, True),
]


def lookups(site):
    return [c for c in site.fired_calls(-1) if c.get("tool") == "gam" and any(k in " ".join(c["argv"]) for k in LOOKUPS)]


def sim_file(site, *parts):
    return site.path("var/lib/gwssim", *parts)


def edit_json(path, fn):
    with open(path) as f:
        data = json.load(f)
    fn(data)
    with open(path, "w") as f:
        json.dump(data, f)


def most(items, keep=lambda i: False):
    """All but every fourth item (and those keep() holds): most of a list goes."""
    return [it for n, it in enumerate(items) if n % 4 == 0 or keep(it)]


class ShortListings(lf.ListingFaults):
    """The roots of lf.ListingFaults: a clean backup of every service, copied for each case."""

    def short_case(self, listing, percent, mode):
        site = lf.Site(lf.copy_root(self.clean.root), self.task, self.domain)
        try:
            for tool, matches in listing.passes:
                site.add_rule(tool, matches, "delay", "--ms", "0")
            for tool, matches in listing.rules:
                site.add_rule(tool, matches, "cut", "--percent", str(percent),
                              *(("--times", "1") if mode == "once" else ()))
            record, rows = site.backup(listing.services)
            state, faults = site.stores()
            wrong = lf.judge(listing, self.domain, record, rows, state, faults, self.earlier)
            if not site.fired_calls(len(listing.passes)):
                wrong.append("the fault never fired")
            fails = [r["sql_name"] for r in rows if r["sql_status"] == "FAIL" and " to count " not in r["sql_name"]]
            if mode == "every call" and listing.needs_row and percent not in listing.whole_at:
                if listing.target is not None and not any(lf.names(f, listing.target) for f in fails):
                    wrong.append("no FAIL row names %s, whose listing was short" % listing.target)
                if listing.target is None and not fails:
                    wrong.append("no FAIL row, though the domain's listing was short")
            return lf.run_summary(wrong, record, rows) if wrong else ""
        finally:
            lf.drop_root(site.root)

    def test_a_short_listing_loses_nothing_and_says_so(self):
        cases = [(listing, percent, mode) for listing in SHORT for percent in PERCENTS for mode in MODES]
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            futures = [pool.submit(self.short_case, *case) for case in cases]
        for (listing, percent, mode), future in zip(cases, futures):
            with self.subTest(listing=listing.name, percent=percent, mode=mode):
                wrong = future.result()
                if wrong:
                    self.fail(wrong)

    def test_an_unchanged_run_asks_about_nothing(self):
        site = lf.Site(lf.copy_root(self.clean.root), self.task, self.domain)
        try:
            record, rows = site.backup(lf.SWITCHES)
            self.assertEqual(record.get("backup_status"), "finish")
            self.assertEqual(lookups(site), [])
            fails = [r["sql_name"] for r in rows if r["sql_status"] == "FAIL"]
            self.assertEqual([f for f in fails if not f.startswith(HIDDEN)], [])
            self.assertEqual(len(fails), 1, "the hidden drive's row")
        finally:
            lf.drop_root(site.root)

    def test_real_deletions_in_google_are_pruned(self):
        site = lf.Site(lf.copy_root(self.clean.root), self.task, self.domain)
        try:
            self.delete_most_of_alice(site)
            edit_json(sim_file(site, "users", BOB, "mail.json"), lambda d: d.__setitem__("messages", []))
            now = lf.Domain(site)
            record, rows = site.backup(lf.SWITCHES)
            self.assertEqual(record.get("backup_status"), "finish")
            state, faults = site.stores()
            self.assertEqual(faults, [])
            for key in (("drive", ALICE), ("gmail", ALICE), ("gmail", BOB), ("calendar", ALICE),
                        ("contact", ALICE)):
                with self.subTest(kind=key[0], account=key[1]):
                    held = set(state.get(key, lf.NOTHING).rows)
                    before = self.domain.items[key]
                    self.assertLess(len(now.items[key]), len(before), "the control deletes something")
                    # What Google still has stays; what it deleted is gone from the catalog and the store.
                    self.assertEqual(held & before, now.items[key] & before)
                    if key[0] in ("drive", "gmail"):
                        self.assertLessEqual(len(state[key].files), len(now.items[key]))
            self.assertEqual(dict(state).get(("gmail", BOB), lf.NOTHING).rows, {})
            self.assertFalse([r["sql_name"] for r in rows if r["sql_status"] == "FAIL" and not r["sql_name"].startswith(HIDDEN)])
            # One lookup per account and kind.
            kinds = collections.Counter(next(k for k in LOOKUPS if k in " ".join(c["argv"])) for c in lookups(site))
            self.assertEqual(kinds, {"show fileinfo": 1, "show messages": 2, "info events": 1, "info contacts": 1})
        finally:
            lf.drop_root(site.root)

    def lookup_case(self, action, extra):
        site = lf.Site(lf.copy_root(self.clean.root), self.task, self.domain)
        try:
            self.delete_most_of_alice(site)
            for kind in LOOKUPS:
                site.add_rule("gam", [ALICE, kind], action, *extra)
            record, rows = site.backup(lf.SWITCHES)
            state, faults = site.stores()
            wrong = list(faults)
            if record.get("backup_status") != "finish":
                wrong.append("the history record says %r" % record.get("backup_status"))
            for key in (("drive", ALICE), ("gmail", ALICE), ("calendar", ALICE), ("contact", ALICE)):
                gone = set(self.earlier[key].rows) - set(state.get(key, lf.NOTHING).rows)
                if gone:
                    wrong.append("%s of %s: %d rows removed unconfirmed" % (key[0], ALICE, len(gone)))
            fails = [r["sql_name"] for r in rows if r["sql_status"] == "FAIL" and "could not be confirmed" in r["sql_name"]]
            if len(fails) < 4 or not all(ALICE in f for f in fails):
                wrong.append("no FAIL row for each kind whose lookup failed: %s" % fails)
            return lf.run_summary(wrong, record, rows) if wrong else ""
        finally:
            lf.drop_root(site.root)

    def delete_most_of_alice(self, site):
        folder = "application/vnd.google-apps.folder"
        edit_json(sim_file(site, "users", ALICE, "drive.json"),
                  lambda d: d.__setitem__("items", most(d["items"], lambda i: i["mimeType"] == folder)))
        for name, key in (("mail.json", "messages"), ("calendar.json", "events"), ("contacts.json", "contacts")):
            edit_json(sim_file(site, "users", ALICE, name), lambda d, key=key: d.__setitem__(key, most(d[key])))

    def test_a_lookup_that_fails_or_is_cut_short_confirms_nothing(self):
        cases = [("truncate", ()), ("garbage", ()), ("empty", ()), ("fail", ())]
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            futures = [pool.submit(self.lookup_case, action, extra) for action, extra in cases]
        for (action, _), future in zip(cases, futures):
            with self.subTest(action=action):
                wrong = future.result()
                if wrong:
                    self.fail(wrong)

    def test_an_account_no_longer_in_the_domain_keeps_its_backup_with_one_row(self):
        site = lf.Site(lf.copy_root(self.clean.root), self.task, self.domain)
        try:
            def drop(d):
                d["users"] = [u for u in d["users"] if u["email"] != BOB]
                d["shared_drives"] = [sd for sd in d["shared_drives"] if sd["id"] != TEAM_DRIVE]
            edit_json(sim_file(site, "domain.json"), drop)
            record, rows = site.backup(lf.SWITCHES)
            self.assertEqual(record.get("backup_status"), "finish")
            state, faults = site.stores()
            self.assertEqual(faults, [])
            for key, held in self.earlier.items():
                if key[1] in (BOB, TEAM_NAME):
                    self.assertEqual(state.get(key), held, key)
            warns = [r["sql_name"] for r in rows if r["sql_status"] == "FAIL" and r["sql_type"] == "warn"]
            for text in ("User account %s is no longer in the domain; its backup is kept." % BOB,
                         "Shared drive %s is no longer in the domain; its backup is kept." % TEAM_NAME):
                self.assertEqual(warns.count(text), 1, warns)
        finally:
            lf.drop_root(site.root)

    # The broken-listing cases of the base class run in their own suite.
    test_a_broken_listing_in_a_first_run = None
    test_a_broken_listing_after_a_clean_run_loses_nothing_it_stored = None


if __name__ == "__main__":
    unittest.main()
