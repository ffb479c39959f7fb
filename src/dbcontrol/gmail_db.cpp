/*
 * Stores one SQLite catalog of Gmail messages per task and account, one row per message keyed by
 * its Gmail id. A cache file and a mail summary are deleted together with it.
 * Gmail_Write_DB_Append inserts or replaces rows in one immediate transaction. The readers fill a
 * map for the next backup, list rows as JSON newest first, or count them. Folder and keyword
 * filters build their SQL only from constant fragments and bound parameters, and the folder picks
 * one of the flag columns.
 */
#include "dbcontrol/gmail_db.h"

#include <unistd.h>

#include <cstring>

#include "common/reqcheck.h"
#include "dbcontrol/catalog_common.h"
#include "dbcontrol/mail_summary_db.h"

using namespace qlm::catalog;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS gmail_sql_database(id INTEGER PRIMARY KEY AUTOINCREMENT,gmail_id TEXT NOT NULL,"
    "drive_localid TEXT NOT NULL,sned_name TEXT NOT NULL,send_mail TEXT NOT NULL,recipient_name TEXT NOT NULL,"
    "recipient_mail TEXT NOT NULL,date_str TEXT NOT NULL,date_timestamp INTEGER NOT NULL,subject TEXT NOT NULL,"
    "has_attachment INTEGER NOT NULL,Starred INTEGER NOT NULL,Important INTEGER NOT NULL,Sent INTEGER NOT NULL,"
    "Drafts INTEGER NOT NULL,Trash INTEGER NOT NULL);";

// Against the unique gmail_id index, OR REPLACE deletes the existing row and inserts a new one,
// which gets a fresh, larger id. A re-appended message therefore moves to the top of the ID DESC
// lists.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO gmail_sql_database (gmail_id,drive_localid,sned_name,send_mail,recipient_name,"
    "recipient_mail,date_str,date_timestamp,subject,has_attachment,Starred,Important,Sent,Drafts,Trash) VALUES "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// Used as the JSON form of every query here; its one entry maps the column drive_localid to the
// JSON key "localid" as text.
constexpr Json_Column kJsonForm[] = {{"drive_localid", "localid", Json_Kind::Text}};

// The folder's condition, always one of these constants: the request's folder name only picks it.
const char* Folder_Condition(const char* folder) {
    static constexpr const char* kFlagged[][2] = {
        {"Starred", "Starred = 1"}, {"Important", "Important = 1"}, {"Sent", "Sent = 1"},
        {"Drafts", "Drafts = 1"},   {"Trash", "Trash = 1"},
    };
    // NULL, or any name not listed, yields "1 = 1", so every row matches. Names are compared
    // case-sensitively, so "starred" lists the whole mailbox.
    if (folder) {
        for (const auto& f : kFlagged)
            if (strcmp(folder, f[0]) == 0) return f[1];
    }
    return "1 = 1";
}

// Binds parameters 1..15 in kInsert's column order and stops at the first failing bind, returning
// its SQLite code. has_attachment is stored as 0 or 1 whatever nonzero value the record holds.
int Bind_Gmail_Row(sqlite3_stmt* st, const std::string& id, const GmailData& g) {
    int rc = Bind_Text_Ref(st, 1, id);
    if (rc == SQLITE_OK) rc = Bind_Text_Ref(st, 2, g.strLocalID);
    if (rc == SQLITE_OK) rc = Bind_Text_Ref(st, 3, g.strSenderName);
    if (rc == SQLITE_OK) rc = Bind_Text_Ref(st, 4, g.strSenderMail);
    if (rc == SQLITE_OK) rc = Bind_Text_Ref(st, 5, g.strRecipientName);
    if (rc == SQLITE_OK) rc = Bind_Text_Ref(st, 6, g.strRecipientMail);
    if (rc == SQLITE_OK) rc = Bind_Text_Ref(st, 7, g.strDate);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 8, g.tDate);
    if (rc == SQLITE_OK) rc = Bind_Text_Ref(st, 9, g.strSubject);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 10, g.bHasAttachment != 0 ? 1 : 0);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 11, g.nStarred);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 12, g.nImportant);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 13, g.nSent);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 14, g.nDraft);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int(st, 15, g.nTrash);
    return rc;
}

