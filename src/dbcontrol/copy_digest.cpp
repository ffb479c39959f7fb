/*
 * Decides whether a stored copy still holds the bytes the backup saved before it is handed out,
 * and keeps the per-copy digests that decision may need. Check_Stored_Copy opens the file once and
 * takes the expected MD5 and size from the Drive or Shared Drive catalog row when Google gave an
 * MD5. Otherwise it takes them from stored_copy_digest through Recorded_Digest. A size or MD5
 * mismatch goes through Damaged, which sets the refetch mark; Record_Copy_Digests later stores
 * fresh digests and clears it. Writers open through Open_With_Table so the table and its unique
 * index exist first.
 */
#include "dbcontrol/copy_digest.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/digest.h"
#include "common/guards.h"

namespace qlm::catalog {

namespace {

constexpr const char* kTable = "stored_copy_digest";
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS stored_copy_digest(id INTEGER PRIMARY KEY AUTOINCREMENT,localid TEXT NOT NULL,"
    "md5 TEXT NOT NULL,size INTEGER NOT NULL,refetch INTEGER NOT NULL);";
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_stored_copy_digest_localid ON stored_copy_digest(localid);";

// The existing catalog opened with the table in place. 0; -22; -161 (kMissing passed on).
int Open_With_Table(Kind kind, const char* key, const char* task, DbHandle& db) {
    if (const int rc = Open_Catalog(kind, key, task, Open_Mode::Reader, db); rc != 0) return rc;
    if (Exec_Constant(db.get(), kCreateTable) != SQLITE_OK || Exec_Constant(db.get(), kCreateIndex) != SQLITE_OK)
        return -161;
    return 0;
}

// What Google said of a Drive-like item: its MD5 ("" for none) and listed size.
int Listed_Digest(const Stored_Copy& c, Copy_Digest& out) {
    // Only SharedDrive reads the shared drive table; every other kind reads drive_sql_database.
    const char* sql = c.kind == Kind::SharedDrive
                          ? "SELECT drive_md5Checksum,drive_size FROM shared_drive_sql_database WHERE drive_id = ?1;"
                          : "SELECT drive_md5Checksum,drive_size FROM drive_sql_database WHERE drive_id = ?1;";
    DbHandle db;
    if (Open_Catalog(c.kind, c.key.c_str(), c.task.c_str(), Open_Mode::Reader, db) != 0) return -161;
    StmtHandle st;
    if (Prepare(db.get(), sql, st) != SQLITE_OK || Bind_Text_Ref(st.get(), 1, c.id) != SQLITE_OK) return -161;
    const int rc = sqlite3_step(st.get());
    // out stays as given, so its empty md5 sends Check_Stored_Copy on to the recorded digest.
    if (rc == SQLITE_DONE) return 0;  // not catalogued: nothing to hold it to
    if (rc != SQLITE_ROW) return -161;
    out.md5 = Column_String(st.get(), 0);
    // A NULL size becomes -1, which Check_Stored_Copy takes as no size to compare.
    out.size = sqlite3_column_type(st.get(), 1) == SQLITE_NULL ? -1 : sqlite3_column_int64(st.get(), 1);
    return 0;
}

// The digest the backup recorded for the local id; md5 stays "" when there is none.
int Recorded_Digest(const Stored_Copy& c, Copy_Digest& out) {
    DbHandle db;
    const int open = Open_Catalog(c.kind, c.key.c_str(), c.task.c_str(), Open_Mode::Reader, db);
    if (open != 0) return -161;
    const int exists = Table_Exists(db.get(), kTable);
    // No table yet gives 0 with md5 left empty, meaning nothing to check against; a negative
    // Table_Exists result is passed on and read as an unreadable catalog.
    if (exists <= 0) return exists;
    StmtHandle st;
    if (Prepare(db.get(), "SELECT md5,size FROM stored_copy_digest WHERE localid = ?1;", st) != SQLITE_OK ||
        Bind_Text_Ref(st.get(), 1, c.localid) != SQLITE_OK)
        return -161;
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return -161;
    out.md5 = Column_String(st.get(), 0);
    out.size = sqlite3_column_int64(st.get(), 1);
    return 0;
}

int Damaged(const Stored_Copy& c, std::string& reason, std::string text) {
    reason = std::move(text);
    // Best effort: a catalog that cannot take the mark leaves the copy to the backup's own checks.
    Mark_Copy_Refetch(c.kind, c.key.c_str(), c.task.c_str(), c.localid);
    return kCopyDamaged;
}

}  // namespace

int Read_Copy_Digests(Kind kind, const char* key, const char* task, Copy_Digests& out) {
    Copy_Digests read;
    const int rc = Read_Records(kind, key, task, kTable, "SELECT localid,md5,size,refetch FROM stored_copy_digest;",
                                [&](sqlite3_stmt* st) {
                                    Copy_Digest& d = read[Column_String(st, 0)];
                                    d.md5 = Column_String(st, 1);
                                    d.size = sqlite3_column_int64(st, 2);
                                    d.refetch = sqlite3_column_int64(st, 3) != 0;
                                });
    // Rows gather in a local map that replaces out only on success, so a failed read leaves out as
    // it was.
    if (rc == 0) out.swap(read);
    return rc;
}

int Record_Copy_Digests(Kind kind, const char* key, const char* task, const Copy_Digests& entries) {
    if (key == nullptr || task == nullptr) return -22;
    if (entries.empty()) return 0;
    DbHandle db;
    if (const int rc = Open_With_Table(kind, key, task, db); rc != 0) return rc == -22 ? -22 : -161;
    Transaction txn(db.get());
    // BEGIN IMMEDIATE takes the write lock up front, so another writer cannot refuse the batch
    // partway; every failure below returns before Commit.
    if (txn.Begin_Immediate() != SQLITE_OK) return -161;
    StmtHandle put, drop;
    if (Prepare(db.get(),
                "INSERT INTO stored_copy_digest (localid,md5,size,refetch) VALUES (?1, ?2, ?3, 0) ON "
                "CONFLICT(localid) DO UPDATE SET md5=excluded.md5,size=excluded.size,refetch=0;",
                put) != SQLITE_OK ||
        Prepare(db.get(), "DELETE FROM stored_copy_digest WHERE localid = ?1;", drop) != SQLITE_OK)
        return -161;
    for (const auto& [localid, d] : entries) {
        // An empty md5 selects the DELETE, which binds only ?1; the upsert sets refetch to 0 both
        // on insert and on conflict.
        sqlite3_stmt* st = d.md5.empty() ? drop.get() : put.get();
        int rc = Bind_Text_Ref(st, 1, localid);
        if (rc == SQLITE_OK && !d.md5.empty()) rc = Bind_Text_Ref(st, 2, d.md5);
        if (rc == SQLITE_OK && !d.md5.empty()) rc = sqlite3_bind_int64(st, 3, d.size);
        if (rc != SQLITE_OK || Step_Row(st) != 0) return -161;
    }
    put.reset();
    drop.reset();
    return txn.Commit() == SQLITE_OK ? 0 : -161;
}

int Mark_Copy_Refetch(Kind kind, const char* key, const char* task, const std::string& localid) {
    DbHandle db;
    if (const int rc = Open_With_Table(kind, key, task, db); rc != 0) return rc == -22 ? -22 : -161;
    StmtHandle st;
    // A new row gets md5 '' and size -1, so Recorded_Digest finds nothing recorded and later
    // checks return 0 until a backup records one; an existing row keeps md5 and size and only
    // gains refetch = 1.
    if (Prepare(db.get(),
                "INSERT INTO stored_copy_digest (localid,md5,size,refetch) VALUES (?1, '', -1, 1) ON "
                "CONFLICT(localid) DO UPDATE SET refetch=1;",
                st) != SQLITE_OK ||
        Bind_Text_Ref(st.get(), 1, localid) != SQLITE_OK)
        return -161;
    return sqlite3_step(st.get()) == SQLITE_DONE ? 0 : -161;
}

int Check_Stored_Copy(const Stored_Copy& c, std::string& reason) {
    reason.clear();
    const FdGuard fd{open(c.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    // O_NOFOLLOW makes a symlink at the path fail with ELOOP, counted as missing like ENOENT and
    // ENOTDIR; other open errors leave the copy unchecked. An opened file that fstat rejects or
    // that is not regular also counts as missing.
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd.fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
            reason = std::string("The stored copy cannot be read: ") + strerror(errno) + ".";
            return kCopyUnchecked;
        }
        reason = "The stored copy is missing.";
        return kCopyMissing;
    }
    Copy_Digest want;
    const bool listed = c.kind == Kind::Drive || c.kind == Kind::SharedDrive;
    if (listed && Listed_Digest(c, want) != 0) {
        reason = "Its catalog cannot be read.";
        return kCopyUnchecked;
    }
    // Google's MD5 describes the stored bytes only where it gave one; else the backup's own digest.
    if (want.md5.empty()) {
        // Cleared so that a listed size without an MD5 is not kept: a catalog row with size 500
        // and no MD5 falls back wholly to the recorded digest.
        want = Copy_Digest{};
        if (Recorded_Digest(c, want) < 0) {
            reason = "Its catalog cannot be read.";
            return kCopyUnchecked;
        }
        if (want.md5.empty()) return 0;  // saved before digests were kept: the next backup records it
    }
    // Size first, so a truncated copy is caught without hashing: 12 bytes on disk against 34
    // recorded is Damaged at once, while size -1 skips this test.
    if (want.size >= 0 && st.st_size != want.size)
        return Damaged(c, reason,
                       "The stored copy is " + std::to_string(st.st_size) + " bytes where the backup saved " +
                           std::to_string(want.size) + ".");
    std::string md5;
    long long size = 0;
    if (const int rc = Md5_Of_Fd(fd.fd, md5, size); rc != 0) {
        // Md5_Of_Fd reports a negated errno, hence strerror(-rc).
        reason = std::string("The stored copy cannot be read: ") + strerror(-rc) + ".";
        return kCopyUnchecked;
    }
    // Compared case-insensitively, so hex digests that differ only in letter case match.
    if (strcasecmp(md5.c_str(), want.md5.c_str()) != 0)
        return Damaged(c, reason, "The stored copy's MD5 is " + md5 + " where the backup saved " + want.md5 + ".");
    return 0;
}

}  // namespace qlm::catalog
