/*
 * Runs one restore mission from start to end and keeps its mission record on disk up to date.
 * Run_Restore_Worker writes a running record with zeroed progress and counters. It then sets up
 * GAM, has Count_Restore_Total size the work and writes the totals into the record. Next it calls
 * the service's restore function through Restore_Service_With_Retry, which zeroes the record's
 * counters before each attempt. Last, the record's final form is written and moved into the
 * history directory. The running record file, its journal and the log database are what all the
 * steps share.
 */
#include "restore/restore_worker.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "appgenerallib/keystore.h"
#include "common/atomicfile.h"
#include "common/clock.h"
#include "common/filehelpers.h"
#include "common/guards.h"
#include "common/paths.h"
#include "dbcontrol/drive_db.h"
#include "dbcontrol/shared_drive_db.h"
#include "log/log_db.h"
#include "mission/mission_record.h"
#include "mission/worker.h"
#include "orvenna_task.h"
#include "plat_file.h"
#include "plat_string.h"
#include "restore/account_restore.h"
#include "restore/gmail_restore.h"
#include "restore/restore_tree.h"

namespace qlm {

// Run_Restore_Worker indexes this table directly by req.nService, so the row order must match the
// service numbers Count_Restore_Total tests: Drive 0, Shared Drive 1, Gmail 2, Calendar 3, Contact
// 4.
const RestoreServiceRow kRestoreServices[kRestoreServiceCount] = {
    {"drive_enable", "Drive", "drive", Restore_Drive, "Drive restore fail.", kKeyDriveTotal, kKeyDriveCurrent},
    {"shared_drive_enable", "Shared Drive", "shared_drive", Restore_Shared_Drive, "Shared drive restore fail.",
     kKeySharedDriveTotal, kKeySharedDriveCurrent},
    {"gmail_enable", "Gmail", "gmail", Restore_Gmail, "Gmail restore fail.", kKeyGmailTotal, kKeyGmailCurrent},
    {"calendar_enable", "Calendar", "calendar", Restore_Calendar, "Calendar restore fail.", kKeyCalendarTotal,
     kKeyCalendarCurrent},
    {"contact_enable", "Contact", "contact", Restore_Contact, "Contact restore fail.", kKeyContactTotal,
     kKeyContactCurrent},
};

namespace {

// Both lists are set to zero when the record is created. The counters go back to 0 before every
// attempt, and the progress keys are set to 100.0 only when the mission ends in success.
const char* const kCounterKeys[] = {kKeyBackupCurrent, kKeyDriveCurrent,   kKeySharedDriveCurrent,
                                    kKeyGmailCurrent,  kKeyContactCurrent, kKeyCalendarCurrent};
const char* const kProgressKeys[] = {kKeyTotalProgress,   kKeyDriveProgress,   kKeySharedDriveProgress,
                                     kKeyGmailProgress,   kKeyContactProgress, kKeyCalendarProgress};

// Adds one "restore" log row. The domain column is the admin email unless pszDomain is given, as
// the completion row does with the restored source's name.
void Worker_Row(sqlite3* db, const RestoreRequest& req, const char* pszStatus, const char* pszType,
                const std::string& text, const char* pszDomain = nullptr) {
    Sql_Log_Insert_Data(db, "Orvenna", req.strTaskID.c_str(), pszDomain ? pszDomain : req.pTask->Get_Admin_Email(),
                        req.strLoginUser.c_str(), pszStatus, "restore", pszType, text.c_str());
}

// Rows of one catalog: 0 with the count, or the catalog call's result.
template <typename ReadFn>
int Catalog_Rows(ReadFn read, const std::string& key, const char* task, PT_JSON localList, bool bSelect,
                 bool bCountFolder, int64_t& n) {
    RAIIful_Json rows(Json_List_Init());
    // A failing read returns its code and leaves n untouched, so the caller adds nothing for that
    // catalog.
    if (int rc = read(rows.get(), key.c_str(), task)) return rc;
    // In selection mode only the entries chosen in localList count, and bCountFolder says whether
    // folders are among them (Shared Drive passes true, Drive false). Otherwise every row counts.
    n = bSelect ? Selection_Count(rows.get(), localList, bCountFolder) : Json_List_Size(rows.get());
    return 0;
}

void Reset_Counters(const std::string& path) {
    // A record that cannot be read is left alone, so an attempt then starts without its counters
    // reset.
    RAIIful_Json record(Json_Read_Object_File(path));
    if (!record) return;
    for (const char* key : kCounterKeys) Json_Dict_Add_Int(record.get(), key, 0);
    // The whole record is replaced atomically, so a reader sees either the old counters or all
    // zeros.
    Replace_File_Atomic(path, Json_To_Plain_String(record.get()));
}

}  // namespace

// Returns 0 with total set, or -1 after writing a FAIL row. nMode 0 is a selection, 2 the whole
// domain, and any other value one source. For example, a whole-domain Drive count over users with
// 10 and 5 rows gives 15. If the second user's catalog cannot be read, it is skipped and the total
// is 10. Service numbers outside 0 to 4 give 0.
int Count_Restore_Total(const RestoreRequest& req, int64_t& total, sqlite3* db) {
    // Reset first, so every early return, including "nothing to restore", reports 0.
    total = 0;
    const char* task = req.pTask->Get_Task_ID();
    const char* admin = req.pTask->Get_Admin_Email();
    const bool bSelect = req.nMode == 0;
    if (req.nService == 2) return Count_Gmail_Restore_Total(req, total, db);
    if (req.nService == 3 || req.nService == 4) {  // Calendar, Contacts
        const AccountCatalog& cat = req.nService == 3 ? kCalendarCatalog : kContactCatalog;
        std::string user;
        if (int rc = Count_Account_Rows(cat, task, req.strSource, req.nMode, req.ptjLocalList, total, user)) {
            Worker_Row(db, req, "FAIL", "info",
                       Restore_Format("Failed to get %s backup DB data for restore. admin=%s user=%s task_id=%s ret=%d",
                                      cat.pszName, admin, user.c_str(), task, rc));
            return -1;
        }
        return 0;
    }
    if (req.nService == 0) {  // Drive
        std::vector<std::string> users;
        if (req.nMode == 2) {
            if (!Restore_Store_Exists("drive", task)) return 0;  // never backed up: nothing to restore
            if (List_Drive_Backuped_User(task, users) != 0) return -1;
        } else {
            users.push_back(req.strSource);
        }
        for (const std::string& user : users) {
            int64_t n = 0;
            if (!Restore_Catalog_Exists("drive_db", task, user)) continue;  // never backed up: nothing to do
            int rc = Catalog_Rows(Drive_Get_DB_Data, user, task, req.ptjLocalList, bSelect, false, n);
            if (rc != 0 && req.nMode == 2) continue;  // the restore fails this account with its row, not all
            if (rc != 0) {
                Worker_Row(db, req, "FAIL", "info",
                           "Failed to get Drive backup DB data for restore. admin=" + std::string(admin) +
                               " user=" + user + " task_id=" + task + " ret=" + std::to_string(rc));
                return -1;
            }
            total += n;
        }
        return 0;
    }
    if (req.nService == 1) {  // Shared Drive
        // Each mapping row joins a shared drive's backup uuid to its Google id. The id is read
        // only for the failure text and stays "" when absent.
        RAIIful_Json mapping(Json_List_Init());
        if (int rc = Shared_Drive_Get_Mapping_UUID_DB_Data(mapping.get(), task)) {
            Worker_Row(db, req, "FAIL", "info",
                       "Failed to get Shared Drive mapping UUID DB data for restore. admin=" + std::string(admin) +
                           " task_id=" + task + " ret=" + std::to_string(rc));
            return -1;
        }
        for (int i = 0, m = Json_List_Size(mapping.get()); i < m; ++i) {
            PT_JSON row = Json_List_Child(mapping.get(), i);
            const char *uuid = nullptr, *id = "";
            if (Json_Dict_Find_Str(row, "shared_drive_uuid", uuid) != 0) continue;
            Json_Dict_Find_Str(row, "shared_drive_id", id);
            // Single-drive modes keep only the row whose uuid is the requested source.
            if (req.nMode != 2 && req.strSource != uuid) continue;
            if (!Restore_Catalog_Exists("shared_drive_db", task, uuid)) continue;
            int64_t n = 0;
            int rc = Catalog_Rows(Shared_Drive_Get_DB_Data, uuid, task, req.ptjLocalList, bSelect, true, n);
            if (rc != 0 && req.nMode == 2) continue;  // the restore fails this drive with its row, not all
            if (rc != 0) {
                Worker_Row(db, req, "FAIL", "info",
                           "Failed to get Shared Drive backup DB data for restore. admin=" + std::string(admin) +
                               " shared_drive_id=" + id + " task_id=" + task + " ret=" + std::to_string(rc));
                return -1;
            }
            total += n;
        }
    }
    return 0;
}

// Repeats the service's restore until it succeeds, until Attempt_Can_Pass rejects the failure
// code, or until RETRY_MAX attempts have run. Each failed attempt writes a FAIL row, and each one
// to be retried also writes a warn row with the wait. If the GAM set-up fails on a later attempt,
// that attempt counts as failed with -161 and the service is not called.
int Restore_Service_With_Retry(RestoreServiceFn fnRestore, GWSTask* pTask, const char* pszSource,
                               const char* pszTarget, PT_JSON ptLocalidList, const std::string& strMissionConfPath,
                               int nRestoreMode, const char* pszTaskID, const char* pszCurrentLoginUser,
                               sqlite3* psqlDataBase, const char* pszServiceErr) {
    const char* admin = pTask->Get_Admin_Email();
    for (int n = 1;; ++n) {
        // Progress restarts from zero each attempt, so a retry does not add to the counts of the
        // one before.
        Reset_Counters(strMissionConfPath);
        // A fresh GAM set-up for every later attempt: a long pause may have outlived the first.
        int rc = n > 1 && Initial_GAM_Conf(pTask->Get_Auth_ID(), admin) != 0
                     ? -161
                     : fnRestore(pTask, pszSource, pszTarget, ptLocalidList, strMissionConfPath, nRestoreMode,
                                 psqlDataBase);
        if (rc == 0) return 0;
        // The shared-drive flag makes the scope text name a shared drive instead of a user.
        const std::string row = "Error occurred while restoring " + Restore_Scope_Text(nRestoreMode, pszSource, admin, fnRestore == Restore_Shared_Drive) +
                                ": " + pszServiceErr + ".";
        Sql_Log_Insert_Data(psqlDataBase, "Orvenna", pszTaskID, admin, pszCurrentLoginUser, "FAIL", "restore", "info",
                            row.c_str());
        // Only a lost connection can pass by waiting; every other failure has failed its item or
        // account already, and the rest was restored.
        if (!Attempt_Can_Pass(rc) || n == RETRY_MAX) return rc;
        // The wait grows with the attempt number n and is bounded by BASE_SEC and CAP_SEC. The row
        // names the coming attempt, so after attempt 1 fails it says "retry 2".
        const unsigned w = Backup_Calc_Backoff_Sec(n, BASE_SEC, CAP_SEC);
        const std::string pause = std::string(pszServiceErr) + " Waiting " + std::to_string(w) + " sec before retry " +
                                  std::to_string(n + 1) + ".";
        Sql_Log_Insert_Data(psqlDataBase, "Orvenna", pszTaskID, admin, pszCurrentLoginUser, "FAIL", "restore", "warn",
                            pause.c_str());
        Backup_Sleep_Full(w);
    }
}

// Every path ends in file(), so each run leaves a history record with status "error" or "finish".
void Run_Restore_Worker(const RestoreRequest& req, sqlite3* db) {
    // A negative service number means no service: the record lists none, counting and restoring
    // are skipped, and the mission is filed as "finish".
    const RestoreServiceRow* svc = req.nService >= 0 ? &kRestoreServices[req.nService] : nullptr;
    GWSTask& task = *req.pTask;
    RAIIful_Json record(Json_Dict_Init());
    PT_JSON services = Json_List_Init();
    if (svc) Json_List_Add_Str(services, svc->pszEntry);
    Json_Dict_Add_List(record.get(), kKeyService, services);
    Json_Dict_Add_Str(record.get(), kKeyMissionName, Get_New_Mission_Name().c_str());
    Json_Dict_Add_Str(record.get(), kKeyTaskId, task.Get_Task_ID());
    Json_Dict_Add_Str(record.get(), kKeyDomain, task.Get_Admin_Email());
    Json_Dict_Add_Str(record.get(), kKeyMode, "restore");
    Json_Dict_Add_Int64(record.get(), kKeyStartTime, static_cast<int64_t>(Now()));
    Json_Dict_Add_Str(record.get(), kKeyBackupStatus, "restoring");
    for (const char* key : kProgressKeys) Json_Dict_Add_Double(record.get(), key, 0.0);
    for (const char* key : kCounterKeys) Json_Dict_Add_Int(record.get(), key, 0);
    Json_Dict_Add_Int(record.get(), kKeyProcessPid, static_cast<int>(getpid()));

    // The history directory must exist before file() renames the record into it.
    smbbackup::Create_Path(History_Mission_Dir().c_str(), 0700);
    const std::string running = Mission_Dir() + "/" + req.strMissionID;
    // A new ID per run keeps each filed record under its own name.
    const std::string history = History_Mission_Dir() + "/" + smbbackup::Create_New_ID();
    // The guard removes the journal on every return. The unlink below clears any journal left from
    // before, before the record is first written.
    UnlinkGuard journal = Guard_File(Restore_Journal_Path(running));
    unlink(journal->c_str());
    Json_Write_File(running, record.get());

    // The record's last form goes to the history; the running record and its journal go.
    // The record's last form is written in place, then the journal goes, then the record moves into
    // the history: a worker killed after it filed its history leaves nothing behind, and one killed
    // before leaves its running record, which the mission list files.
    auto file = [&](const char* pszStatus, bool bEndTime) {
        Json_Dict_Add_Str(record.get(), kKeyBackupStatus, pszStatus);
        // The end time is set only when the service ran or finished. Failures during set-up or
        // counting are filed without it.
        if (bEndTime) Json_Dict_Add_Int64(record.get(), kKeyEndTime, static_cast<int64_t>(Now()));
        // Only while the record is there: an abort that filed it meanwhile keeps what it filed.
        if (Json_Replace_File(running, record.get()) == 0) {
            unlink(journal->c_str());
            rename(running.c_str(), history.c_str());
        }
        // This runs even when the replace failed because the record was already filed, so no
        // journal is left behind.
        unlink(journal->c_str());
    };

    // Without its own log handle the worker could not tell what it did: the request's failure shows
    // in the history instead.
    if (db == nullptr) return file("error", false);
    // Held for the whole worker, so the GAM set-up made here stays usable by the retries.
    DirGuard gam = Guard_Gam_Process_Dir();
    if (Initial_GAM_Conf(task.Get_Auth_ID(), task.Get_Admin_Email()) != 0) return file("error", false);

    int64_t total = 0;
    if (svc && Count_Restore_Total(req, total, db) != 0) return file("error", false);
    // The total is stored as an int, both overall and under the running service's own total key.
    // Every other service's total is 0.
    Json_Dict_Add_Int(record.get(), kKeyBackupTotal, static_cast<int>(total));
    for (const RestoreServiceRow& row : kRestoreServices)
        Json_Dict_Add_Int(record.get(), row.pszTotalKey, svc == &row ? static_cast<int>(total) : 0);
    // Written before the restore starts, so readers see the totals while the counters grow.
    Json_Write_File(running, record.get());

    const char* pszSource = req.strSource.c_str();
    // Without a given target the service gets nullptr, and the log text below names the source as
    // the target.
    const char* pszTarget = req.bTargetGiven ? req.strTarget.c_str() : nullptr;
    if (svc) {
        const std::string args = std::string(req.bSharedDriveSource ? "source_shared_drive_uuid=" : "source_user=") +
                                 req.strSource +
                                 (req.bSharedDriveSource ? " target_shared_drive_id=" : " target_user=") +
                                 (req.strTarget.empty() ? req.strSource : req.strTarget) + " task_id=" + req.strTaskID +
                                 " restore_mode=" + std::to_string(req.nMode);
        const std::string name = svc->pszName;
        Worker_Row(db, req, "SUCCESS", "info", "Start restoring " + name + " data. " + args);
        // A service row with no function counts as a failure (-161) and files "error".
        int rc = svc->fn ? Restore_Service_With_Retry(svc->fn, req.pTask, pszSource, pszTarget, req.ptjLocalList,
                                                      running, req.nMode, req.strTaskID.c_str(),
                                                      req.strLoginUser.c_str(), db, svc->pszFailure)
                         : -161;
        if (rc != 0) return file("error", true);
        Worker_Row(db, req, "SUCCESS", "info", "Finished restoring " + name + " data. " + args);
    }
    // Progress is set to 100 only on the success path and is saved by the file("finish") that
    // follows.
    for (const char* key : kProgressKeys) Json_Dict_Add_Double(record.get(), key, 100.0);
    Sleep_Seconds(1.0);
    file("finish", true);
    // Shared-drive sources are named by their drive name, both in the text and in the row's domain
    // column.
    const std::string where = req.bSharedDriveSource ? req.strSharedDriveName : req.strSource;
    Worker_Row(db, req, "SUCCESS", "info",
               "Completed restoring " + std::string(svc ? svc->pszName : "") + " data for " +
                   Restore_Scope_Text(req.nMode, where.c_str(), task.Get_Admin_Email(), req.bSharedDriveSource) + ".",
               where.c_str());
}

}  // namespace qlm