// A NULL column leaves the record's default.
void Text_Field(sqlite3_stmt* st, int col, std::string& out) {
    if (sqlite3_column_type(st, col) != SQLITE_NULL) out = Column_String(st, col);
}
template <typename Int>
void Int_Field(sqlite3_stmt* st, int col, Int& out) {
    if (sqlite3_column_type(st, col) != SQLITE_NULL) out = static_cast<Int>(sqlite3_column_int64(st, col));
}

// The column numbers follow Gmail_Read_DB's SELECT: 0 is gmail_id and 1..14 are the fields in
// table order.
void Read_Gmail_Row(sqlite3_stmt* st, std::map<std::string, GmailData>& out) {
    GmailData g;
    Text_Field(st, 1, g.strLocalID);
    Text_Field(st, 2, g.strSenderName);
    Text_Field(st, 3, g.strSenderMail);
    Text_Field(st, 4, g.strRecipientName);
    Text_Field(st, 5, g.strRecipientMail);
    Text_Field(st, 6, g.strDate);
    Int_Field(st, 7, g.tDate);
    Text_Field(st, 8, g.strSubject);
    Int_Field(st, 9, g.bHasAttachment);
    Int_Field(st, 10, g.nStarred);
    Int_Field(st, 11, g.nImportant);
    Int_Field(st, 12, g.nSent);
    Int_Field(st, 13, g.nDraft);
    Int_Field(st, 14, g.nTrash);
    const std::string id = Column_String(st, 0);
    // Rows without an id or a local id are left out of the map.
    if (!id.empty() && !g.strLocalID.empty()) out[id] = std::move(g);
}

}  // namespace

std::string Gmail_Cache_File(const char* pszUserEmail, const char* pszTaskID) {
    // Both names must be single path components, so neither can leave the task folder; otherwise
    // the result is the empty string.
    if (pszUserEmail == nullptr || pszTaskID == nullptr || !qlm::Is_Single_Path_Component(pszUserEmail) ||
        !qlm::Is_Single_Path_Component(pszTaskID))
        return "";
    return Catalog_Folder(Kind::Gmail, pszTaskID) + "/" + pszUserEmail + ".cache";
}

int Gmail_SQL_Open_Datebase(sqlite3** ppDb, const char* pszUserEmail, const char* pszTaskID, bool bDelOldDBIfExist) {
    // Deletion runs only when both names pass Gmail_Cache_File's checks. It removes the catalog,
    // the cache file and the mail summary together, so none outlives the others.
    if (bDelOldDBIfExist && !Gmail_Cache_File(pszUserEmail, pszTaskID).empty()) {
        Remove_Catalog_Files(Catalog_File(Kind::Gmail, pszUserEmail, pszTaskID));
        unlink(Gmail_Cache_File(pszUserEmail, pszTaskID).c_str());
        Remove_Catalog_Files(qlm::Mail_Summary_File(pszUserEmail, pszTaskID));
    }
    return Open_Catalog_For_Caller(Kind::Gmail, ppDb, pszUserEmail, pszTaskID, Open_Mode::Reader);
}

int Gmail_SQL_Create_Table(sqlite3* db) {
    if (db == nullptr) return -22;
    if (Exec_Constant(db, kCreateTable) != SQLITE_OK) return -161;
    // This unique gmail_id index is what makes kInsert's OR REPLACE replace a row instead of
    // adding a second row for the same message.
    if (Exec_Constant(db, "CREATE UNIQUE INDEX IF NOT EXISTS idx_gmail_drive_id ON gmail_sql_database(gmail_id);") !=
        SQLITE_OK)
        return -161;
    return 0;
}

