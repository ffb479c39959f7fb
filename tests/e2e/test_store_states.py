"""The backup's own storage in the states a NAS volume meets: the store read-only (as a volume the
kernel remounted after disk errors), a store or catalog folder full (a small tmpfs over it), each kind
of catalog damaged, and a symbolic link in place of a store or catalog folder; on a first run and on a
run after a clean one. Afterwards nothing backed up before is lost, every account not backed up has a
FAIL row naming it, nothing is written or removed outside the app's folder, no service is attempted
twice for a state that waiting cannot mend, and a clean run once the cause is gone completes every
account."""

import collections
import concurrent.futures
import contextlib
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import qlmtest  # noqa: E402
import test_listing_faults as lf  # noqa: E402

BACKUP = lf.BACKUP
ALICE = lf.ALICE
TEAM_NAME = lf.TEAM_NAME
SWITCHES = lf.SWITCHES
PARALLEL = min(4, os.cpu_count() or 1)
STRANGER = "not-the-apps.txt"


def mounts_permitted():
    """Whether this process may mount (a tmpfs and a read-only bind mount): as root in a namespace
    that allows it. The reason when not."""
    if os.geteuid() != 0:
        return "the tests do not run as root"
    folder = tempfile.mkdtemp(prefix="qlm-mount-")
    try:
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", folder],
                          stderr=subprocess.DEVNULL).returncode != 0:
            return "mounting a tmpfs is not permitted here"
        subprocess.run(["umount", folder], check=True)
        return None
    finally:
        os.rmdir(folder)


MOUNT_PROBLEM = mounts_permitted()


@contextlib.contextmanager
def read_only(folder):
    """folder turned read-only in place, as a volume remounted read-only."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    subprocess.run(["mount", "--bind", folder, folder], check=True)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True)
        yield
    finally:
        subprocess.run(["umount", folder], check=True)


def pages(size):
    return (size + 4095) // 4096


FILLER = ".filler"


@contextlib.contextmanager
def full(folder):
    """folder on a volume of its own that holds what it held and is full: a small tmpfs over it with
    a copy of its content and a file filling the rest. When the block ends the space is freed: what
    the volume holds then (less the filler) becomes the folder's content again."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    used = 0
    for where, _, files in os.walk(folder):
        used += sum(pages(os.lstat(os.path.join(where, n)).st_size) for n in files)
    saved = tempfile.mkdtemp(prefix="qlm-full-")
    try:
        subprocess.run(["cp", "-a", folder + "/.", saved], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % (4096 * (used + 8)), "tmpfs", folder],
                       check=True)
        try:
            subprocess.run(["cp", "-a", saved + "/.", folder], check=True)
            try:
                with open(os.path.join(folder, FILLER), "wb") as f:
                    while True:
                        f.write(b"\0" * 4096)
                        f.flush()
            except OSError:
                pass  # full (the copy may have filled it already)
            yield
        finally:
            if os.path.exists(os.path.join(folder, FILLER)):
                os.unlink(os.path.join(folder, FILLER))
            shutil.rmtree(saved)
            os.mkdir(saved)
            subprocess.run(["cp", "-a", folder + "/.", saved], check=True)
            subprocess.run(["umount", folder], check=True)
        for n in os.listdir(folder):
            p = os.path.join(folder, n)
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)
        subprocess.run(["cp", "-a", saved + "/.", folder], check=True)
    finally:
        shutil.rmtree(saved, ignore_errors=True)


def tree_digest(folder):
    out = {}
    for where, dirs, files in os.walk(folder):
        for n in files + [d for d in dirs if os.path.islink(os.path.join(where, d))]:
            p = os.path.join(where, n)
            rel = os.path.relpath(p, folder)
            if os.path.islink(p):
                out[rel] = "link"
            else:
                with open(p, "rb") as f:
                    out[rel] = hashlib.md5(f.read()).hexdigest()
    return out


@contextlib.contextmanager
def in_place_of(folder, plant):
    """plant() puts something where folder was, the folder itself kept aside; it comes back as it was
    when the block ends."""
    real = folder + ".real-folder"
    if os.path.isdir(folder):
        os.rename(folder, real)
    else:
        os.makedirs(os.path.dirname(folder), mode=0o700, exist_ok=True)
    plant()
    try:
        yield
    finally:
        os.unlink(folder)
        if os.path.isdir(real):
            os.rename(real, folder)


