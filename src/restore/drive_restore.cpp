// The Drive restore: backed-up My Drive trees rebuilt below a dated restore folder of the
// receiving account's My Drive.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/cmdrun.h"
#include "common/csvreader.h"
#include "common/filehelpers.h"
#include "common/guards.h"
#include "common/paths.h"
#include "common/shellquote.h"
#include "common/toolcmd.h"
#include "dbcontrol/drive_db.h"
#include "mission/mission_record.h"
#include "mission/worker.h"
#include "orvenna_task.h"
#include "plat_lock.h"
#include "plat_proc.h"
#include "plat_string.h"
#include "dbcontrol/copy_digest.h"
#include "restore/restore_cmd.h"
#include "restore/restore_service.h"
#include "restore/tree_restore.h"

namespace qlm {
namespace {

// State shared by every account of one Drive restore call; pState points at the journal owned by
// Restore_Drive, which outlives every Restore_Account call.
struct DriveRun {
    RestoreLog log;
    // strStamp is the restore folder's name, read once per call from the mission record through
    // Restore_Stamp.
    std::string strTaskID, strStamp;
    RestoreState* pState = nullptr;
    int nMode = 1;
};

// The My Drive root of an account, from its file-tree listing: the first row of depth -1. GAM ends
// the tree with a second one, "Orphans" (no folder at all), when the account owns files whose
// folder it cannot see. "" after the failure row when the listing fails or has no such row; a
// listing that lost its connection sets the flag, so that the retry wrapper tries again later.
std::string Target_Root_Id(const DriveRun& run, const std::string& source, const std::string& account) {
    // The guards hold the listing and error file paths for this call only.
    UnlinkGuard out = Guard_File(Worker_Listing_Path());
    UnlinkGuard err = Guard_File(Worker_Err_Path());
    const std::string line = ShellQuote(Tool_Path("gam")) + " user " + ShellQuote(account) +
                             " print filetree fields id,mimetype,parents noindent excludetrashed >" +
                             ShellQuote(*out) + " 2>" + ShellQuote(*err);
    int status = -1;
    // When Prepare_Tool_Output fails, GAM is not run; ret stays -161 and status stays -1.
    int ret = Prepare_Tool_Output(*out) == 0 ? Execute_Tool_Line(status, "%s", line.c_str()) : -161;
    csvx::Document doc;
    std::string root;
    // The root is taken only when GAM exited 0 and the CSV loads with both id and depth columns.
    // Rows are scanned in order and the first depth -1 wins, which passes over a later Orphans
    // row.
    if (ret == 0 && status == 0 && doc.Load(*out, 1, csvx::Backslash::Escape) == 0 && doc.HasColumn("id") && doc.HasColumn("depth")) {
        std::vector<std::string> ids = doc.GetColumn("id"), depths = doc.GetColumn("depth");
        for (size_t i = 0; i < ids.size() && root.empty(); ++i)
            if (depths[i] == "-1") root = ids[i];
    }
    // The error file is read only when GAM ran but exited nonzero, to tell a lost connection from
    // other failures.
    if (root.empty() && ret == 0 && status != 0) {
        std::ifstream in(*err, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (Classify_Restore_Failure(status, text).kind == RestoreFailure::ConnectionLost)
            g_bGwsRestoreConnAbort = true;
    }
    // Every empty result writes the failure row, a lost connection included, so the caller only
    // has to test for "".
    if (root.empty())
        Restore_Row(run.log, "FAIL", "info", source,
                    Restore_Format("Failed to get Drive file tree list during restore. source_user=%s cmd=%s ret=%d "
                                   "sys_ret=%d task_id=%s",
                                   source.c_str(), line.c_str(), ret, status, run.strTaskID.c_str()));
    return root;
}

// One source account into one receiving account: 0 done, 1 passed over (nothing of it backed up),
// kRcAccountRefused (Google refuses the receiving account, noted in the id map), else the failure.
// The key prefix keeps two accounts' items apart in the id map of a whole-domain restore, where one
// Google id can stand in both trees.
int Restore_Account(const DriveRun& run, const std::string& source, const std::string& account, bool bTarget,
                    PT_JSON ptjLocalList) {
    const char* task = run.strTaskID.c_str();
    const std::string prefix = run.nMode == 2 ? source + "/" : "";
    // Listed (or asked for) but never backed up: nothing of it can be restored, now or later.
    if (!Restore_Catalog_Exists("drive_db", run.strTaskID, source)) {
        Restore_Row(run.log, "FAIL", "warn", source,
                    Restore_Format("Skipped Drive restore of an account that has no backup. source_user=%s task_id=%s",
                                   source.c_str(), task));
        return 1;
    }
    if (Restore_State_Account_Refused(*run.pState, account)) return kRcAccountRefused;  // its row was written once
    RAIIful_Json rows(Json_List_Init());
    if (int rc = Drive_Get_DB_Data(rows.get(), source.c_str(), task)) {
        Restore_Row(run.log, "FAIL", "info", source,
                    Restore_Format(run.nMode == 0
                                       ? "Failed to get Drive backup DB data. user=%s task_id=%s ret=%d"
                                       : "Failed to get Drive backup DB data. source_user=%s task_id=%s ret=%d",
                                   source.c_str(), task, rc));
        return -161;  // a whole-domain restore goes on with the next account
    }
    RestoreTree tree;
    // The rows are released as soon as the tree is built; everything below works from the tree
    // alone.
    Build_Restore_Tree(rows.get(), tree);
    rows.reset();

    TreeRestoreOps ops;
    ops.pState = run.pState;
    ops.strKeyPrefix = prefix;
    Seed_From_Resume(ops, tree);

    // A tree without a root (negative rootPos) keys its restore folder by the prefix alone.
    const RestoreEntry* root = tree.rootPos >= 0 ? &tree.entries[static_cast<size_t>(tree.rootPos)] : nullptr;
    const std::string rootKey = prefix + (root ? root->id : std::string());
    // A restore folder journaled by an earlier attempt is reused; a new one is made only when none
    // is recorded.
    std::string newRoot = Restore_State_Get(*run.pState, rootKey);
    if (newRoot.empty()) {
        const char* stamp = run.strStamp.c_str();
        // "" makes the folder at the top of the account's My Drive. The backed-up root id is never
        // the parent: an account deleted and created again has a new root.
        std::string parent;
        // Only mode 1 with a target account places the folder below the target's My Drive root,
        // looked up now. A failed lookup has already written its row.
        if (run.nMode == 1 && bTarget) {
            parent = Target_Root_Id(run, source, account);
            if (parent.empty()) return -161;
        }
        newRoot = parent.empty() ? Create_Drive_Folder_Without_ParentID(stamp, account.c_str())
                                 : Create_Drive_Folder(account.c_str(), stamp, parent.c_str());
        // The refusal is written once and journaled, so later calls for this account stop at the
        // journal check above. A failing journal write returns its own result instead.
        if (newRoot.empty() && Last_Restore_Failure().kind == RestoreFailure::AccountRefused) {
            Restore_Account_Refused_Row(run.log, "Drive", account, Last_Restore_Failure().reason);
            const int rc = Restore_State_Refuse_Account(*run.pState, account);
            return rc != 0 ? rc : kRcAccountRefused;
        }
        if (newRoot.empty()) {
            std::string text =
                parent.empty() ? Restore_Format("Failed to create Drive restore folder. restore_account=%s "
                                                "folder_name=%s task_id=%s",
                                                account.c_str(), stamp, task)
                               : Restore_Format("Failed to create Drive restore folder. restore_account=%s "
                                                "folder_name=%s root_drive_id=%s task_id=%s",
                                                account.c_str(), stamp, parent.c_str(), task);
            Restore_Row(run.log, "FAIL", "info", source, text);
            return -161;
        }
        // The new folder id is journaled before any child is made, so a repeated attempt finds it
        // at the lookup above; it also counts as one progress step.
        if (int rc = Restore_State_Put(*run.pState, rootKey, newRoot)) return rc;
        Restore_State_Count(*run.pState);
    }
    Set_Restore_Root(tree, newRoot);

    // Mode 0 uploads through Upload_Drive_File_Specify and other modes through Upload_Drive_File;
    // the two take their arguments in different orders.
    const bool bSpecify = run.nMode == 0;
    const char* target = bTarget ? account.c_str() : nullptr;
    // Every callback captures locals of this call by reference, so each is valid only while
    // Restore_Tree_In_Mode below runs.
    ops.createFolder = [&](const std::string& name, const std::string& parent) {
        return Create_Drive_Folder(account.c_str(), name.c_str(), parent.c_str());
    };
    ops.upload = [&](const RestoreEntry& e, const std::string& parent) {
        return bSpecify ? Upload_Drive_File_Specify(task, source.c_str(), target, e.name.c_str(), e.localid.c_str(),
                                                    parent.c_str(), e.mimeType.c_str())
                        : Upload_Drive_File(task, source.c_str(), e.name.c_str(), e.localid.c_str(), parent.c_str(),
                                            target, e.mimeType.c_str());
    };
    ops.storedCopy = [&](const RestoreEntry& e, std::string& path) {
        return Drive_Stored_Copy(task, source, e.localid, path);
    };
    // An account refusal and an item refusal each get their own row texts; an item refusal names
    // both source and receiving account.
    ops.refusedRow = [&](const RestoreEntry& e, const RestoreFailureInfo& f) {
        if (f.kind == RestoreFailure::AccountRefused)
            Restore_Account_Refused_Row(run.log, "Drive", account, f.reason);
        else
            Restore_Item_Refused_Row(run.log, "Drive", source, account, e.name, f.reason);
    };
    ops.missingRow = [&](const RestoreEntry& e, const std::string& path) {
        Restore_Row(run.log, "FAIL", "info", source,
                    Restore_Format("Failed to restore Drive file: its backed-up copy is missing. source_user=%s "
                                   "file_name=%s local_id=%s stored_copy=%s task_id=%s",
                                   source.c_str(), e.name.c_str(), e.localid.c_str(), path.c_str(), task));
    };
    // Returns false when the stored copy passes its check, and true only after a failure row that
    // carries the check's reason at its end.
    ops.copyRefused = [&](const RestoreEntry& e, const std::string& path) {
        std::string reason;
        if (catalog::Check_Stored_Copy({catalog::Kind::Drive, source, task, e.id, e.localid,
                                        path},
                                       reason) == 0)
            return false;
        Restore_Row(run.log, "FAIL", "info", source,
                    Restore_Format("Failed to restore Drive file during restore: its stored copy failed its check. "
                                   "source_user=%s file_name=%s local_id=%s task_id=%s",
                                   source.c_str(), e.name.c_str(), e.localid.c_str(), task) +
                        " " + reason);
        return true;
    };
    // Texts vary by place and mode. In mode 0 a subfolder says "subfolder", and in mode 2 a file
    // omits source_user because source and receiving account are the same user there.
    ops.failRow = [&](const RestoreEntry& e, const std::string& parent, RestorePlace place) {
        const char *a = account.c_str(), *n = e.name.c_str(), *p = parent.c_str(), *l = e.localid.c_str(),
                   *s = source.c_str();
        std::string text;
        switch (place) {
        case RestorePlace::TopFolder:
            text = Restore_Format("Failed to create Drive folder during restore. restore_account=%s folder_name=%s "
                                  "parent_drive_id=%s task_id=%s", a, n, p, task);
            break;
        case RestorePlace::SubFolder:
            text = Restore_Format(bSpecify ? "Failed to create Drive subfolder during restore. restore_account=%s "
                                             "folder_name=%s parent_drive_id=%s task_id=%s"
                                           : "Failed to create Drive folder during restore. restore_account=%s "
                                             "folder_name=%s parent_drive_id=%s task_id=%s",
                                  a, n, p, task);
            break;
        case RestorePlace::File:
            text = run.nMode == 2 ? Restore_Format("Failed to upload Drive file during restore. restore_account=%s "
                                                   "file_name=%s local_id=%s parent_drive_id=%s task_id=%s",
                                                   a, n, l, p, task)
                                  : Restore_Format("Failed to upload Drive file during restore. source_user=%s "
                                                   "restore_account=%s file_name=%s local_id=%s parent_drive_id=%s "
                                                   "task_id=%s",
                                                   s, a, n, l, p, task);
            break;
        // For a root file the parent printed is the restore folder, shown as root_drive_id.
        case RestorePlace::RootFile:
            text = Restore_Format("Failed to upload Drive root file during restore. source_user=%s restore_account=%s "
                                  "file_name=%s local_id=%s root_drive_id=%s task_id=%s", s, a, n, l, p, task);
            break;
        }
        Restore_Row(run.log, "FAIL", "info", source, text);
    };
    ops.skipRow = [&](const RestoreEntry& e) {
        Restore_Row(run.log, "FAIL", "warn", source,
                    Restore_Format("Skipped Drive item without backed-up content during restore. source_user=%s "
                                   "file_name=%s mime_type=%s task_id=%s",
                                   source.c_str(), e.name.c_str(), e.mimeType.c_str(), task));
    };
    ops.orphanRow = [&](const RestoreEntry& e) {
        Restore_Row(run.log, "FAIL", "warn", source,
                    Restore_Format("Restored Drive item whose folder was not backed up into the restore folder. "
                                   "source_user=%s file_name=%s parent_drive_id=%s task_id=%s",
                                   source.c_str(), e.name.c_str(), e.parent.c_str(), task));
    };
    // A refusal inside the tree is journaled here as well, so later rows and calls for the account
    // stop early. A failing journal write replaces kRcAccountRefused with its own result.
    int rc = Restore_Tree_In_Mode(ops, tree, newRoot, run.nMode, ptjLocalList);
    if (rc == kRcAccountRefused)
        if (int w = Restore_State_Refuse_Account(*run.pState, account)) rc = w;
    return rc;
}

}  // namespace
}  // namespace qlm

int Restore_Drive(GWSTask* pTask, const char* pszDomainUserEmail, const char* pszTargetAccount, PT_JSON ptjLocalList,
                  std::string strMissionPath, int nRestoreMode, sqlite3* sqlDatabase) {
    using namespace qlm;
    // Cleared on every call, so only a loss seen during this call can turn the result into
    // kRcConnectionLost.
    g_bGwsRestoreConnAbort = false;
    if (pTask == nullptr) return -161;
    DriveRun run;
    run.strTaskID = pTask->Get_Task_ID();
    run.log = RestoreLog{sqlDatabase, run.strTaskID, pTask->Get_Admin_Email()};
    run.nMode = nRestoreMode;
    const std::string source = pszDomainUserEmail ? pszDomainUserEmail : "";
    const bool bTarget = pszTargetAccount != nullptr && pszTargetAccount[0] != '\0';
    const std::string account = bTarget ? pszTargetAccount : source;

    int taskFd = -1;
    // Both time-outs end the call with -1 after a busy row, before the journal is opened: 15000
    // for the task lock and 30000 for a user lock.
    if (Get_File_Lock(Drive_Task_Lock_Path(run.strTaskID).c_str(), 15000, taskFd) != 0) {
        Restore_Store_Busy_Row(run.log, "Drive", source);
        return -1;
    }
    LockGuard taskLock(&taskFd);
    int userFd = -1;
    // Mode 2 takes each user's lock inside its loop instead, one account at a time.
    if (nRestoreMode != 2 && Get_File_Lock(Drive_User_Lock_Path(run.strTaskID, source).c_str(), 30000, userFd) != 0) {
        Restore_Store_Busy_Row(run.log, "Drive", source);
        return -1;
    }
    LockGuard userLock(&userFd);

    RestoreState state;
    if (int rc = Restore_State_Begin(state, strMissionPath, kKeyDriveCurrent)) return rc;
    run.pState = &state;
    run.strStamp = Restore_Stamp(strMissionPath, kKeyRestoreStampDrive);
    const std::string args = Restore_Format("source_user=%s target_user=%s task_id=%s restore_mode=%d", source.c_str(),
                                            account.c_str(), run.strTaskID.c_str(), nRestoreMode);
    Restore_Row(run.log, "SUCCESS", "info", source, "Start Drive restore process. " + args);

    int rc = 0;
    if (nRestoreMode != 2) {
        rc = Restore_Account(run, source, account, bTarget, ptjLocalList);
        // A source without a backup already has its warn row and counts as success; a refused
        // account becomes -161.
        if (rc == 1) rc = 0;
        if (rc == kRcAccountRefused) rc = -161;
    } else {
        std::vector<std::string> users;
        rc = List_Drive_Backuped_User(run.strTaskID.c_str(), users);
        // A listing failure counts as nothing to restore only when the store itself is missing;
        // otherwise rc stays nonzero and the loop below never runs.
        if (rc != 0 && !Restore_Store_Exists("drive", run.strTaskID)) {
            // The task never backed up Drive: nothing to restore.
            Restore_Nothing_Backed_Up_Row(run.log, "Drive", run.log.strDomain);
            rc = 0;
        }
        bool bFailed = false;
        // The loop stops only once rc turns nonzero, which happens only on a lost connection:
        // kRcConnectionLost or the global flag set.
        for (size_t i = 0; rc == 0 && i < users.size(); ++i) {
            const std::string& user = users[i];
            int fd = -1;
            // A user whose lock is busy is skipped with a warn row and does not fail the run.
            if (Get_File_Lock(Drive_User_Lock_Path(run.strTaskID, user).c_str(), 30000, fd) != 0) {
                Restore_Row(run.log, "FAIL", "warn", user,
                            Restore_Format("Skipped Drive restore of an account whose backup is in use. "
                                           "source_user=%s task_id=%s",
                                           user.c_str(), run.strTaskID.c_str()));
                continue;
            }
            LockGuard lock(&fd);
            // Each user is restored into itself, with no selection, so the mode 2 key prefix keeps
            // the users' journal entries apart.
            int one = Restore_Account(run, user, user, false, nullptr);
            if (one == 1) continue;
            // Passed-over accounts and ordinary failures let the loop go on; failures make the
            // final result -161.
            if (one != 0 && one != kRcConnectionLost && !g_bGwsRestoreConnAbort) {
                bFailed = true;  // this account's failures have their rows; the others go on
                continue;
            }
            rc = one;
        }
        if (rc == 0 && bFailed) rc = -161;
    }
    if (rc != 0 && g_bGwsRestoreConnAbort) rc = kRcConnectionLost;  // the wrapper tries again later
    // Flushed on success and on failure alike, while the task and user locks are still held.
    Restore_State_Flush(state);
    // A failed run writes no finish row.
    if (rc != 0) return rc;
    Restore_Row(run.log, "SUCCESS", "info", source, "Finished Drive restore process. " + args);
    return 0;
}
