/*
 * Lays out the shared run of the Calendar and Contacts backups and their pre-count. Run_Service
 * takes the service's task lock, lists the selected users, then for each account makes its
 * folders, takes the account lock, checks catalog names, empties the store folder and hands the
 * account to the service's turn callback. Count_Service empties the same store folders without any
 * lock and sums the counts the service's callback gives. Run_Listing, Failed_Listing,
 * Confirm_Snapshot_Removals and Cell are helpers the turn callbacks use. Run_Listing reads a tool
 * listing into a CSV document, and Confirm_Snapshot_Removals decides whether that listing may
 * replace the previous snapshot.
 */
#include "backup/snapshot_service.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "backup/backup_account.h"
#include "mission/worker.h"
#include "common/guards.h"
#include "common/listing_check.h"
#include "common/nolinks.h"
#include "common/paths.h"
#include "common/reqcheck.h"
#include "common/toolcmd.h"
#include "orvenna_task.h"
#include "plat_file.h"
#include "plat_lock.h"
#include "plat_string.h"

using namespace qlm::drivebk;

namespace qlm::snapshot {

namespace {

// The account's store folder, emptied when it exists, else made: nothing is ever kept in it. A
// link in its place or in its path is left alone (the backup skips the account with its row).
int Empty_Store_Folder(const std::string& folder) {
    // A nonzero code from the link check is returned before anything is removed, so nothing is
    // deleted through a link.
    if (const int rc = qlm::Ensure_Folder_No_Links(folder, true)) return rc;
    return Remove_Folder_Tree(folder.c_str(), 1);
}

// The path is <service dir>/<task>/<account>: for folder "calendar", task "T1" and account "a@b"
// it is Backup_Service_Dir("calendar") + "/T1/a@b". Callers check that task and account are single
// path components first.
std::string Store_Folder(const Service& svc, const std::string& task, const std::string& account) {
    return qlm::Backup_Service_Dir(svc.folder) + "/" + task + "/" + account;
}

}  // namespace

Listing Run_Listing(const std::string& cmdline, const std::string& errPath,
                    std::initializer_list<const char*> headerColumns, csvx::Backslash bs) {
    Listing l;
    // The UnlinkGuard removes the temporary output file when this function returns.
    UnlinkGuard out = New_Temp_File();
    // This starts true, so a run that never reaches the loader is not reported as Unreadable.
    bool bOpened = true;
    const ToolRun r = Run_Checked_Listing(cmdline, *out, errPath, true, [&] {
        std::string problem;
        bOpened = l.doc.LoadListing(*out, 0, bs, headerColumns, problem) != -2;
        return problem;
    });
    l.ret = r.ret;
    l.status = r.status;
    l.problem = r.problem;
    // Lost is checked before Ok, so a connection error wins even when the run otherwise looks
    // good. Any other outcome stays at the default Failed unless the output file could not be
    // opened (LoadListing returned -2).
    if (r.result == RunResult::Lost)
        l.result = ListingResult::Lost;
    else if (r.result == RunResult::Ok)
        l.result = ListingResult::Ok;
    else if (!bOpened)
        l.result = ListingResult::Unreadable;
    return l;
}

Turn Failed_Listing(const Run& run, const Listing& l, const char* what, const std::string& account,
                    const std::string& failRow) {
    // A lost connection writes no row: the whole attempt is retried instead.
    if (l.result == ListingResult::Lost) return Turn::Retry;
    Log_Stored(run.ctx, "FAIL", "info",
               l.problem.empty() ? failRow : qlm::listing::Listing_Problem_Text(what, account, l.problem));
    return Turn::Done;
}

Removal Confirm_Snapshot_Removals(const Run& run, gone::Kind kind, const char* what, const std::string& account,
                                  const std::vector<std::pair<std::string, std::string>>& prev,
                                  const std::set<std::string>& keys) {
    // The set drops empty keys and duplicates, so rows without a key never trigger a lookup.
    // Example: prev keys "a", "b", "", "b" and listing keys {"a"} give held {a, b} and lacked [b],
    // so lacking is 1.
    std::set<std::string> held;
    for (const auto& p : prev)
        if (!p.first.empty()) held.insert(p.first);
    std::vector<std::string> lacked;
    for (const std::string& k : held)
        if (keys.count(k) == 0) lacked.push_back(k);
    const size_t lacking = lacked.size();
    if (lacking == 0) return Removal::Replace;
    if (gone::Confirm_Gone(run.ctx, kind, account, what, account, run.strErrPath, lacked) == RunResult::Lost)
        return Removal::Retry;
    // Replace only when lacked still holds as many keys after Confirm_Gone as before. Otherwise a
    // row is written and the previous snapshot is kept.
    if (lacked.size() == lacking) return Removal::Replace;
    Log_Stored(run.ctx, "FAIL", "info",
               Format("%s of %s: the previous backup is kept whole this run, since the listing lacked items that "
                      "Google did not confirm gone.",
                      what, account.c_str()));
    return Removal::Keep;
}

std::string Cell(const csvx::Document& doc, int column, size_t row) {
    std::string cell;
    // A negative column (one missing from the header) yields "" without reading the document.
    if (column >= 0) doc.GetCell(column, row, cell);
    return cell;
}

int Run_Service(const Service& svc, GWSTask* pTask, const std::string& strMissionPath,
                const char* pszCurrentLoginUser, sqlite3* sqlDatabase, const User_Turn& turn) {
    Run run;
    run.ctx = Make_Log_Ctx(pTask, pszCurrentLoginUser, sqlDatabase);
    run.strTaskID = pTask->Get_Task_ID();
    Log_Progress(run.ctx, Format("Starting %s backup process.", svc.name));
    // The task id goes into paths, so it is checked before any lock or folder is touched. -161 is
    // returned without a row.
    if (!qlm::Is_Single_Path_Component(run.strTaskID)) return -161;
    const std::string serviceDir = qlm::Backup_Service_Dir(svc.folder);
    int taskFd = -1;
    std::string row;
    // A task lock held by another run gives a warn row and -1. Any other lock failure gives an
    // info row and -161.
    if (const int rc = qlm::Take_Service_Lock(svc.folder, run.strTaskID, 15000, svc.name, taskFd, row)) {
        Log_Stored(run.ctx, "FAIL", rc == qlm::kAccountLockHeld ? "warn" : "info", row);
        return rc == qlm::kAccountLockHeld ? -1 : -161;
    }
    LockGuard taskLock(&taskFd);
    // The progress record is begun only once the task lock is held.
    Mission_Progress_Begin(run.progress, strMissionPath, svc.currentKey);
    run.strErrPath = qlm::Worker_Err_Path();
    UnlinkGuard err = Guard_File(run.strErrPath);

    std::vector<std::string> users;
    if (const int rc = List_Selected_Users(pTask, run.ctx, run.strErrPath, users)) {
        printf("Fail get domain info cmd. (%d, %d)\n", -1, -1);
        Log_Stored(run.ctx, "FAIL", "info", Format("Failed to get user info during %s backup process.", svc.name));
        // Only a lost connection passes through as its own code, so the caller can retry. Every
        // other failure becomes -1.
        return rc == qlm::kRcConnectionLost ? rc : -1;
    }
    for (const std::string& account : users) {
        const char* acct = account.c_str();
        auto skip = [&](const std::string& why) {
            Log_Stored(run.ctx, "FAIL", "info", qlm::Skipped_Account_Text(svc.name, "user account", account, why));
        };
        if (!qlm::Is_Single_Path_Component(account)) {
            skip("the account name cannot name a folder");
            continue;
        }
        std::string why;
        // The folders first, never through a link: the lock file lies beside the store folder.
        const std::string store = Store_Folder(svc, run.strTaskID, account);
        bool bFolders = qlm::Make_Account_Store(store, why) == 0;
        // The loop stops at the first catalog folder that cannot be made, and why holds that
        // folder's reason.
        for (size_t k = 0; bFolders && k < svc.nCatalogs; ++k)
            bFolders = qlm::Make_Account_Folder(qlm::catalog::Catalog_Folder(svc.catalogs[k], run.strTaskID.c_str()),
                                                "catalog folder", why) == 0;
        if (!bFolders) {
            skip(why);
            continue;
        }
        int userFd = -1;
        const std::string lockPath = serviceDir + "/" + run.strTaskID + "/" + account + "." + svc.folder + "_lck";
        const int rcLock = qlm::Take_Account_Lock(lockPath, 30000, userFd, why);
        // A lock held by a running backup gives a warn row of its own rather than a skip row. The
        // account is passed over for this run.
        if (rcLock == qlm::kAccountLockHeld) {
            Log_Stored(run.ctx, "FAIL", "warn",
                       Format("%s backup is already in progress for user account %s.", svc.name, acct));
            continue;
        }
        if (rcLock != 0) {
            skip(why);
            continue;
        }
        LockGuard userLock(&userFd);
        bool bFit = true;
        // bFit short-circuits, so catalogs after the first that does not fit are not checked.
        for (size_t k = 0; k < svc.nCatalogs; ++k)
            bFit = bFit && qlm::catalog::Catalog_Names_Fit(svc.catalogs[k], acct, run.strTaskID.c_str());
        if (!bFit) {
            skip(qlm::kCatalogNamesTooLong);
            continue;
        }
        // The store folder is emptied under the account lock, right before the turn.
        Remove_Folder_Tree(store.c_str(), 1);  // nothing is ever kept in it
        const Turn t = turn(run, account);
        // Progress is flushed after every account, whatever its turn returned.
        Mission_Progress_Flush(run.progress);
        // FileFailure: the account's files or catalog cannot be written; it has its FAIL row and
        // its previous snapshot, and the next account goes on.
        if (t == Turn::Retry) return qlm::kRcConnectionLost;
    }
    Log_Progress(run.ctx, Format("%s backup process completed.", svc.name));
    return 0;
}

int Count_Service(const Service& svc, GWSTask* pTask, int64_t* llCount, const char* pszCurrentLoginUser,
                  sqlite3* sqlDatabase, const User_Count& count) {
    const LogCtx ctx = Make_Log_Ctx(pTask, pszCurrentLoginUser, sqlDatabase);
    Log_Progress(ctx, Format("Start counting backup %s.", svc.countNoun));
    const std::string task = pTask->Get_Task_ID();
    const std::string errPath = qlm::Worker_Err_Path();
    UnlinkGuard err = Guard_File(errPath);
    std::vector<std::string> users;
    // Unlike Run_Service, a lost connection here is not passed through: any user-list failure is
    // -1.
    if (List_Selected_Users(pTask, ctx, errPath, users) != 0) {
        Log_Stored(ctx, "FAIL", "info",
                   Format("Failed to retrieve user information while counting backup %s.", svc.countNoun));
        return -1;
    }
    int64_t sum = 0;
    for (const std::string& account : users) {
        const char* acct = account.c_str();
        // The backup skips such an account with a row of its own.
        if (!qlm::Is_Single_Path_Component(account) || !qlm::Is_Single_Path_Component(task)) continue;
        // The result is ignored: the count goes on even when the folder cannot be emptied.
        Empty_Store_Folder(Store_Folder(svc, task, account));
        Log_Progress(ctx, Format("Start counting %s for %s.", svc.countNoun, acct));
        int64_t n = 0;
        // One account that cannot be counted only lowers the progress total.
        if (!count(account, errPath, n)) {
            Log_Stored(ctx, "FAIL", "warn", Format(svc.countFail, acct));
            continue;
        }
        Log_Progress(ctx, Format("Finished counting %s for %s.", svc.countNoun, acct));
        // Only accounts whose count succeeded add to the sum.
        sum += n;
    }
    // A null llCount is allowed: the counting still runs and only the total is dropped.
    if (llCount != nullptr) *llCount = sum;
    Log_Progress(ctx, Format("Finished counting backup %s.", svc.countNoun));
    return 0;
}

}  // namespace qlm::snapshot