def linked(folder, outside):
    """A symbolic link to the folder outside in place of folder, outside holding a copy of what
    folder held and a file of someone else's."""
    if os.path.isdir(folder):
        shutil.copytree(folder, outside, symlinks=True, dirs_exist_ok=True)

    def plant():
        os.makedirs(outside, exist_ok=True)
        with open(os.path.join(outside, STRANGER), "w") as f:
            f.write("a file of someone else's\n")
        os.symlink(outside, folder)
    return in_place_of(folder, plant)


def file_in_place(folder):
    """A file where folder was (someone tidying by hand)."""
    def plant():
        with open(folder, "w") as f:
            f.write("not a folder\n")
    return in_place_of(folder, plant)


class Case(collections.namedtuple("Case", "name services target state folder may_error runs plant",
                                  defaults=(None,))):
    """A state of the store: state is "ro", "full", "link" or "file" (a context of the folder) or a
    damage of a catalog ("damage"); folder gives the folder (or catalog file) from the site; target is the account
    or shared drive it keeps from its backup (None: every account of the services); runs: "first",
    "later" or both; may_error: the run may be filed "error" (it cannot start, or a whole service
    cannot); plant: the simulated Drive (a folder under the domain's) that gains a file before a
    later run, so that the run has something to store."""


def task_folder(kind):
    return lambda site, task: site.path(BACKUP, kind, task)


def account_folder(kind, account):
    return lambda site, task: site.path(BACKUP, kind, task, account)


def team_store(site, task):
    return site.path(BACKUP, "shared_drive", task, team_uuid(site, task))


def team_uuid(site, task):
    mapping = site.path(BACKUP, "shared_drive_map_db", task, task + "_mapping.db")
    rows = lf.read_rows(mapping, "SELECT shared_drive_uuid FROM shared_drive_mapping_uuid_table "
                                 "WHERE shared_drive_id = '%s'" % lf.TEAM_DRIVE)
    return rows[0][0]


def catalog_file(kind, account):
    return lambda site, task: site.path(BACKUP, kind, task, account + ".db")


BOTH = ("first", "later")
CASES = [
    Case("read-only store", SWITCHES, None, "ro", lambda site, task: site.path(BACKUP), True, BOTH),
    Case("read-only Drive store", ("drive", "calendar"), None, "ro", lambda site, task: site.path(BACKUP, "drive"),
         True, ("later",)),
    Case("read-only Drive store of the task", ("drive",), None, "ro", task_folder("drive"), False, ("later",)),
    Case("read-only Drive catalog folder", ("drive",), None, "ro", task_folder("drive_db"), False, ("later",)),
    Case("read-only Calendar catalog folder", ("calendar",), None, "ro", task_folder("calendar_db"), False,
         ("later",)),
]
PLANTED = "1plantedFileOfTheFullStoreCase00"
CASES += [
    Case("full drive store", ("drive",), None, "full", task_folder("drive"), False, ("first",)),
    Case("full drive store with a new file", ("drive",), ALICE, "full", task_folder("drive"), False, ("later",),
         "users/" + ALICE),
    Case("full shared_drive store", ("shared_drive",), None, "full", task_folder("shared_drive"), False, ("first",)),
    Case("full shared_drive store with a new file", ("shared_drive",), TEAM_NAME, "full", task_folder("shared_drive"),
         False, ("later",), "shared/" + lf.TEAM_DRIVE),
    Case("full gmail store", ("gmail",), None, "full", task_folder("gmail"), False, ("first",)),
]
for kind, services in (("drive_db", ("drive",)), ("shared_drive_db", ("shared_drive",)),
                       ("shared_drive_map_db", ("shared_drive",)), ("gmail_db", ("gmail",)),
                       ("calendar_db", ("calendar",)), ("contact_db", ("contact",)),
                       ("group_contact_db", ("contact",))):
    CASES.append(Case("full %s folder" % kind, services, None, "full", task_folder(kind), False, BOTH))
for kind, services in (("drive_db", ("drive",)), ("gmail_db", ("gmail",)), ("calendar_db", ("calendar",)),
                       ("contact_db", ("contact",)), ("group_contact_db", ("contact",))):
    CASES.append(Case("damaged %s catalog" % kind, services, ALICE, "damage", catalog_file(kind, ALICE), False,
                      ("later",)))