int Gmail_Write_DB_Append(const std::map<std::string, GmailData>& mapGmailData, const char* pszUserEmail,
                          const char* pszTaskID, sqlite3* /*pLogDb*/) {
    if (pszUserEmail == nullptr || pszTaskID == nullptr) return -22;
    // An empty map returns before any file is opened or created.
    if (mapGmailData.empty()) return 0;
    New_Catalog_Guard made(Kind::Gmail, pszUserEmail, pszTaskID);
    DbHandle db;
    if (const int rc = Open_Catalog(Kind::Gmail, pszUserEmail, pszTaskID, Open_Mode::Writer, db); rc != 0)
        return rc == -22 ? -22 : -161;
    Exec_Constant(db.get(), "PRAGMA journal_mode=WAL;");
    Exec_Constant(db.get(), "PRAGMA synchronous=NORMAL;");
    // A whole pass re-appends every message; without a limit the WAL would keep that size.
    Exec_Constant(db.get(), "PRAGMA journal_size_limit=67108864;");
    if (Gmail_SQL_Create_Table(db.get()) != 0) return -161;
    Transaction txn(db.get());
    // BEGIN IMMEDIATE takes the write lock at the start, so a competing writer is met here, before
    // any row is inserted.
    if (txn.Begin_Immediate() != SQLITE_OK) return -161;
    StmtHandle stmt;
    if (Prepare(db.get(), kInsert, stmt) != SQLITE_OK) return -161;
    int failed = 0;
    for (const auto& [id, g] : mapGmailData) {
        // A failing row is counted and skipped, and the rows that succeed are still committed. For
        // example, 100 messages with 2 failures commit 98 rows and return -161.
        if (Bind_Gmail_Row(stmt.get(), id, g) == SQLITE_OK && Step_Row(stmt.get()) == 0) continue;
        ++failed;
        // A row that failed only itself leaves the transaction open; one that ended it did not.
        if (sqlite3_get_autocommit(db.get())) return -161;
    }
    stmt.reset();
    // made.Kept receives the commit result. A failed commit returns -161 whatever failed counts.
    if (made.Kept(txn.Commit() == SQLITE_OK ? 0 : -161) != 0) return -161;
    return failed == 0 ? 0 : -161;
}

int Gmail_Read_DB(std::map<std::string, GmailData>& mapGmailData, const char* pszUserEmail, const char* pszTaskID) {
    if (pszUserEmail == nullptr || pszTaskID == nullptr) return -22;
    std::map<std::string, GmailData> read;
    const int rc = Read_Records(
        Kind::Gmail, pszUserEmail, pszTaskID, "gmail_sql_database",
        "SELECT gmail_id,drive_localid,sned_name,send_mail,recipient_name,recipient_mail,date_str,date_timestamp,"
        "subject,has_attachment,Starred,Important,Sent,Drafts,Trash FROM gmail_sql_database;",
        [&](sqlite3_stmt* st) { Read_Gmail_Row(st, read); }, true);
    // On a read error the caller's map is left as it was.
    if (rc != 0) return rc;
    // merge moves into read only those caller entries whose ids the catalog lacks; swap then hands
    // the union to the caller. For example, caller {a,b} and catalog {b,c} give {a, the catalog's
    // b, c}.
    read.merge(mapGmailData);  // catalog rows replace the caller's entries of the same id
    mapGmailData.swap(read);
    return 0;
}

int Gmail_Read_Subjects(std::vector<std::pair<std::string, std::string>>& out, const char* pszUserEmail,
                        const char* pszTaskID) {
    // Pairs of local id and subject in ascending id order, oldest row first.
    return Reported(Read_Text_Pairs(Kind::Gmail, pszUserEmail, pszTaskID, "gmail_sql_database",
                                    "SELECT drive_localid,subject FROM gmail_sql_database ORDER BY ID;", out));
}

int Gmail_Delete_DB(const char* pszTaskID, const char* pszUserEmail, const char* pszGmailID) {
    // A NULL message id is rejected before the catalog is opened.
    if (pszGmailID == nullptr) return -22;
    return Run_Change(Kind::Gmail, pszUserEmail, pszTaskID, "DELETE FROM gmail_sql_database WHERE gmail_id = ?;",
                      {std::string(pszGmailID)});
}

int Gmail_Get_DB_Data(PT_JSON jsonList, const char* pszUserEmail, const char* pszTaskID) {
    return Reported(Query_Json(Kind::Gmail, pszUserEmail, pszTaskID, "SELECT * from gmail_sql_database ORDER BY ID DESC;",
                               {}, kJsonForm, jsonList));
}

