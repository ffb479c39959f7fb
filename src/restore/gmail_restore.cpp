/*
 * Restores a task's backed-up Gmail messages by inserting each stored EML copy into a mailbox, and
 * counts how many messages such a restore will cover. Restore_Gmail takes the task's Gmail lock,
 * opens the restore journal (RestoreState) and gets a label stamp, then Restore_Users walks the
 * backed-up accounts, locking each one and calling Restore_User on its catalog rows. Each message
 * key is looked up in the journal before any upload, so a repeated attempt passes over what an
 * earlier attempt inserted or counted failed, and the journal is flushed after each account. One
 * GmailRun carries the log, options, counters and journal pointer through these calls.
 * Count_Gmail_Restore_Total reads the same catalogs under the same task lock to give the worker
 * its total.
 */
#include "restore/gmail_restore.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/filehelpers.h"
#include "common/guards.h"
#include "common/paths.h"
#include "dbcontrol/gmail_db.h"
#include "log/log_db.h"
#include "mission/mission_record.h"
#include "mission/worker.h"
#include "orvenna_task.h"
#include "plat_lock.h"
#include "dbcontrol/copy_digest.h"
#include "restore/account_restore.h"
#include "restore/restore_cmd.h"
#include "restore/restore_service.h"
#include "restore/restore_state.h"
#include "restore/restore_tree.h"