CASES += [
    Case("damaged shared_drive_db catalog", ("shared_drive",), TEAM_NAME, "damage",
         lambda site, task: site.path(BACKUP, "shared_drive_db", task, team_uuid(site, task) + ".db"), False,
         ("later",)),
    Case("damaged shared-drive mapping", ("shared_drive",), None, "damage",
         lambda site, task: site.path(BACKUP, "shared_drive_map_db", task, task + "_mapping.db"), False, ("later",)),
    Case("link for Alice's Drive store", ("drive",), ALICE, "link", account_folder("drive", ALICE), False, BOTH),
    Case("link for Alice's Gmail store", ("gmail",), ALICE, "link", account_folder("gmail", ALICE), False, BOTH),
    Case("link for the task's Drive store", ("drive",), None, "link", task_folder("drive"), False, BOTH),
    Case("link for Team Drive's store", ("shared_drive",), TEAM_NAME, "link", team_store, False, ("later",)),
    Case("link for the task's Calendar store", ("calendar",), None, "link", task_folder("calendar"), False, BOTH),
]
for kind, services in (("drive_db", ("drive",)), ("shared_drive_db", ("shared_drive",)),
                       ("shared_drive_map_db", ("shared_drive",)), ("gmail_db", ("gmail",)),
                       ("calendar_db", ("calendar",)), ("contact_db", ("contact",)),
                       ("group_contact_db", ("contact",))):
    CASES.append(Case("link for the %s folder" % kind, services, None, "link", task_folder(kind),
                      kind == "shared_drive_map_db", BOTH))

for kind, services in (("drive_db", ("drive",)), ("shared_drive_map_db", ("shared_drive",)),
                       ("calendar_db", ("calendar",)), ("gmail", ("gmail",))):
    CASES.append(Case("a file in place of the %s folder" % kind, services, None, "file", task_folder(kind),
                      kind == "shared_drive_map_db", BOTH))


