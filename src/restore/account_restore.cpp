/*
 * Runs the Calendar and Contacts restores through one shared loop. Run_Account_Restore lists the
 * service's catalogs through the AccountCatalog function pointers and turns each catalog name into
 * an account. It reads each account's rows and hands each selected row to the service's restoreRow
 * callback, which builds a command line and runs it through Run_Row_Command. Progress lives in a
 * RestoreState journal keyed "<user>/<localid>": Restore_State_Begin opens it before any row, and
 * rows it already holds are passed over on a repeated attempt. Count_Account_Rows computes the
 * progress total separately, walking the same accounts by mode.
 */
#include "restore/account_restore.h"

#include <algorithm>
#include <unordered_set>

#include "common/clock.h"
#include "common/cmdrun.h"
#include "common/filehelpers.h"
#include "dbcontrol/calendar_db.h"
#include "dbcontrol/contact_db.h"
#include "mission/worker.h"
#include "orvenna_task.h"
#include "restore/restore_cmd.h"
#include "restore/restore_state.h"

namespace qlm {

// Binds the Calendar catalog folder to its listing and row-reading functions; Run_Account_Restore
// and Count_Account_Rows reach the stored catalogs only through these pointers.
const AccountCatalog kCalendarCatalog = {"Calendar", "calendar_db", List_Calendar_Backuped_User,
                                         Calendar_Get_DB_Data};
const AccountCatalog kContactCatalog = {"Contact", "contact_db", List_Contact_Backuped_User, Contact_Get_DB_Data};

std::vector<std::string> Catalog_Accounts(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& name : names) out.push_back(name.size() > 2 ? name.substr(0, name.size() - 3) : name);
    return out;
}

// A lookup that fails and one that yields a null text both give "", so callers test only empty();
// Calendar_Event_Options, for example, leaves out an empty summary.
std::string Row_Text(PT_JSON row, const char* key) {
    const char* text = nullptr;
    return Json_Dict_Find_Str(row, key, text) == 0 && text != nullptr ? text : "";
}

std::string Account_Row_Key(const std::string& user, const std::string& localid) { return user + "/" + localid; }

int Count_Account_Rows(const AccountCatalog& cat, const char* pszTaskID, const std::string& strSource, int nMode,
                       PT_JSON ptjLocalList, int64_t& total, std::string& failedUser) {
    total = 0;
    if (nMode == 0) {
        // Mode 0 counts the selection's entries rather than catalog rows, since only selected rows
        // are restored; a null list counts 0.
        total = ptjLocalList ? Json_List_Size(ptjLocalList) : 0;
        return 0;
    }
    std::vector<std::string> users;
    // Mode 2 covers every listed account; any other mode counts the source account alone.
    if (nMode == 2) {
        std::vector<std::string> names;
        cat.list(pszTaskID, names);  // a listing that fails counts what it listed
        users = Catalog_Accounts(names);
    } else {
        users.push_back(strSource);
    }
    for (const std::string& user : users) {
        if (!Restore_Catalog_Exists(cat.pszCatalog, pszTaskID, user)) continue;  // nothing backed up: nothing to do
        RAIIful_Json rows(Json_List_Init());
        // Outside mode 2, the first unreadable catalog stops the count and names its account
        // through failedUser.
        if (int rc = cat.read(rows.get(), user.c_str(), pszTaskID)) {
            if (nMode == 2) continue;  // the restore fails this account with its row, not all
            failedUser = user;
            return rc;
        }
        total += Json_List_Size(rows.get());
    }
    return 0;
}