namespace qlm {

// Joins the Gmail store folder, task, user and local id: task "T1", user "a@x" and id "42" give
// "<gmail dir>/T1/a@x/42".
std::string Gmail_Stored_Message_Path(const std::string& strTaskID, const std::string& strUser,
                                      const std::string& strLocalID) {
    return Backup_Service_Dir("gmail") + "/" + strTaskID + "/" + strUser + "/" + strLocalID;
}

bool Gmail_Stored_Message(const std::string& strTaskID, const std::string& strUser, const std::string& strLocalID,
                          std::string& path) {
    // The path is set even when the copy is missing, so the caller can name it in its failure row.
    path = Gmail_Stored_Message_Path(strTaskID, strUser, strLocalID);
    return Stored_Copy_Is_There(path);
}

namespace {

// The Gmail locks a backup of the same task takes: the task's, then each account's.
std::string Gmail_Task_Lock_Path(const std::string& strTaskID) {
    // The task lock file sits beside the task's folder; the account lock below sits inside it,
    // beside the account's folder.
    return Backup_Service_Dir("gmail") + "/" + strTaskID + ".gmail_lck";
}
std::string Gmail_User_Lock_Path(const std::string& strTaskID, const std::string& strUser) {
    return Backup_Service_Dir("gmail") + "/" + strTaskID + "/" + strUser + ".gmail_lck";
}

// State of one Gmail restore, shared by Restore_Users and Restore_User. pSelection is set only in
// mode 0 with a list given. pState points at the journal on Restore_Gmail's stack. nSuccess and
// nFail count messages, while nSkippedUsers counts accounts whose lock was not taken.
struct GmailRun {
    RestoreLog log;
    std::string strTaskID, strSource, strTarget, strLabel;
    int nMode = 1;
    bool bTarget = false;  // a target account was given (not empty)
    const std::set<std::string>* pSelection = nullptr;
    RestoreState* pState = nullptr;
    int nSuccess = 0, nFail = 0, nSkippedUsers = 0;
    bool bAccountFailed = false;  // an account's catalog could not be read
};

// With no target given, target_user shows the source, which is also the mailbox used in mode 1.
std::string Run_Args(const GmailRun& run) {
    return Restore_Format("source_user=%s target_user=%s task_id=%s restore_mode=%d", run.strSource.c_str(),
                          (run.bTarget ? run.strTarget : run.strSource).c_str(), run.strTaskID.c_str(), run.nMode);
}

void Write_Summary_Log(const GmailRun& run, int nResult) {
    // An account passed over is as much a shortfall as a failed message.
    const bool bFailed = nResult != 0 || run.nFail > 0 || run.nSkippedUsers > 0;
    // The row is FAIL whenever the result is nonzero or anything failed or was skipped. For
    // example, result 0 with nFail 0 and nSkippedUsers 1 still writes FAIL.
    Restore_Row(run.log, bFailed ? "FAIL" : "SUCCESS", "info", run.strSource,
                "Gmail restore summary. " + Run_Args(run) +
                    Restore_Format(" success=%d fail=%d skipped_users=%d", run.nSuccess, run.nFail,
                                   run.nSkippedUsers));
}

// One backed-up account's chosen messages. 0, or the result that ends the attempt.
int Restore_User(GmailRun& run, const std::string& user) {
    const char* task = run.strTaskID.c_str();
    if (!Restore_Catalog_Exists("gmail_db", run.strTaskID, user)) {
        // An empty mailbox, or a first backup that failed before its catalog was written: its store
        // folder exists, but nothing of it can be restored. (A catalog that exists and cannot be
        // read still fails the attempt.)
        Restore_Row(run.log, "FAIL", "warn", user,
                    Restore_Format("Skipped Gmail restore of an account that has no catalog. source_user=%s "
                                   "task_id=%s",
                                   user.c_str(), task));
        return 0;
    }
    RAIIful_Json rows(Json_List_Init());
    if (int rc = Gmail_Get_DB_Data(rows.get(), user.c_str(), task)) {
        Restore_Row(run.log, "FAIL", "info", user,
                    Restore_Format("Failed to get Gmail backup DB data. source_user=%s task_id=%s ret=%d", user.c_str(),
                                   task, rc));
        return -161;
    }
    // Mode 2 ignores any target, so each account goes back into its own mailbox; modes 0 and 1 use
    // the target when one was given.
    const std::string& account = run.nMode != 2 && run.bTarget ? run.strTarget : user;
    for (int i = 0, n = Json_List_Size(rows.get()); i < n; ++i) {
        const char* localid = nullptr;
        // Rows with no local id, or an empty one, are passed over without being counted either
        // way.
        if (Json_Dict_Find_Str(Json_List_Child(rows.get(), i), "localid", localid) != 0 || localid[0] == '\0') continue;
        // A message outside the selection is passed over. In mode 0 without a list, pSelection
        // stays null and every row passes.
        if (run.pSelection != nullptr && run.pSelection->count(localid) == 0) continue;
        // Account and local id: one local id may stand in two accounts' backups.
        const std::string key = Account_Row_Key(user, localid);
        // Restore_State_Failed's value is added to nFail, so failures recorded by an earlier
        // attempt still show in this attempt's count.
        if (Restore_State_Has(*run.pState, key)) {  // inserted, or counted failed, by an earlier attempt
            run.nFail += Restore_State_Failed(*run.pState, key);
            continue;
        }
        // Once an account has refused, its remaining messages are counted failed without running
        // the tool.
        if (Restore_State_Account_Refused(*run.pState, account)) {  // its row was written once
            ++run.nFail;
            Restore_State_Count(*run.pState);
            continue;
        }
        std::string source;
        // r starts as a failure, so the missing-copy and failed-check branches fall through to the
        // failure bookkeeping below.
        int r = 1;
        if (!Gmail_Stored_Message(run.strTaskID, user, localid, source)) {
            Restore_Row(run.log, "FAIL", "info", user,
                        Restore_Format("Failed to restore Gmail message: its backed-up copy is missing. "
                                       "source_user=%s local_id=%s stored_copy=%s task_id=%s",
                                       user.c_str(), localid, source.c_str(), task));
        } else if (std::string reason;
                   catalog::Check_Stored_Copy({catalog::Kind::Gmail, user, run.strTaskID, "", localid, source}, reason) !=
                   0) {
            // A stored mail that is not what the backup saved is never uploaded.
            Restore_Row(run.log, "FAIL", "info", user,
                        Restore_Format("Failed to restore Gmail message: its stored copy failed its check. "
                                       "source_user=%s restore_account=%s local_id=%s task_id=%s",
                                       user.c_str(), account.c_str(), localid, task) +
                            " " + reason);
        } else {
            // The call returns 0 when the message was inserted, 1 on failure, and -1 when the
            // connection was lost.
            r = Upload_Gmail_With_Retry(account.c_str(), source, run.strLabel);
            if (r < 0) {
                printf("Connection error during gmail upload. Abort restore.\n");
                // The journal is not written for this key, so a later attempt tries the message
                // again.
                return kRcConnectionLost;
            }
            // This holds the classification of the last command run by the upload.
            const RestoreFailureInfo& f = Last_Restore_Failure();
            if (r > 0 && f.kind == RestoreFailure::AccountRefused) {
                Restore_Account_Refused_Row(run.log, "Gmail", account, f.reason);
                // Only the account is recorded as refused, not this key; a nonzero journal result
                // ends the restore.
                if (int rc = Restore_State_Refuse_Account(*run.pState, account)) return rc;
                ++run.nFail;
                Restore_State_Count(*run.pState);
                // continue skips the bookkeeping below, because the failure is already counted
                // here.
                continue;
            }
            // An item refusal writes its own row and is then recorded failed like any other
            // failure.
            if (r > 0 && f.kind == RestoreFailure::ItemRefused) {
                Restore_Item_Refused_Row(run.log, "Gmail", user, account, localid, f.reason);
            } else if (r > 0) {
                printf("Fail upload gmail cmd after retries. localpath=%s\n", source.c_str());
                Restore_Row(run.log, "FAIL", "info", user,
                            Restore_Format("Failed to restore Gmail message. source_user=%s restore_account=%s "
                                           "local_id=%s task_id=%s",
                                           user.c_str(), account.c_str(), localid, task));
            }
        }
        if (r > 0) {
            // A journal write error ends the whole restore with that error.
            if (int rc = Restore_State_Fail(*run.pState, key)) return rc;
            ++run.nFail;
        } else {
            if (int rc = Restore_State_Put(*run.pState, key, "1")) return rc;
            ++run.nSuccess;
        }
        Restore_State_Count(*run.pState);
    }
    return 0;
}

int Restore_Users(GmailRun& run) {
    std::vector<std::string> users;
    // A task that never backed Gmail up writes the nothing-backed-up row against the source in
    // mode 1, or the domain otherwise, and returns 0.
    if (!Restore_Store_Exists("gmail", run.strTaskID)) {  // the task never backed Gmail up
        Restore_Nothing_Backed_Up_Row(run.log, "Gmail", run.nMode == 1 ? run.strSource : run.log.strDomain);
        return 0;
    }
    if (int rc = List_Gmail_Backuped_User(run.strTaskID.c_str(), users)) {
        Restore_Row(run.log, "FAIL", "info", run.log.strDomain,
                    Restore_Format("Failed to list Gmail backup users. task_id=%s ret=%d", run.strTaskID.c_str(), rc));
        return rc;
    }
    // In mode 1 a source missing from the listing gets its row; the loop then restores nothing and
    // the result is 0.
    if (run.nMode == 1 && std::find(users.begin(), users.end(), run.strSource) == users.end())
        Restore_Nothing_Backed_Up_Row(run.log, "Gmail", run.strSource);
    for (const std::string& user : users) {
        if (run.nMode == 1 && user != run.strSource) continue;
        int fd = -1;
        // An account whose backup holds its lock past the wait is skipped. It does not change the
        // result, only the summary row.
        if (Get_File_Lock(Gmail_User_Lock_Path(run.strTaskID, user).c_str(), 30000, fd) != 0) {
            Restore_Row(run.log, "FAIL", "warn", user,
                        Restore_Format("Skipped Gmail restore of an account whose backup is in use. source_user=%s "
                                       "task_id=%s",
                                       user.c_str(), run.strTaskID.c_str()));
            ++run.nSkippedUsers;
            continue;
        }
        // The guard releases this account's lock at the end of each iteration.
        LockGuard lock(&fd);
        const int rc = Restore_User(run, user);
        // Flushing after each account keeps its journal entries even if a later account ends the
        // run.
        Restore_State_Flush(*run.pState);
        // In mode 1 an unreadable catalog ends the run with -161; in the other modes it is only
        // noted here.
        if (rc == -161 && run.nMode != 1) {  // its catalog cannot be read: the other accounts go on
            run.bAccountFailed = true;
            continue;
        }
        if (rc != 0) return rc;
    }
    // For example, 3 inserted and 1 failed gives -161, while every message inserted gives 0.
    return run.nFail > 0 || run.bAccountFailed ? -161 : 0;
}

}  // namespace

int Count_Gmail_Restore_Total(const RestoreRequest& req, int64_t& total, sqlite3* db) {
    total = 0;
    // In mode 0 the total is the count of list entries, not checked against the catalogs.
    if (req.nMode == 0) {
        total = req.ptjLocalList ? Json_List_Size(req.ptjLocalList) : 0;
        return 0;
    }
    const char* task = req.pTask->Get_Task_ID();
    // A backup of the task writes the catalogs under this lock: wait for it as the restore itself
    // does, or an account whose backup is being written fails the count before the restore waits.
    // Not taken in time, the count goes on and reads what is stored.
    int taskFd = -1;
    // The lock result is ignored, so the guard releases only a lock that was taken.
    Get_File_Lock(Gmail_Task_Lock_Path(task).c_str(), 15000, taskFd);
    LockGuard taskLock(&taskFd);
    std::vector<std::string> users;
    List_Gmail_Backuped_User(task, users);  // a failing listing counts what it listed
    for (const std::string& user : users) {
        if (req.nMode == 1 && user != req.strSource) continue;
        if (!Restore_Catalog_Exists("gmail_db", task, user)) continue;  // nothing to restore: counts 0
        RAIIful_Json rows(Json_List_Init());
        if (int rc = Gmail_Get_DB_Data(rows.get(), user.c_str(), task)) {
            // Mode 1 logs the failure and returns -1, while mode 2 leaves this account out of the
            // total.
            if (req.nMode == 2) continue;  // the restore fails this account with its row, not all
            const std::string text =
                Restore_Format("Failed to get Gmail backup DB data for restore. admin=%s user=%s task_id=%s ret=%d",
                               req.pTask->Get_Admin_Email(), user.c_str(), task, rc);
            Sql_Log_Insert_Data(db, "Orvenna", req.strTaskID.c_str(), req.pTask->Get_Admin_Email(),
                                req.strLoginUser.c_str(), "FAIL", "restore", "info", text.c_str());
            return -1;
        }
        // Every catalog row is counted, including those Restore_User will pass over for lacking a
        // local id.
        total += Json_List_Size(rows.get());
    }
    return 0;
}

}  // namespace qlm