int Gmail_Get_DB_Data_For_Pagination(PT_JSON jsonList, const char* pszUserEmail, const char* pszTaskID, int iStart,
                                     int iLimit, const char* pszKeyWord, const char* pszFolder) {
    // Only a constant from Folder_Condition is spliced into the SQL; the keyword, start and limit
    // are bound as parameters.
    std::string sql = std::string("SELECT * FROM gmail_sql_database WHERE ") + Folder_Condition(pszFolder);
    std::vector<Bind_Value> binds{static_cast<long long>(iStart), static_cast<long long>(iLimit)};
    if (pszKeyWord && *pszKeyWord) {
        // The five LIKE tests share parameter ?3, bound once as the third value. They are
        // parenthesized so the folder condition still applies to each of them.
        sql += " AND (sned_name LIKE ?3 OR send_mail LIKE ?3 OR recipient_name LIKE ?3 OR recipient_mail LIKE ?3 OR "
               "subject LIKE ?3)";
        binds.emplace_back(Like_Contains(pszKeyWord));
    }
    // LIMIT ?1,?2 is offset, then count: iStart 20 with iLimit 10 gives the 21st to 30th newest
    // rows of the filter.
    sql += " ORDER BY ID DESC LIMIT ?1,?2;";
    return Read_Whole(Query_Json(Kind::Gmail, pszUserEmail, pszTaskID, sql.c_str(), binds, kJsonForm, jsonList));
}

int Gmail_Get_Number_Of_Record(const char* pszUserEmail, const char* pszTaskID, const char* pszFolder) {
    const std::string sql = std::string("SELECT COUNT(*) FROM gmail_sql_database WHERE ") + Folder_Condition(pszFolder) + ";";
    return Query_Count_Or_Failed(Kind::Gmail, pszUserEmail, pszTaskID, sql.c_str(), {});
}

int Gmail_Get_DB_Data_For_Advance_Search(PT_JSON jsonList, const char* pszUserEmail, const char* pszTaskID,
                                         const char* pszSenderKeyWord, const char* pszRecipientKeyWord,
                                         const char* pszSubjectKeyWord, int iDateEarly, int iDateLate,
                                         int iHasAttachment) {
    // Each criterion that is given adds a condition; a NULL keyword, or an iHasAttachment other
    // than 0 or 1, adds none. Sender and recipient are matched by name only, not by address.
    Where w;
    if (pszSenderKeyWord) w.Add("sned_name LIKE ?", {Like_Contains(pszSenderKeyWord)});
    if (pszRecipientKeyWord) w.Add("recipient_name LIKE ?", {Like_Contains(pszRecipientKeyWord)});
    if (pszSubjectKeyWord) w.Add("subject LIKE ?", {Like_Contains(pszSubjectKeyWord)});
    if (iHasAttachment == 0 || iHasAttachment == 1) w.Add("has_attachment = ?", {static_cast<long long>(iHasAttachment)});
    w.Add_Range("date_timestamp", iDateEarly, iDateLate);
    // With no condition at all, nothing is queried, the list stays as it was, and 0 is returned.
    if (w.empty()) return 0;
    const std::string sql = "SELECT * FROM gmail_sql_database WHERE " + w.sql + " ORDER BY ID DESC;";
    return Read_Whole(Query_Json(Kind::Gmail, pszUserEmail, pszTaskID, sql.c_str(), w.binds, kJsonForm, jsonList));
}

int Gmail_Get_Folder_Counts(const char* pszUserEmail, const char* pszTaskID, int (&counts)[6]) {
    DbHandle db;
    if (const int rc = Open_Catalog(Kind::Gmail, pszUserEmail, pszTaskID, Open_Mode::Reader, db); rc != 0)
        return Reported(rc);
    StmtHandle stmt;
    // TOTAL yields 0.0 rather than NULL for an empty table, so every count then reads 0;
    // sqlite3_column_int converts the float.
    if (Prepare(db.get(),
                "SELECT COUNT(*), TOTAL(Starred = 1), TOTAL(Important = 1), TOTAL(Sent = 1), TOTAL(Drafts = 1), "
                "TOTAL(Trash = 1) FROM gmail_sql_database;",
                stmt) != SQLITE_OK ||
        sqlite3_step(stmt.get()) != SQLITE_ROW)
        return -161;
    // counts gets the total first, then Starred, Important, Sent, Drafts and Trash, in the
    // SELECT's order. On any failure it is left untouched.
    for (int i = 0; i < 6; ++i) counts[i] = sqlite3_column_int(stmt.get(), i);
    return 0;
}
