#include "dbcontrol/catalog_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "common/paths.h"
#include "common/reqcheck.h"
#include "plat_file.h"

namespace qlm::catalog {

namespace {

// The files SQLite keeps beside a catalog file (the file itself first).
constexpr const char* kCompanions[] = {"", "-journal", "-wal", "-shm"};

// Gives the folder name under the backup root for each kind. The switch has no default, so the
// final return covers a Kind value outside the enumerators.
const char* Kind_Folder(Kind kind) {
    switch (kind) {
        case Kind::Drive: return "drive_db";
        case Kind::SharedDrive: return "shared_drive_db";
        case Kind::SharedDriveMap: return "shared_drive_map_db";
        case Kind::Gmail: return "gmail_db";
        case Kind::Contact: return "contact_db";
        case Kind::GroupContact: return "group_contact_db";
        case Kind::Calendar: return "calendar_db";
    }
    return "unknown_db";
}

}  // namespace

// A fresh file must not meet a journal or WAL of the file it replaces: SQLite would take a
// stale journal as hot and "recover" old pages into the new database.
void Remove_Catalog_Files(const std::string& file) {
    // The empty first suffix removes the catalog file itself. Each unlink result is ignored, since
    // an absent companion is the usual case.
    for (const char* suffix : kCompanions) unlink((file + suffix).c_str());
}

bool File_Damaged(const std::string& file, int busyMs) {
    struct stat st;
    // A missing file counts as not damaged, and so does any other stat failure.
    if (stat(file.c_str(), &st) != 0) return false;
    sqlite3* raw = nullptr;
    // The file is opened read-write without CREATE, so the check never makes a new empty file.
    const int open = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // The handle is wrapped before the open result is tested, so a handle that sqlite3_open_v2
    // hands out on failure is still closed.
    DbHandle db(raw);
    // A failed open is treated as a passing state, not as damage.
    if (open != SQLITE_OK) return false;
    Configure_Handle(raw, busyMs);
    // Only these two codes mean bad content. SQLITE_BUSY or an I/O error yields false.
    auto damaged = [](int rc) { return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT; };
    StmtHandle stmt;
    int rc = Prepare(db.get(), "PRAGMA quick_check;", stmt);
    // Preparing reads the schema, so a file that is not a database can already fail here. Both the
    // returned code and the handle's last code are tested.
    if (rc != SQLITE_OK) return damaged(rc) || damaged(sqlite3_errcode(db.get()));
    rc = sqlite3_step(stmt.get());
    // quick_check yields the single row "ok" when it finds nothing wrong. Any other first row is a
    // problem report, so the file counts as damaged.
    if (rc == SQLITE_ROW) return Column_String(stmt.get(), 0) != "ok";
    // Masking with 0xff reduces an extended code to its primary code. For example,
    // SQLITE_CORRUPT_INDEX then compares equal to SQLITE_CORRUPT.
    return damaged(rc) || damaged(sqlite3_extended_errcode(db.get()) & 0xff);
}

bool Catalog_Damaged(Kind kind, const char* key, const char* task) {
    if (key == nullptr || task == nullptr) return false;
    // Null or rejected names return false before any path is built from them.
    if (!qlm::Is_Single_Path_Component(key) || !qlm::Is_Single_Path_Component(task)) return false;
    return File_Damaged(Catalog_File(kind, key, task), Busy_Ms(kind));
}

int Aside_Name(const std::string& file, std::string& aside) {
    const time_t now = qlm::Now();
    struct tm tm {};
    char stamp[32];
    // Returns -161 when local time or the stamp cannot be made. The format yields 15 characters,
    // well within the 32-byte buffer.
    if (localtime_r(&now, &tm) == nullptr || strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm) == 0) return -161;
    aside = file + ".unreadable-" + stamp;
    // A second damage within the same second must not overwrite the first copy.
    struct stat st;
    for (int n = 1; lstat(aside.c_str(), &st) == 0; ++n) aside = file + ".unreadable-" + stamp + "-" + std::to_string(n);
    return 0;
}