int Restore_Gmail(GWSTask* pTask, const char* pszDomainUserEmail, const char* pszTargetAccount, PT_JSON ptjLocalList,
                  std::string strMissionPath, int nRestoreMode, sqlite3* sqlDatabase) {
    using namespace qlm;
    // The abort flag is cleared so a lost connection from an earlier run does not carry into this
    // one.
    g_bGwsRestoreConnAbort = false;
    if (pTask == nullptr) return -161;
    GmailRun run;
    run.strTaskID = pTask->Get_Task_ID();
    run.log = RestoreLog{sqlDatabase, run.strTaskID, pTask->Get_Admin_Email()};
    run.nMode = nRestoreMode;
    run.strSource = pszDomainUserEmail ? pszDomainUserEmail : "";
    // An empty target text counts as no target.
    run.bTarget = pszTargetAccount != nullptr && pszTargetAccount[0] != '\0';
    run.strTarget = run.bTarget ? pszTargetAccount : "";

    int taskFd = -1;
    // The lock holds for the whole restore; when it cannot be taken, a busy row is written and -1
    // returned.
    if (Get_File_Lock(Gmail_Task_Lock_Path(run.strTaskID).c_str(), 15000, taskFd) != 0) {
        Restore_Store_Busy_Row(run.log, "Gmail", run.strSource);
        return -1;
    }
    LockGuard taskLock(&taskFd);
    // The selection set lives in this frame, which outlives Restore_Users, so pSelection stays
    // valid for the whole run.
    const std::set<std::string> selection = Restore_Selection(ptjLocalList);
    if (nRestoreMode == 0 && ptjLocalList != nullptr) run.pSelection = &selection;
    Restore_Row(run.log, "SUCCESS", "info", run.strSource, "Start Gmail restore process. " + Run_Args(run));

    RestoreState state;
    run.pState = &state;
    // If the journal cannot be opened, no account is touched and its error goes to the summary.
    int rc = Restore_State_Begin(state, strMissionPath, kKeyGmailCurrent);
    if (rc == 0) {
        run.strLabel = Restore_Stamp(strMissionPath, kKeyRestoreStampGmail);
        rc = Restore_Users(run);
    }
    Restore_State_Flush(state);
    // A -161 with nothing counted failed, such as an unreadable catalog in mode 1, writes no
    // Finished row.
    if (rc == 0 || (rc == -161 && (run.nFail > 0 || run.bAccountFailed)))  // went through, with failures
        Restore_Row(run.log, "SUCCESS", "info", run.strSource, "Finished Gmail restore process. " + Run_Args(run));
    Write_Summary_Log(run, rc);
    return rc;
}
