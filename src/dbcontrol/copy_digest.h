// What the backup recorded of each stored copy, and the check every hand-out (a download to the
// browser, an export to a share, a restore into Google) makes before a copy leaves the NAS.
//
// A Drive or Shared Drive file that Google gives an MD5 is checked against that MD5 and its listed
// size (the catalog row's). Other copies (editor files' exports, mail EML files) are checked
// against the digest the backup took as it saved them, kept in the table "stored_copy_digest" of
// the same catalog file, one row per local id:
//   id INTEGER PRIMARY KEY AUTOINCREMENT, localid TEXT NOT NULL (unique), md5 TEXT NOT NULL
//   (lower-case hex, "" when none is kept), size INTEGER NOT NULL (-1 when none is kept),
//   refetch INTEGER NOT NULL (1: a hand-out found the copy damaged; the next backup fetches it
//   again without reading the store).
#pragma once

#include <map>
#include <string>

#include "dbcontrol/catalog_common.h"

namespace qlm::catalog {

struct Copy_Digest {
    std::string md5;    // "" when none is kept
    long long size = -1;
    bool refetch = false;
};
// By local id.
using Copy_Digests = std::map<std::string, Copy_Digest>;

// The table's rows. A catalog or table not there yet gives 0 and nothing. 0; -22; -161.
int Read_Copy_Digests(Kind kind, const char* key, const char* task, Copy_Digests& out);
// For an existing catalog: each entry with an MD5 is recorded as the copy's digest (its refetch
// mark cleared); an entry without one has its row removed (a copy Google's MD5 describes, fetched
// again). One transaction. 0 (also when there is nothing to do); -22; -161.
int Record_Copy_Digests(Kind kind, const char* key, const char* task, const Copy_Digests& entries);
// Marks the copy of localid for fetching again, keeping its digest. 0; -22; -161.
int Mark_Copy_Refetch(Kind kind, const char* key, const char* task, const std::string& localid);

// Results of Check_Stored_Copy besides 0 (sound, or nothing recorded to check against).
inline constexpr int kCopyMissing = -2;    // no regular file at the copy's path
inline constexpr int kCopyDamaged = -74;   // its bytes are not those saved (marked for fetching again)
inline constexpr int kCopyUnchecked = -161;  // the catalog or the copy could not be read

// One stored copy as a hand-out finds it.
struct Stored_Copy {
    Kind kind = Kind::Drive;  // Drive, SharedDrive (the catalog row of id) or Gmail
    std::string key;          // account, or the shared drive's uuid
    std::string task;
    std::string id;       // the Google id of a Drive-like item; unused for mail
    std::string localid;  // the copy's name in the store
    std::string path;     // the copy itself
};

// Checks the copy against what the backup recorded, reading it once (a size that differs is found
// without reading). 0; kCopyMissing; kCopyDamaged; kCopyUnchecked. On failure reason is a sentence
// saying why, to follow a row's own text: "The stored copy is missing.", "The stored copy is 12
// bytes where the backup saved 34.", ...
int Check_Stored_Copy(const Stored_Copy& copy, std::string& reason);

}  // namespace qlm::catalog
