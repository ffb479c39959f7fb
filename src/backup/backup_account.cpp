/*
 * Makes an account's or a service's folders without following a link, takes their file locks, and
 * builds the FAIL rows that say why an account or service is skipped. Both lock functions wrap
 * Get_File_Lock and keep a lock that another holder keeps (kAccountLockHeld) apart from a lock
 * file that cannot be made; only the second gets an explanation. Folder failures from
 * Ensure_Folder_No_Links become text through Folder_Problem. Set_Aside_Damaged_Catalog moves a
 * damaged catalog and its store folder aside together, and puts the catalog back when the store
 * folder cannot follow it.
 */
#include "backup/backup_account.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/nolinks.h"
#include "common/paths.h"
#include "plat_file.h"
#include "plat_lock.h"

namespace qlm {

int Take_Account_Lock(const std::string& strLockPath, int nWaitMs, int& fd, std::string& strWhy) {
    fd = -1;
    const int rc = Get_File_Lock(strLockPath.c_str(), nWaitMs, fd);
    // A held lock returns without touching strWhy, so the caller can pass the account over as
    // already in progress instead of as a failure.
    if (rc == 0 || rc == kAccountLockHeld) return rc;
    strWhy = std::string("its lock file cannot be made (") + strerror(-rc) + ")";
    // A positive result from Get_File_Lock becomes -EIO, so every failure the caller sees is a
    // negative errno.
    return rc < 0 ? rc : -EIO;
}

std::string Folder_Problem(int rc, const std::string& where) {
    // Only a link is named by the path that Ensure_Folder_No_Links reports in where; every other
    // error is described by the system's text alone.
    if (rc == -ELOOP) return where + " is a symbolic link";
    return std::string("cannot be made (") + strerror(-rc) + ")";
}

int Make_Account_Folder(const std::string& strFolder, const char* pszWhat, std::string& strWhy) {
    std::string where;
    const int rc = Ensure_Folder_No_Links(strFolder, true, &where);
    if (rc == 0) return 0;
    strWhy = std::string("its ") + pszWhat + " " + Folder_Problem(rc, where);
    return rc;
}

int Make_Account_Store(const std::string& strFolder, std::string& strWhy) {
    return Make_Account_Folder(strFolder, "store folder", strWhy);
}

int Take_Service_Lock(const char* pszFolder, const std::string& strTaskID, int nWaitMs, const char* pszName, int& fd,
                      std::string& strRow) {
    fd = -1;
    const std::string folder = Backup_Service_Dir(pszFolder);
    const std::string start = std::string("Failed to start ") + pszName + " backup: ";
    std::string where;
    int rc = Ensure_Folder_No_Links(folder, true, &where);
    if (rc != 0) {
        // On ELOOP the row names the link found on the way; otherwise it names the folder itself,
        // e.g. "its store folder <folder> cannot be made (No space left on device).".
        strRow = start + "its store folder " + (rc == -ELOOP ? Folder_Problem(rc, where) : folder + " " +
                                                                  Folder_Problem(rc, where)) + ".";
        return rc;
    }
    // With task "T1" and folder "drive", the lock is "<folder>/T1.drive_lck"; because it is per
    // task and per folder, two services of one task never contend.
    const std::string lock = folder + "/" + strTaskID + "." + pszFolder + "_lck";
    rc = Get_File_Lock(lock.c_str(), nWaitMs, fd);
    if (rc == 0) return 0;
    if (rc == kAccountLockHeld) {
        strRow = std::string("Other ") + pszName + " backup process is running.";
        return rc;
    }
    strRow = start + "its lock file " + lock + " cannot be made (" + strerror(rc < 0 ? -rc : EIO) + ").";
    return rc < 0 ? rc : -EIO;
}

bool Set_Aside_Damaged_Catalog(catalog::Kind kind, const std::string& strKey, const std::string& strTaskID,
                               const std::string& strStore, const char* pszService, const std::string& strSubject,
                               std::string& strRow) {
    // A catalog that can merely not be read right now stays where it is, and nothing is moved.
    if (!catalog::Catalog_Damaged(kind, strKey.c_str(), strTaskID.c_str())) return false;
    const std::string file = catalog::Catalog_File(kind, strKey.c_str(), strTaskID.c_str());
    std::string moved;
    if (catalog::Move_Catalog_Aside(kind, strKey.c_str(), strTaskID.c_str(), moved) != 0) return false;
    std::string files;
    struct stat st {};
    // lstat does not follow a link at the store path, so only a real folder is moved next to the
    // catalog.
    if (!strStore.empty() && lstat(strStore.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        files = moved + ".files";
        if (rename(strStore.c_str(), files.c_str()) != 0) {
            // The old files would be orphans of the fresh catalog: the catalog goes back instead.
            if (rename(moved.c_str(), file.c_str()) == 0) return false;
            // The catalog could not be put back either, so it stays aside, and the row leaves out
            // the part about stored files.
            files.clear();
        }
    }
    strRow = std::string(pszService) + " catalog " + file + " of " + strSubject + " was unreadable and is kept as " +
             moved + (files.empty() ? "" : " (its stored files in " + files + ")") + "; the " +
             (strSubject.rfind("shared drive", 0) == 0 ? "shared drive" : "account") + " is backed up anew.";
    return true;
}

std::string Skipped_Account_Text(const char* pszService, const char* pszKind, const std::string& strName,
                                 const std::string& strWhy) {
    return std::string("Skipped ") + pszService + " backup for " + pszKind + " " + strName + ": " + strWhy + ".";
}

}  // namespace qlm
