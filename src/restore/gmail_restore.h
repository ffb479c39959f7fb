// The Gmail restore: backed-up messages inserted from their stored EML files into a mailbox under
// one restore label per restore, every inserted message noted in the restore's journal so that a
// repeated attempt inserts no message twice.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "plat_json.h"
#include "restore/restore_worker.h"

class GWSTask;

// Modes: 0 the selected messages (local ids) of every backed-up account, 1 the mailbox of the
// source user, 2 every backed-up account into its own mailbox. The target (modes 0 and 1) is the
// given account when not empty, else the account whose message it is.
// 0 when every chosen message went back; -161 when some failed or were refused, or an account's
// catalog could not be read (each with its row; the others are restored); -1 when the task's Gmail
// lock is held; kRcConnectionLost when GAM lost its connection; the listing's result when the
// backed-up accounts cannot be listed; the journal's error when a message cannot be noted.
int Restore_Gmail(GWSTask* pTask, const char* pszDomainUserEmail, const char* pszTargetAccount, PT_JSON ptjLocalList,
                  std::string strMissionPath, int nRestoreMode, sqlite3* sqlDatabase);

namespace qlm {

// The worker's total of a Gmail restore: the selected local ids (mode 0), the rows of the source
// user's catalog (mode 1, 0 when the user has no backup), or of every backed-up account's (mode 2).
// 0; -1 after the worker's catalog-failure row.
int Count_Gmail_Restore_Total(const RestoreRequest& req, int64_t& total, sqlite3* db);

// The stored EML file of a message.
std::string Gmail_Stored_Message_Path(const std::string& strTaskID, const std::string& strUser,
                                      const std::string& strLocalID);
// The stored EML file an insert takes, and whether it is there: looked for before any tool runs.
bool Gmail_Stored_Message(const std::string& strTaskID, const std::string& strUser, const std::string& strLocalID,
                          std::string& path);

}  // namespace qlm