int Run_Row_Command(const AccountRestoreRun& run, const std::function<std::string(const std::string&)>& line,
                    const std::string& account, const std::string& item, const char* pszFailText) {
    // After a failed write, the failure's kind is read back from Last_Restore_Failure, so no other
    // restore write may run between these two calls.
    if (Run_Restore_Write(line) == 0) return 0;
    const RestoreFailureInfo& f = Last_Restore_Failure();
    // A lost connection, seen through the global flag or in this failure, outranks every other
    // kind: the caller ends the whole attempt instead of failing one row.
    if (g_bGwsRestoreConnAbort || f.kind == RestoreFailure::ConnectionLost) return kRcConnectionLost;
    if (f.kind == RestoreFailure::AccountRefused) {
        // The refusal row is written only here; Run_Account_Restore then journals the account as
        // refused, so its remaining rows are counted failed without another row.
        Restore_Account_Refused_Row(run.log, run.pszService, account, f.reason);
        return kRcAccountRefused;
    }
    if (f.kind == RestoreFailure::ItemRefused) {
        Restore_Item_Refused_Row(run.log, run.pszService, run.strSource, account, item, f.reason);
        return kRowFailed;
    }
    // Its tries did not mend it (kind None: no line could be made).
    const bool bRan = f.kind != RestoreFailure::None;
    // With kind None nothing ran, so the row shows ret=-161 and sys_ret=-1 instead of the runner's
    // values.
    Restore_Row(run.log, "FAIL", "info", account,
                Restore_Format("%s restore_account=%s ret=%d sys_ret=%d task_id=%s", pszFailText, account.c_str(),
                               bRan ? f.ret : -161, bRan ? f.status : -1, run.strTaskID.c_str()));
    return kRowFailed;
}

