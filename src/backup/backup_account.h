// What every service backup does for one account (or shared drive) before it touches its data:
// make its store and catalog folders (never through a symbolic link) and take the account's writer
// lock. A lock that another writer holds is the one reason to pass an account over as "already in
// progress"; a lock file or folder that cannot be made (a full or read-only volume, a name too long
// for the file system, a file or a link in the way), or a catalog whose file names would be too
// long, skips that account with a FAIL row saying what failed and why, and the service goes on.
#pragma once

#include <cerrno>
#include <string>

#include "dbcontrol/catalog_common.h"

namespace qlm {

// Take_Account_Lock's result when another holder kept the lock for the whole wait.
inline constexpr int kAccountLockHeld = -EWOULDBLOCK;

// Takes the writer lock strLockPath (Get_File_Lock, waiting nWaitMs). 0 with fd holding it;
// kAccountLockHeld; any other negative errno when the lock file cannot be made or opened, with
// strWhy set to what failed, e.g. "its lock file cannot be made (File name too long)".
int Take_Account_Lock(const std::string& strLockPath, int nWaitMs, int& fd, std::string& strWhy);

// Makes the store folder (mode 0700) when missing, never through a symbolic link. 0; a negative
// errno with strWhy when it cannot be made, something that is no folder has its name or a link is
// in the way: Make_Account_Folder with "store folder".
int Make_Account_Store(const std::string& strFolder, std::string& strWhy);

// What a failed walk to a folder or file (Open_Folder_No_Links's rc and where) says: "<where> is a
// symbolic link", else "cannot be made (<the system's text>)".
std::string Folder_Problem(int rc, const std::string& where);

// Makes or finds one of an account's folders (what: "store folder", "catalog folder") below the
// app's folder without following a link (Open_Folder_No_Links). 0; a negative errno with strWhy,
// e.g. "its catalog folder cannot be made (No space left on device)" or "its store folder
// <path> is a symbolic link".
int Make_Account_Folder(const std::string& strFolder, const char* pszWhat, std::string& strWhy);

// A service's task lock "<backup root>/<folder>/<task>.<folder>_lck", its folder reached without
// following a link. 0 with fd holding it; kAccountLockHeld with strRow "Other <name> backup process
// is running."; any other negative errno with strRow naming what cannot be made and why, e.g.
// "Failed to start Drive backup: its lock file <path> cannot be made (Read-only file system)."
int Take_Service_Lock(const char* pszFolder, const std::string& strTaskID, int nWaitMs, const char* pszName, int& fd,
                      std::string& strRow);

// Why an account is skipped whose catalog could be made but never written: its name leaves no
// room for the journal beside the catalog file.
inline constexpr const char* kCatalogNamesTooLong = "its catalog's file names would be longer than the file system allows";

// The FAIL row of an account skipped: "Skipped <service> backup for <kind> <name>: <why>."
// e.g. ("Drive", "user account", "bob@example.com", "its lock file cannot be made (...)").
std::string Skipped_Account_Text(const char* pszService, const char* pszKind, const std::string& strName,
                                 const std::string& strWhy);

// An account's catalog (kind, key, task) that SQLite finds damaged is moved aside
// (catalog::Move_Catalog_Aside: "<file>.unreadable-YYYYMMDD_HHMMSS", byte for byte) and the files
// of its store folder go with it, into "<moved file>.files" beside it, so that the account is backed
// up anew into a fresh catalog and an empty store folder on the same run and nothing stored before
// is lost or taken for an orphan of the new catalog. true with strRow, the FAIL row naming the
// files, e.g. "Drive catalog <file> of user account <name> was unreadable and is kept as <moved>
// (its stored files in <moved>.files); the account is backed up anew."; false when the catalog is
// not damaged (it only cannot be read now) or cannot be moved, and then nothing has moved.
bool Set_Aside_Damaged_Catalog(catalog::Kind kind, const std::string& strKey, const std::string& strTaskID,
                               const std::string& strStore, const char* pszService, const std::string& strSubject,
                               std::string& strRow);

}  // namespace qlm