int Move_File_Aside(const std::string& file, std::string& moved) {
    std::string aside;
    if (Aside_Name(file, aside) != 0) return -161;
    // The catalog file moves first. If it cannot be renamed, nothing else is moved.
    if (rename(file.c_str(), aside.c_str()) != 0) return -161;
    for (const char* suffix : kCompanions)
        if (suffix[0] != '\0') rename((file + suffix).c_str(), (aside + suffix).c_str());
    moved = aside;
    return 0;
}

int Move_Catalog_Aside(Kind kind, const char* key, const char* task, std::string& moved) {
    // Builds the path from key and task as given and delegates to Move_File_Aside.
    return Move_File_Aside(Catalog_File(kind, key, task), moved);
}

bool Catalog_Names_Fit(Kind kind, const char* key, const char* task) {
    // Gets the per-name length limit in the task folder. pathconf returns -1 when the folder does
    // not exist yet.
    long max = pathconf(Catalog_Folder(kind, task).c_str(), _PC_NAME_MAX);
    if (max <= 0) max = NAME_MAX;  // the folder is not made yet
    const std::string file = Catalog_File(kind, key, task);
    // Measures only the last path component. For ".../task/abc.db", rfind finds the final slash,
    // so name is 6.
    const size_t name = file.size() - file.rfind('/') - 1;
    // Every companion must fit, so "-journal" (8 characters) decides. With a limit of 255, a
    // 250-character name alone fits, but 250 + 8 does not, so the result is false.
    for (const char* suffix : kCompanions)
        if (name + strlen(suffix) > static_cast<size_t>(max)) return false;
    return true;
}

// Gmail waits 5000 ms; every other kind waits 10000 ms.
int Busy_Ms(Kind kind) { return kind == Kind::Gmail ? 5000 : 10000; }

// task is appended as given. The open, damage and guard routines check it before calling this.
std::string Catalog_Folder(Kind kind, const char* task) {
    return qlm::Backup_Service_Dir(Kind_Folder(kind)) + "/" + task;
}

std::string Catalog_File(Kind kind, const char* key, const char* task) {
    std::string file = Catalog_Folder(kind, task) + "/" + key;
    // The mapping kind yields "<key>_mapping.db"; every other kind yields "<key>.db".
    file += kind == Kind::SharedDriveMap ? "_mapping.db" : ".db";
    return file;
}

void Configure_Handle(sqlite3* db, int busyMs) {
    sqlite3_busy_timeout(db, busyMs);
    // With the attached-database limit at 0, any ATTACH statement on this handle fails.
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
}