namespace {

// Takes the text after the last '/', or the whole path when it has none; e.g. "/data/missions/m42"
// gives "m42", which Restore_Event_UID mixes into each event's UID.
std::string Mission_Id_Of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int Run_Account_Restore(const AccountRestore& svc, GWSTask* pTask, const char* pszSource, const char* pszTarget,
                        PT_JSON ptjLocalList, const std::string& strMissionPath, int nRestoreMode, sqlite3* db) {
    if (pTask == nullptr) return -161;
    const AccountCatalog& cat = *svc.pCatalog;
    AccountRestoreRun run;
    run.strTaskID = pTask->Get_Task_ID();
    run.log = RestoreLog{db, run.strTaskID, pTask->Get_Admin_Email()};
    run.strMissionID = Mission_Id_Of(strMissionPath);
    run.strSource = pszSource ? pszSource : "";
    run.nMode = nRestoreMode;
    run.pszService = cat.pszName;
    const char* task = run.strTaskID.c_str();
    const bool bTarget = pszTarget != nullptr && pszTarget[0] != '\0';

    RestoreState state;
    // Opens the journal under the service's current key; a failure returns before the start row is
    // written.
    if (int rc = Restore_State_Begin(state, strMissionPath, svc.pszCurrentKey)) return rc;
    const std::string args =
        Restore_Format("source_user=%s target_user=%s task_id=%s restore_mode=%d", run.strSource.c_str(),
                       bTarget ? pszTarget : run.strSource.c_str(), task, nRestoreMode);
    Restore_Row(run.log, "SUCCESS", "info", run.strSource,
                "Start " + std::string(cat.pszName) + " restore process. " + args);

    // Mode 0 restores the listed local ids only.
    std::unordered_set<std::string> selection;
    // A null list in mode 0 leaves bSelective false, so no filter applies and every row of every
    // account is restored.
    const bool bSelective = nRestoreMode == 0 && ptjLocalList != nullptr;
    for (int i = 0, n = bSelective ? Json_List_Size(ptjLocalList) : 0; i < n; ++i) {
        const char* id = Json_Get_String(Json_List_Child(ptjLocalList, i));
        if (id != nullptr) selection.insert(id);
    }

    std::vector<std::string> names;
    // Modes outside 0 to 2 list nothing: accounts stays empty, and the run writes only its start
    // and finish rows and returns 0.
    if (nRestoreMode >= 0 && nRestoreMode <= 2) {
        if (!Restore_Store_Exists(cat.pszCatalog, run.strTaskID)) {  // the task never backed the service up
            Restore_Nothing_Backed_Up_Row(run.log, cat.pszName, nRestoreMode == 1 ? run.strSource : run.log.strDomain);
        } else if (int rc = cat.list(task, names)) {
            Restore_Row(run.log, "FAIL", "info", run.log.strDomain,
                        Restore_Format("Failed to list %s backup users. task_id=%s ret=%d", cat.pszName, task, rc));
            return rc;
        }
    }
    const std::vector<std::string> accounts = Catalog_Accounts(names);
    // In mode 1 a listing that has catalogs, but none for the source, gets a nothing-backed-up row
    // here; an empty listing gets none here.
    if (nRestoreMode == 1 && !names.empty() &&
        std::find(accounts.begin(), accounts.end(), run.strSource) == accounts.end())
        Restore_Nothing_Backed_Up_Row(run.log, cat.pszName, run.strSource);
    // Rows whose restoreRow returned 1; they are reported together in one warn row after the loop,
    // not one per row.
    int nPassedOver = 0;
    bool bFailed = false;  // an item or an account failed, with its row; the others went on
    for (const std::string& user : accounts) {
        // Mode 1 restores only the source account, though every account was listed.
        if (nRestoreMode == 1 && user != run.strSource) continue;
        RAIIful_Json rows(Json_List_Init());
        if (int rc = cat.read(rows.get(), user.c_str(), task)) {
            // A selection looks into every account: one without a catalog has nothing selected.
            if (nRestoreMode == 0 && (!svc.bSelectionReadFails || !Restore_Catalog_Exists(cat.pszCatalog, task, user))) {
                // Mode 0 turns an unreadable catalog into a warn skip unless bSelectionReadFails
                // is set and the catalog exists; Contacts sets that flag, Calendar does not.
                Restore_Row(run.log, "FAIL", "warn", user,
                            Restore_Format("Skipped %s restore of an account whose backup cannot be read. "
                                           "source_user=%s task_id=%s ret=%d",
                                           cat.pszName, user.c_str(), task, rc));
                continue;
            }
            // Any other read failure marks the run failed, but the remaining accounts still run.
            Restore_Row(run.log, "FAIL", "info", user,
                        Restore_Format("Failed to get %s backup DB data. source_user=%s task_id=%s ret=%d",
                                       cat.pszName, user.c_str(), task, rc));
            bFailed = true;  // the other accounts go on
            continue;
        }
        // A target account redirects rows only outside mode 2; a whole-domain restore writes each
        // user's rows back into that same user.
        const std::string account = nRestoreMode != 2 && bTarget ? pszTarget : user;
        for (int i = 0, n = Json_List_Size(rows.get()); i < n; ++i) {
            PT_JSON row = Json_List_Child(rows.get(), i);
            const std::string localid = Row_Text(row, "localid");
            if (bSelective && selection.count(localid) == 0) continue;
            const std::string key = Account_Row_Key(user, localid);
            // Rows without a local id are never journaled, so a repeated attempt restores them
            // again.
            const bool bKeyed = !localid.empty();
            if (bKeyed && Restore_State_Has(state, key)) {  // done, or counted failed, by an earlier attempt
                bFailed = bFailed || Restore_State_Failed(state, key);
                continue;
            }
            if (Restore_State_Account_Refused(state, account)) {  // its row was written once
                bFailed = true;
                // Still counted, so progress moves for every row of a refused account.
                Restore_State_Count(state);
                continue;
            }
            // Results other than 0, 1, kRowFailed and kRcAccountRefused, such as
            // kRcConnectionLost, reach the rc check below unchanged and end the run.
            int rc = svc.restoreRow(run, row, account);
            if (rc == 1) {
                // Passed-over rows are neither journaled nor counted as progress.
                ++nPassedOver;
                continue;
            }
            if (rc == kRcAccountRefused) {
                bFailed = true;
                // rc becomes the journal write's result, so only a failing journal write ends the
                // run here.
                rc = Restore_State_Refuse_Account(state, account);
            } else if (rc == kRowFailed) {
                bFailed = true;
                // An unkeyed failed row has nothing to journal, so it leaves rc at 0.
                rc = bKeyed ? Restore_State_Fail(state, key) : 0;
            } else if (rc == 0 && bKeyed) {
                rc = Restore_State_Put(state, key, "1");
            }
            // The journal is flushed before the early return, so rows already done are kept for
            // the next attempt.
            if (rc != 0) {
                Restore_State_Flush(state);
                return rc;
            }
            Restore_State_Count(state);
        }
    }
    Restore_State_Flush(state);
    if (nPassedOver > 0)
        Restore_Row(run.log, "FAIL", "warn", run.strSource,
                    Restore_Format("%s count=%d source_user=%s task_id=%s", svc.pszPassedOver, nPassedOver,
                                   run.strSource.c_str(), task));
    Restore_Row(run.log, "SUCCESS", "info", run.strSource,
                "Finished " + std::string(cat.pszName) + " restore process. " + args);
    // -161 whenever any account or row failed, even though the finish row has been written.
    return bFailed ? -161 : 0;
}

}  // namespace qlm
