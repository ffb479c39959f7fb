// The service restores as the restore worker calls them, and the activity-log rows they write.
//
// A service restore function puts one service's backup back into Google. 0: the restore went
// through; anything else is a failed attempt that the retry wrapper repeats from the top, where
// the id map lets it go on from what earlier attempts finished.
#pragma once

#include <sqlite3.h>

#include <string>

#include "plat_json.h"

class GWSTask;

// (task, source user or shared-drive uuid, target account or shared-drive id as the request gave
// it (null or empty: none), selection list or null, running-record path, mode, activity log)
typedef int (*RestoreServiceFn)(GWSTask* pTask, const char* pszSource, const char* pszTarget, PT_JSON ptjLocalList,
                                std::string strMissionPath, int nRestoreMode, sqlite3* sqlDatabase);

// Modes: 0 the selected items (catalog indexes), 1 everything of the source, 2 the whole domain,
// each user or shared drive into itself.
int Restore_Drive(GWSTask* pTask, const char* pszDomainUserEmail, const char* pszTargetAccount, PT_JSON ptjLocalList,
                  std::string strMissionPath, int nRestoreMode, sqlite3* sqlDatabase);
int Restore_Shared_Drive(GWSTask* pTask, const char* pszSharedDriveUUID, const char* pszTargetSharedDriveID,
                         PT_JSON ptjLocalList, std::string strMissionPath, int nRestoreMode, sqlite3* sqlDatabase);

namespace qlm {

// What a restore of one account (or shared drive) returns when Google refused the receiving
// account for good, after its row: a restore of several goes on with the next.
inline constexpr int kRcAccountRefused = -171;

// Rows of task type "Orvenna", event "restore".
struct RestoreLog {
    sqlite3* db = nullptr;
    std::string strTaskID, strDomain;
};
void Restore_Row(const RestoreLog& log, const char* pszStatus, const char* pszType, const std::string& user,
                 const std::string& text);
std::string Restore_Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The FAIL rows of Google's refusals that no waiting mends (the item's, or the receiving account's,
// after which the account's other items are passed over), each with Google's reason; and the
// warning row of an account or shared drive with nothing backed up to restore.
void Restore_Item_Refused_Row(const RestoreLog& log, const char* pszService, const std::string& source,
                              const std::string& account, const std::string& item, const std::string& reason);
void Restore_Account_Refused_Row(const RestoreLog& log, const char* pszService, const std::string& account,
                                 const std::string& reason);
void Restore_Nothing_Backed_Up_Row(const RestoreLog& log, const char* pszService, const std::string& source);
// The FAIL row of a restore that could not take its task's lock of the service within its wait: a
// backup of the task writes that store (the restore ends; it may be asked again once that is done).
void Restore_Store_Busy_Row(const RestoreLog& log, const char* pszService, const std::string& source);

// True when the catalog file of a Drive account ("drive_db") or a shared drive ("shared_drive_db")
// exists. A whole-domain restore passes over an account or shared drive that never got one (listed,
// but nothing of it was ever backed up) instead of failing for it.
bool Restore_Catalog_Exists(const char* pszCatalogService, const std::string& strTaskID, const std::string& strKey);

// What a restore covers, as its rows name it: "account <source>" (mode 1), "selected items of
// account <source>" (mode 0), "all accounts in domain <admin e-mail>" (mode 2); for a shared-drive
// source "shared drive <source>", "selected items of shared drive <source>", "all shared drives in
// domain <admin e-mail>".
std::string Restore_Scope_Text(int nMode, const char* pszSource, const char* pszAdmin, bool bSharedDrive = false);
// The mode a "localid_list" value asks for: "ALL" 1, "ALL_DOMAIN" 2, any other text 0.
int Restore_Mode_Of(const char* pszLocalIdList);

// True when the task's store of a service ("drive", "gmail", "calendar_db", ...) exists: without
// it the task never backed the service up.
bool Restore_Store_Exists(const char* pszService, const std::string& strTaskID);

// The Drive lock files of a task and of one of its accounts, and the Shared Drive lock of a task.
std::string Drive_Task_Lock_Path(const std::string& strTaskID);
std::string Drive_User_Lock_Path(const std::string& strTaskID, const std::string& strUser);
std::string Shared_Drive_Task_Lock_Path(const std::string& strTaskID);

}  // namespace qlm
