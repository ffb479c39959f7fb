/*
 * Writes a restore's activity-log rows and answers the file-system questions a restore asks about
 * the backup store. Every row goes through Restore_Row into Sql_Log_Insert_Data, with its text
 * built by Restore_Format. The refusal, empty-backup and busy-store rows each fill in their own
 * wording. The store checks and the lock-path builders all start from Backup_Service_Dir, so one
 * store root serves catalogs, task directories and lock files.
 */
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/paths.h"
#include "log/log_db.h"
#include "restore/restore_service.h"

namespace qlm {

void Restore_Row(const RestoreLog& log, const char* pszStatus, const char* pszType, const std::string& user,
                 const std::string& text) {
    Sql_Log_Insert_Data(log.db, "Orvenna", log.strTaskID.c_str(), log.strDomain.c_str(), user.c_str(), pszStatus,
                        "restore", pszType, text.c_str());
}

// The text is measured with one vsnprintf call and then written with a second. For example,
// "%s=%d" with "a", 5 gives n=3: a 4-byte buffer takes "a=5" plus its NUL, and the string is cut
// back to 3. When n is 0 or negative (empty output or an encoding error), the result is "".
std::string Restore_Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The measuring call uses up its va_list, so it gets a copy and the original stays fresh for
    // the write.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // The extra byte holds the NUL that vsnprintf always writes.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), fmt, ap);
        out.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    return out;
}

void Restore_Item_Refused_Row(const RestoreLog& log, const char* pszService, const std::string& source,
                              const std::string& account, const std::string& item, const std::string& reason) {
    // The row is filed under the source user, while the text also names the account that received
    // the restore.
    Restore_Row(log, "FAIL", "info", source,
                Restore_Format("Google refused a %s item during restore. source=%s restore_account=%s item=%s "
                               "reason=%s task_id=%s",
                               pszService, source.c_str(), account.c_str(), item.c_str(), reason.c_str(),
                               log.strTaskID.c_str()));
}

void Restore_Account_Refused_Row(const RestoreLog& log, const char* pszService, const std::string& account,
                                 const std::string& reason) {
    // This row is filed under the receiving account, because the refusal concerns that account and
    // not one item.
    Restore_Row(log, "FAIL", "info", account,
                Restore_Format("Google refused the %s restore into account %s; its items are not restored. "
                               "reason=%s task_id=%s",
                               pszService, account.c_str(), reason.c_str(), log.strTaskID.c_str()));
}

void Restore_Nothing_Backed_Up_Row(const RestoreLog& log, const char* pszService, const std::string& source) {
    Restore_Row(log, "FAIL", "warn", source,
                Restore_Format("Nothing of %s backed up to restore for %s. task_id=%s", pszService, source.c_str(),
                               log.strTaskID.c_str()));
}

void Restore_Store_Busy_Row(const RestoreLog& log, const char* pszService, const std::string& source) {
    Restore_Row(log, "FAIL", "info", source,
                Restore_Format("Failed to start %s restore: a backup of the task is writing its %s backup. "
                               "source=%s task_id=%s",
                               pszService, pszService, source.c_str(), log.strTaskID.c_str()));
}

bool Restore_Catalog_Exists(const char* pszCatalogService, const std::string& strTaskID, const std::string& strKey) {
    struct stat st {};
    const std::string path = Backup_Service_Dir(pszCatalogService) + "/" + strTaskID + "/" + strKey + ".db";
    // Only a regular file counts: a directory of that name reads as no catalog.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Restore_Scope_Text(int nMode, const char* pszSource, const char* pszAdmin, bool bSharedDrive) {
    const std::string what = bSharedDrive ? "shared drive " : "account ";
    // A null source reads as an empty name.
    const std::string source = pszSource ? pszSource : "";
    // Mode 2 leaves the source out. pszAdmin is appended as it is, so this case needs it to be
    // non-null.
    if (nMode == 2) return std::string(bSharedDrive ? "all shared drives" : "all accounts") + " in domain " + pszAdmin;
    // For example, mode 0 with source a@d on an account gives "selected items of account a@d"; any
    // mode other than 0 and 2 drops the prefix.
    return (nMode == 0 ? "selected items of " : "") + what + source;
}

int Restore_Mode_Of(const char* pszLocalIdList) {
    // A null list counts as "ALL", so it gives mode 1, not 0.
    if (pszLocalIdList == nullptr) return 1;
    if (strcmp(pszLocalIdList, "ALL") == 0) return 1;
    return strcmp(pszLocalIdList, "ALL_DOMAIN") == 0 ? 2 : 0;
}

bool Restore_Store_Exists(const char* pszService, const std::string& strTaskID) {
    struct stat st {};
    const std::string path = Backup_Service_Dir(pszService) + "/" + strTaskID;
    // The store must be a directory; a plain file of that name reads as not backed up.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Drive_Task_Lock_Path(const std::string& strTaskID) {
    // The task's lock sits beside its task directory, while each user's lock sits inside that
    // directory.
    return Backup_Service_Dir("drive") + "/" + strTaskID + ".drive_lck";
}

std::string Drive_User_Lock_Path(const std::string& strTaskID, const std::string& strUser) {
    return Backup_Service_Dir("drive") + "/" + strTaskID + "/" + strUser + ".drive_lck";
}

std::string Shared_Drive_Task_Lock_Path(const std::string& strTaskID) {
    return Backup_Service_Dir("shared_drive") + "/" + strTaskID + ".shared_drive_lck";
}

}  // namespace qlm