def damage(path, how):
    with open(path, "rb") as f:
        data = f.read()
    if how == "zeroed":
        quarter = len(data) // 4
        data = data[:quarter] + bytes(len(data) // 2) + data[quarter + len(data) // 2:]
    elif how == "cut":
        data = data[:len(data) // 2]
    else:
        data = b"garbage, no database\n" * 200
    with open(path, "wb") as f:
        f.write(data)
    return data


def aside_of(path):
    """The copies "<file>.unreadable-..." kept of a damaged file, and the files kept with them."""
    folder, name = os.path.split(path)
    out = {}
    for n in os.listdir(folder):
        if n.startswith(name + ".unreadable-"):
            out[n] = os.path.join(folder, n)
    return out


@unittest.skipIf(MOUNT_PROBLEM, "store states need mounts: %s" % MOUNT_PROBLEM)
class StoreStates(lf.ListingFaults):
    """As the listing faults: a fresh root and one after a clean backup, each case in a copy."""

    # The listing faults' own cases are not these.
    test_a_broken_listing_in_a_first_run = None
    test_a_broken_listing_after_a_clean_run_loses_nothing_it_stored = None

    def run_store_case(self, template, case, earlier, how="garbage"):
        site = lf.Site(lf.copy_root(template.root), self.task, self.domain)
        outside = tempfile.mkdtemp(prefix="qlm-outside-")
        wrong = []
        try:
            folder = case.folder(site, self.task)
            kept = None
            if case.state == "ro":
                state = read_only(folder)
            elif case.state == "full":
                state = full(folder)
            elif case.state == "link":
                state = linked(folder, outside)
            elif case.state == "file":
                state = file_in_place(folder)
            else:
                kept = damage(folder, how)
                state = contextlib.nullcontext()
            if case.plant:
                qlmtest.plant_drive_items(site.path("var/lib/gwssim", case.plant),
                                          [(PLANTED, "planted.bin", None, os.urandom(64 * 1024))])
            site.gwssim("calls", "--clear")
            with state:
                before_outside = tree_digest(outside)
                record, rows = site.backup(case.services)
                calls = site.fired_calls(-1)
                after_outside = tree_digest(outside)
                # What the NAS holds while the state lasts: a full volume's store as it is.
                state_now, faults = site.stores()
            if after_outside != before_outside:
                wrong.append("the folder outside the app's changed: %s -> %s" % (sorted(before_outside),
                                                                                  sorted(after_outside)))
            # Calendar and Contacts snapshots are rebuilt whole by every run; the others are kept aside.
            if case.state == "damage" and "calendar_db" not in folder and "contact_db" not in folder:
                copies = aside_of(folder)
                def holds(p):
                    with open(p, "rb") as f:
                        return f.read() == kept
                if not any(os.path.isfile(p) and holds(p) for p in copies.values()):
                    wrong.append("the damaged catalog is not kept byte for byte: %s" % sorted(copies))
                elif not any(n in r["sql_name"] for r in rows if r["sql_status"] == "FAIL" for n in copies):
                    wrong.append("no FAIL row names the copy kept aside")
            # A state that waiting cannot mend is never attempted twice.
            texts = [r["sql_name"] for r in rows]
            if any("before retry" in t for t in texts):
                wrong.append("a service was attempted again: %s" % [t for t in texts if "before retry" in t][:2])
            # Only a lock held by a live process is "in progress"; nothing holds one here.
            busy = [t for t in texts if "in progress" in t or "process is running" in t]
            if busy:
                wrong.append("a lock that cannot be made is taken for one held: %s" % busy[:2])
            if case.state == "ro" and case.target is None and folder == site.path(BACKUP):
                if [c for c in calls if c["tool"] in ("gam", "lettrix")]:
                    wrong.append("the run that cannot start still called Google")
                if not any("Read-only file system" in r["sql_name"] for r in rows if r["sql_status"] == "FAIL"):
                    wrong.append("no FAIL row says the store is read-only")
                if record.get("backup_status") != "error":
                    wrong.append("the run that cannot start is filed %r" % record.get("backup_status"))
            if case.state in ("link", "ro", "file"):
                state_now, faults = site.stores()
            if case.plant and not any(case.target in r["sql_name"] for r in rows if r["sql_status"] == "FAIL"):
                wrong.append("the new file could not be stored and no FAIL row names %s" % case.target)
            # A damaged catalog's files are kept aside with it; the account is backed up anew.
            judged_earlier = earlier
            if case.state == "damage" and earlier:
                judged_earlier = {k: (v if not (k[1] == case.target or (case.target == TEAM_NAME and
                                                                        k[0] == "shared_drive"))
                                      else lf.Held(v.rows, {})) for k, v in earlier.items()}
            listing = lf.Listing(case.name, case.services, case.target, [], [], case.may_error)
            wrong += lf.judge(listing, self.domain, record, rows, state_now, faults, judged_earlier)
            # Once the cause is gone, a clean run completes every account.
            record2, rows2 = site.backup(case.services)
            state2, faults2 = site.stores()
            clean = lf.Listing("clean run after " + case.name, case.services, "", [], [], False)
            again = lf.judge(clean, self.domain, record2, rows2, state2, faults2, judged_earlier)
            wrong += ["after the cause is gone: " + w for w in again]
            if case.plant:
                stored = [k for k, held in state2.items() if PLANTED in held.rows]
                if not stored:
                    wrong.append("after the cause is gone the new file is still not backed up")
            kind = {"drive_db": "drive", "shared_drive_db": "shared_drive"}.get(os.path.basename(
                os.path.dirname(os.path.dirname(folder))))
            if case.state == "damage" and case.target is not None and earlier and kind:
                kinds = [k for k in earlier if k[1] == case.target and k[0] == kind]
                digests = set()
                for p in aside_of(folder).values():
                    if os.path.isdir(p + ".files"):
                        digests |= set(tree_digest(p + ".files").values())
                for k in kinds:
                    if not set(earlier[k].files.values()) <= digests:
                        wrong.append("%s of %s: the earlier store files are not kept with the damaged catalog" % k)
            return lf.run_summary(wrong, record, rows) if wrong else ""
        finally:
            shutil.rmtree(outside, ignore_errors=True)
            lf.drop_root(site.root)

    def run_cases(self, template, run, earlier=None):
        cases = [(c, how) for c in CASES if run in c.runs
                 for how in (("garbage", "zeroed", "cut") if c.state == "damage" else ("",))]
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            futures = [pool.submit(self.run_store_case, template, c, earlier, how or "garbage") for c, how in cases]
        for (case, how), future in zip(cases, futures):
            with self.subTest(case=case.name, damage=how):
                wrong = future.result()
                if wrong:
                    self.fail(wrong)

    def test_store_states_in_a_first_run(self):
        self.run_cases(self.fresh, "first")

    def test_store_states_after_a_clean_run_lose_nothing_stored(self):
        self.run_cases(self.clean, "later", self.earlier)


if __name__ == "__main__":
    unittest.main()