int Open_Catalog(Kind kind, const char* key, const char* task, Open_Mode mode, DbHandle& out) {
    // out is cleared first, so the caller holds no handle on any failure path.
    out.reset();
    if (key == nullptr || task == nullptr) return -22;
    if (!qlm::Is_Single_Path_Component(key) || !qlm::Is_Single_Path_Component(task)) return -22;
    const std::string file = Catalog_File(kind, key, task);
    int flags = SQLITE_OPEN_READWRITE;
    if (mode == Open_Mode::Reader) {
        struct stat st;
        // A reader never creates the file. A missing file or missing path folder gives kMissing;
        // any other stat error gives -161.
        if (stat(file.c_str(), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? kMissing : -161;
    } else {
        const std::string folder = Catalog_Folder(kind, task);
        // The Create_Path result is ignored. If the folder still cannot be made, sqlite3_open_v2
        // fails and -161 is returned.
        if (access(folder.c_str(), F_OK) != 0) smbbackup::Create_Path(folder.c_str(), 0700);
        // Removal happens before the open, so the new file never meets the old journal.
        if (mode == Open_Mode::Writer_Fresh) Remove_Catalog_Files(file);
        flags |= SQLITE_OPEN_CREATE;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    DbHandle db(raw);  // sqlite3_open_v2 hands out a handle even on failure
    if (rc != SQLITE_OK) return -161;
    Configure_Handle(raw, Busy_Ms(kind));
    // Ownership passes to out only after the handle is configured.
    out = std::move(db);
    return 0;
}

int Open_Catalog_For_Caller(Kind kind, sqlite3** ppDb, const char* key, const char* task, Open_Mode mode) {
    if (ppDb == nullptr) return -22;
    *ppDb = nullptr;
    DbHandle db;
    const int rc = Open_Catalog(kind, key, task, mode, db);
    // kMissing is folded into -161 here, so these callers cannot tell a missing catalog from an
    // unreadable one.
    if (rc != 0) return rc == -22 ? -22 : -161;
    *ppDb = db.release();
    return 0;
}

// No callback and no error-message pointer are passed; only the result code reaches the caller.
int Exec_Constant(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int Prepare(sqlite3* db, const char* sql, StmtHandle& out) {
    sqlite3_stmt* raw = nullptr;
    // A length of -1 reads sql up to its terminator. The tail is not kept, so any text after the
    // first statement is not run.
    const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    // out is reset even on failure, where raw is null, so a stale statement never stays in out.
    out.reset(raw);
    return rc;
}

int Table_Exists(sqlite3* db, const char* table) {
    StmtHandle stmt;
    // The name is bound, not spliced into the text, so it needs no quoting.
    if (Prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?;", stmt) != SQLITE_OK) return -161;
    sqlite3_bind_text(stmt.get(), 1, table, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) return 1;
    // Any step result other than ROW or DONE is an error.
    return rc == SQLITE_DONE ? 0 : -161;
}

int Bind_Text_Ref(sqlite3_stmt* stmt, int index, const std::string& text) {
    // With SQLITE_STATIC, SQLite keeps the pointer, not a copy. The explicit length keeps embedded
    // NUL bytes.
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// Parameters are numbered from 1 in vector order. At the first failed bind its code is returned,
// and later parameters stay unbound. Texts are bound by reference, so values must outlive the
// statement's use.
int Bind_All(sqlite3_stmt* stmt, const std::vector<Bind_Value>& values) {
    int index = 1;
    for (const Bind_Value& v : values) {
        int rc = SQLITE_OK;
        if (const auto* text = std::get_if<std::string>(&v))
            rc = Bind_Text_Ref(stmt, index, *text);
        else if (const auto* num = std::get_if<long long>(&v))
            rc = sqlite3_bind_int64(stmt, index, *num);
        else
            rc = sqlite3_bind_null(stmt, index);
        // A monostate value reaches the else branch above and binds SQL NULL.
        if (rc != SQLITE_OK) return rc;
        ++index;
    }
    return SQLITE_OK;
}

void Where::Add(const std::string& constantCondition, std::initializer_list<Bind_Value> values) {
    // Values are appended after earlier ones, so binds follow placeholder order. Add("a = ?", {1})
    // then Add("b = ?", {2}) gives "a = ? AND b = ?" with binds {1, 2}.
    if (!sql.empty()) sql += " AND ";
    sql += constantCondition;
    binds.insert(binds.end(), values.begin(), values.end());
}

void Where::Add_Range(const char* column, long long early, long long late) {
    const std::string col(column);
    // Zero or a negative value means no bound. Early 100 with late 0 gives "col >= ?" bound to
    // 100; both 0 add nothing.
    if (early > 0 && late > 0)
        Add(col + " >= ? AND " + col + " <= ?", {early, late});
    else if (early > 0)
        Add(col + " >= ?", {early});
    else if (late > 0)
        Add(col + " <= ?", {late});
}

std::string Like_Contains(const char* keyword) {
    std::string pattern = "%";
    // A null keyword yields "%%", which matches every non-null text.
    if (keyword) pattern += keyword;
    pattern += "%";
    return pattern;
}

std::string Like_Contains_Literal(const char* keyword) {
    std::string pattern = "%";
    for (const char* p = keyword ? keyword : ""; *p; ++p) {
        // Each listed character gets a '/' before it, so "50%" becomes "%50/%%". A null keyword
        // yields "%%".
        if (strchr("%_/()[]", *p)) pattern += '/';
        pattern += *p;
    }
    pattern += "%";
    return pattern;
}

namespace {

int Add_Column(PT_JSON dict, const Json_Column& col, const char* text) {
    switch (col.kind) {
        case Json_Kind::Integer: return smbbackup::Json_Dict_Add_Integer_String(dict, col.key, text);
        case Json_Kind::Text_Or_Epoch:
            // A NULL column under Text_Or_Epoch also gets the epoch string, not JSON null.
            return Json_Dict_Add_Str(dict, col.key, (text && *text) ? text : "1970-01-01T00:00:00Z");
        case Json_Kind::Text: break;
    }
    return Json_Dict_Add_Str(dict, col.key, text);
}

}  // namespace

int Rows_Each_Json(sqlite3_stmt* stmt, Json_Form form, const Json_Row_Sink& onRow) {
    const int n = sqlite3_column_count(stmt);
    // The column-to-form lookup is built once per statement, not per row. An entry stays null
    // where the column is not in form.
    std::vector<const Json_Column*> byIndex(n, nullptr);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        // When a name appears twice in form, the last matching entry wins.
        for (const Json_Column& col : form)
            if (name && strcmp(col.column, name) == 0) byIndex[i] = &col;
    }
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return 0;
        if (rc != SQLITE_ROW) return -161;
        // A fresh dictionary is made for each row. If onRow does not release it, it is freed at
        // the end of this iteration.
        RAIIful_Json dict(Json_Dict_Init());
        if (!dict) return -161;
        for (int i = 0; i < n; ++i) {
            if (!byIndex[i]) continue;
            // sqlite3_column_text returns null for SQL NULL, and that null is passed on as is.
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            if (Add_Column(dict.get(), *byIndex[i], text) != 0) return -161;
        }
        // A non-zero sink result stops with -161. Rows taken before that stay with the sink.
        if (onRow(dict) != 0) return -161;
    }
}

Json_Row_Sink List_Appender(PT_JSON list) {
    // list is captured by value, so it must outlive the sink. release passes the row's ownership
    // to the list.
    return [list](RAIIful_Json& row) { return Json_List_Add_Dict(list, row.release()); };
}

int Rows_To_Json(sqlite3_stmt* stmt, PT_JSON list, Json_Form form) {
    return Rows_Each_Json(stmt, form, List_Appender(list));
}

int Query_Json_Each(Kind kind, const char* key, const char* task, const char* sql,
                    const std::vector<Bind_Value>& binds, Json_Form form, const Json_Row_Sink& onRow) {
    DbHandle db;
    // Open errors pass through unchanged: -22, kMissing or -161.
    if (const int rc = Open_Catalog(kind, key, task, Open_Mode::Reader, db); rc != 0) return rc;
    StmtHandle stmt;
    if (Prepare(db.get(), sql, stmt) != SQLITE_OK) return -161;
    if (Bind_All(stmt.get(), binds) != SQLITE_OK) return -161;
    return Rows_Each_Json(stmt.get(), form, onRow);
}

int Query_Json(Kind kind, const char* key, const char* task, const char* sql,
               const std::vector<Bind_Value>& binds, Json_Form form, PT_JSON list) {
    if (list == nullptr) return -22;
    return Query_Json_Each(kind, key, task, sql, binds, form, List_Appender(list));
}

int Query_Count_Checked(Kind kind, const char* key, const char* task, const char* sql,
                        const std::vector<Bind_Value>& binds, long long& count) {
    // count is zeroed first, so it is 0 on every failure path.
    count = 0;
    DbHandle db;
    // Read_Whole turns kMissing into a 0 result with count 0.
    if (const int rc = Open_Catalog(kind, key, task, Open_Mode::Reader, db); rc != 0) return Read_Whole(rc);
    StmtHandle stmt;
    if (Prepare(db.get(), sql, stmt) != SQLITE_OK) return -161;
    if (Bind_All(stmt.get(), binds) != SQLITE_OK) return -161;
    long long last = 0;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) last = sqlite3_column_int64(stmt.get(), 0);
    if (rc != SQLITE_DONE) return -161;
    count = last;
    return 0;
}

int Query_Count_Or_Failed(Kind kind, const char* key, const char* task, const char* sql,
                          const std::vector<Bind_Value>& binds) {
    long long count = 0;
    // Any failure, including -22, becomes -1. A missing catalog gives 0.
    return Query_Count_Checked(kind, key, task, sql, binds, count) == 0 ? static_cast<int>(count) : -1;
}

long long Query_Count(Kind kind, const char* key, const char* task, const char* sql,
                      const std::vector<Bind_Value>& binds) {
    long long count = 0;
    // Here a failure and a true zero return the same value.
    return Query_Count_Checked(kind, key, task, sql, binds, count) == 0 ? count : 0;
}

int Step_Row(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    // Reset and clearing happen whatever the step returned, so after a failed row the statement is
    // ready too. Texts bound by reference need only live until here. A step that yields a row
    // counts as failure.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? 0 : -161;
}

Transaction::~Transaction() {
    // Only an open transaction is rolled back. A failed Begin_Immediate or a successful Commit
    // leaves m_open false; a failed Commit leaves it set, so the rollback runs here.
    if (m_open) Exec_Constant(m_db, "ROLLBACK;");
}

int Transaction::Begin_Immediate() {
    // IMMEDIATE takes the write lock at once, so a busy database is waited on here, up to the busy
    // time-out, before any statement runs.
    const int rc = Exec_Constant(m_db, "BEGIN IMMEDIATE;");
    m_open = rc == SQLITE_OK;
    return rc;
}

int Transaction::Commit() {
    const int rc = Exec_Constant(m_db, "COMMIT;");
    if (rc == SQLITE_OK) m_open = false;
    return rc;
}

namespace {

// Prepares the insert and hands it to the row writer inside the open transaction, then commits.
int Insert_And_Commit(sqlite3* db, Transaction& txn, const char* insertSql, const Row_Writer& rows) {
    StmtHandle stmt;
    if (Prepare(db, insertSql, stmt) != SQLITE_OK) return -161;
    if (rows(stmt.get()) != 0) return -161;
    // The insert is finalized before COMMIT, so no statement of it stays active when the
    // transaction ends.
    stmt.reset();
    return txn.Commit() == SQLITE_OK ? 0 : -161;
}

}  // namespace

New_Catalog_Guard::New_Catalog_Guard(Kind kind, const char* key, const char* task) {
    // Rejected or null names leave the guard unarmed with an empty file, so the destructor does
    // nothing.
    if (key == nullptr || task == nullptr || !qlm::Is_Single_Path_Component(key) ||
        !qlm::Is_Single_Path_Component(task))
        return;
    file = Catalog_File(kind, key, task);
    struct stat st;
    // The guard arms only when lstat confirms ENOENT. Any other error leaves an existing file
    // untouched.
    bArmed = lstat(file.c_str(), &st) != 0 && errno == ENOENT;
}

New_Catalog_Guard::~New_Catalog_Guard() {
    // Removes the companions too, so a journal left by the failed write goes with the file.
    if (bArmed) Remove_Catalog_Files(file);
}

int Upsert_Catalog(Kind kind, const char* key, const char* task, const char* createTable,
                   std::span<const char* const> createIndexes, bool emptyData, const char* insertSql,
                   const Row_Writer& rows, int* failedStage) {
    // Records the failing stage when asked and passes rc through.
    auto fail = [failedStage](int stage, int rc) {
        if (failedStage) *failedStage = stage;
        return rc;
    };
    New_Catalog_Guard made(kind, key, task);  // before the handle: it acts once the handle is closed
    DbHandle db;
    if (const int rc = Open_Catalog(kind, key, task, Open_Mode::Writer, db); rc != 0)
        return fail(0, rc == -22 ? -22 : -161);
    // A large page cache keeps a big upsert from spilling, which would hold the exclusive lock
    // against readers for the rest of the transaction.
    Exec_Constant(db.get(), "PRAGMA cache_size=-65536;");
    // Table, indexes and rows share one transaction: a new catalog costs one commit and its syncs,
    // not one for each statement of its set-up.
    Transaction txn(db.get());
    // Stage 1 covers both a failed BEGIN and a failed CREATE TABLE.
    if (txn.Begin_Immediate() != SQLITE_OK) return fail(1, -161);
    if (Exec_Constant(db.get(), createTable) != SQLITE_OK) return fail(1, -161);
    for (const char* index : createIndexes)
        if (Exec_Constant(db.get(), index) != SQLITE_OK) return fail(2, -161);
    // With no data, table and indexes are committed alone. A failed commit reports stage 2, and
    // Kept keeps the file only on 0.
    if (emptyData) return made.Kept(txn.Commit() == SQLITE_OK ? 0 : fail(2, -161));
    // An insert failure and a commit failure both report stage 3. txn rolls back, db closes, and
    // then the guard removes a file this call created.
    if (Insert_And_Commit(db.get(), txn, insertSql, rows) != 0) return fail(3, -161);
    return made.Kept(0);
}

int Rewrite_Snapshot(Kind kind, const char* key, const char* task, const char* dropTable,
                     const char* createTable, const char* insertSql, const Row_Writer& rows) {
    // One guard covers both attempts, so the file's absence is judged once, before the first open.
    New_Catalog_Guard made(kind, key, task);
    for (int attempt = 0; attempt < 2; ++attempt) {
        DbHandle db;
        // The first attempt opens the file as it is. The second removes it and its companions
        // first.
        const Open_Mode mode = attempt == 0 ? Open_Mode::Writer : Open_Mode::Writer_Fresh;
        if (const int rc = Open_Catalog(kind, key, task, mode, db); rc != 0) return rc == -22 ? -22 : -161;
        Transaction txn(db.get());
        int rc = txn.Begin_Immediate();
        if (rc == SQLITE_OK) rc = Exec_Constant(db.get(), dropTable);
        // Only a file SQLite rejects as not a database or as corrupt is retried. continue ends the
        // iteration, so txn rolls back and db closes before the fresh open removes the files.
        if ((rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) && attempt == 0) continue;  // start afresh
        // A busy or other error returns without a retry, and the old snapshot stays.
        if (rc != SQLITE_OK) return -161;
        if (Exec_Constant(db.get(), createTable) != SQLITE_OK) return -161;
        return made.Kept(Insert_And_Commit(db.get(), txn, insertSql, rows));
    }
    return -161;
}

int Run_Change(Kind kind, const char* key, const char* task, const char* sql,
               const std::vector<Bind_Value>& binds) {
    DbHandle db;
    // Reader mode keeps a missing catalog from being created. The handle is still read-write, so
    // the change can be written.
    if (const int rc = Open_Catalog(kind, key, task, Open_Mode::Reader, db); rc != 0)
        return rc == -22 ? -22 : -161;
    StmtHandle stmt;
    if (Prepare(db.get(), sql, stmt) != SQLITE_OK) return -161;
    if (Bind_All(stmt.get(), binds) != SQLITE_OK) return -161;
    // No explicit transaction is begun, so SQLite commits the single statement on its own. A
    // statement that yields a row counts as failure.
    return sqlite3_step(stmt.get()) == SQLITE_DONE ? 0 : -161;
}

int Read_Records(Kind kind, const char* key, const char* task, const char* table, const char* sql,
                 const std::function<void(sqlite3_stmt*)>& onRow, bool printError) {
    DbHandle db;
    if (const int rc = Open_Catalog(kind, key, task, Open_Mode::Reader, db); rc != 0) {
        // A catalog never written reads as empty.
        if (rc == kMissing) return 0;
        return rc == -22 ? -22 : -161;
    }
    auto fail = [&](int code) {
        // Diagnostics go to stderr: stdout carries a request's one reply.
        if (printError) fprintf(stderr, "%s(%d)\n", sqlite3_errmsg(db.get()), code);
        return -161;
    };
    // The table is checked before preparing, since preparing a query on a missing table fails.
    const int exists = Table_Exists(db.get(), table);
    if (exists < 0) return fail(sqlite3_errcode(db.get()));
    if (exists == 0) return 0;  // no table yet: nothing backed up
    StmtHandle stmt;
    if (const int rc = Prepare(db.get(), sql, stmt); rc != SQLITE_OK) return fail(rc);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) onRow(stmt.get());
    return rc == SQLITE_DONE ? 0 : fail(rc);
}

int Read_Text_Pairs(Kind kind, const char* key, const char* task, const char* table, const char* sql,
                    std::vector<std::pair<std::string, std::string>>& out) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Rows are read into a local vector, so out stays untouched on failure.
    const int rc = Read_Records(kind, key, task, table, sql, [&](sqlite3_stmt* st) {
        pairs.emplace_back(Column_String(st, 0), Column_String(st, 1));
    });
    if (rc == 0) out.swap(pairs);
    return rc;
}

std::string Column_String(sqlite3_stmt* stmt, int col) {
    const unsigned char* text = sqlite3_column_text(stmt, col);
    // sqlite3_column_bytes is called after sqlite3_column_text, so the length is that of the text
    // form, and embedded NUL bytes are kept.
    return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, col)) : std::string();
}

}  // namespace qlm::catalog
