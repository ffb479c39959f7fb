/*
 * Helpers shared by the Drive backup: they build log contexts, write stored FAIL rows, and run the
 * external tools (scoutix, tallyx, gam) with stdout sent to private temporary files and stderr to
 * a caller-given error file. Run_Tool runs one command line, and Run_Checked_Listing repeats it
 * until a caller-supplied check of the output passes. Run_Scoutix_List, List_Tree, List_Files and
 * Order_Users_By_Usage all build on that pair. The error file is the state these calls share:
 * IsConnectionError reads it after every run to tell a lost connection from a plain failure. The
 * rest decides whether a stored copy is current and downloads a file into a ".tmp" beside its
 * final path, renaming it only once the copy checks out.
 */
#include "backup/drive_backup_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "appgenerallib/keystore.h"
#include "backup/drive_backup.h"
#include "common/clock.h"
#include "common/cmdrun.h"
#include "common/csvreader.h"
#include "common/digest.h"
#include "common/filehelpers.h"
#include "common/gam_status.h"
#include "common/listing_check.h"
#include "common/paths.h"
#include "common/shellquote.h"
#include "common/timeconv.h"
#include "dbcontrol/shared_drive_db.h"
#include "common/toolcmd.h"
#include "log/log_db.h"
#include "mission/worker.h"
#include "orvenna_task.h"
#include "plat_string.h"

namespace qlm::drivebk {

namespace {

// The hand-picked ids of a task as a set; bAll when no selection applies. With auto-add off the
// hand-picked list is the selection even when it is empty (or stored as no text at all): nobody
// picked means nobody backed up, as the record's backed-up amount says.
void Selection(int nAutoAdd, const char* pszManual, bool& bAll, std::set<std::string>& ids) {
    // Any nonzero auto-add turns the selection off. For example, nAutoAdd=0 with pszManual ""
    // leaves bAll false and ids empty, so no account or drive is selected.
    bAll = nAutoAdd != 0;
    if (bAll || pszManual == nullptr || *pszManual == '\0') return;
    RAIIful_Json list(Json_From_String(pszManual));
    // Entries that are not strings give a null pointer and are skipped, so only string ids take
    // part in the selection.
    for (int i = 0; i < Json_List_Size(list.get()); ++i) {
        const char* s = Json_Get_String(Json_List_Child(list.get(), i));
        if (s != nullptr) ids.insert(s);
    }
}

std::string Str(PT_JSON o, const char* key) {
    const char* s = nullptr;
    // A missing key or a non-string value gives an empty string; callers treat that as absent, for
    // example by dropping users with no Email.
    return Json_Dict_Find_Str(o, key, s) == 0 ? std::string(s) : std::string();
}

// scoutix's JSON reply with its list under listKey; "<what> of domain <admin>" names it in the FAIL
// row of a reply that fails its check.
int Run_Scoutix_List(const char* pszOption, const char* pszListKey, const char* pszWhat, GWSTask* pTask,
                     const LogCtx& ctx, const std::string& errPath, RAIIful_Json& out, PT_JSON& list) {
    // The guard removes the reply file when this function returns, whatever the outcome.
    UnlinkGuard result = New_Temp_File();
    const std::string line = ShellQuote(Tool_Path("scoutix")) + " " + pszOption + " " + ShellQuote(Gam_Process_Key_Path()) + " " +
                             ShellQuote(pTask->Get_Admin_Email());
    // With bGam false, a run counts as ended only when ret >= 0 and status == 0. The check
    // reparses the reply on every try, so out always holds the latest try's document, and list is
    // looked up inside it.
    const ToolRun r = Run_Checked_Listing(line, *result, errPath, false, [&] {
        std::string problem;
        out.reset(listing::Load_Json_Listing(*result, problem));
        if (out && Json_Dict_Find_List(out.get(), pszListKey, list) != 0) {
            // A reply that parses but lacks the list key is dropped, so this try fails with a
            // problem text and is retried.
            out.reset();
            problem = std::string("is unreadable: it holds no ") + pszListKey;
        }
        return problem;
    });
    // A row is stored here only when the output failed its check; a tool that did not end cleanly
    // returns -1 without a row, and the caller logs its own.
    if (!r.problem.empty())
        Log_Stored(ctx, "FAIL", "info",
                   listing::Listing_Problem_Text(pszWhat, std::string("domain ") + pTask->Get_Admin_Email(), r.problem));
    // A lost connection gets its own code, so callers can stop the whole run rather than skip one
    // account.
    if (r.result == RunResult::Lost) return kRcConnectionLost;
    return r.result == RunResult::Ok ? 0 : -1;
}

}  // namespace

LogCtx Make_Log_Ctx(GWSTask* pTask, const char* pszUser, sqlite3* db) {
    LogCtx c;
    c.db = db;
    c.pszTaskID = pTask->Get_Task_ID();
    c.pszDomain = pTask->Get_Admin_Email();
    // A null user becomes "", so Log_Stored never hands a null user to the log insert.
    c.pszUser = pszUser != nullptr ? pszUser : "";
    return c;
}

// Progress goes only to debug output and is never stored in the database.
void Log_Progress(const LogCtx&, const std::string& msg) { DBG(false, "%s", msg.c_str()); }

void Log_Stored(const LogCtx& ctx, const char* pszStatus, const char* pszType, const std::string& msg) {
    // Without a database the row is dropped and the caller carries on as if it had been written.
    if (ctx.db == nullptr) return;
    Sql_Log_Insert_Data(ctx.db, "Orvenna", ctx.pszTaskID, ctx.pszDomain, ctx.pszUser, pszStatus, "backup", pszType,
                        msg.c_str());
}

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* out = nullptr;
    // vasprintf sizes and allocates the buffer itself, so messages have no length limit. For
    // example, Format("ret=%d", 5) gives "ret=5". On failure the result is "".
    const int n = vasprintf(&out, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    std::string s(out, static_cast<size_t>(n));
    free(out);
    return s;
}

UnlinkGuard New_Temp_File() {
    const std::string path = Worker_Listing_Path();
    // Made by us, private, before a shell writes into it: never a link planted in the shared folder.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The file is only created here; a shell redirect writes into it later, so the descriptor is
    // closed at once.
    if (fd >= 0) close(fd);
    return Guard_File(path);
}

ToolRun Run_Checked_Listing(const std::string& cmdline, const std::string& outPath, const std::string& errPath,
                            bool bGam, const std::function<std::string()>& check) {
    return Run_Checked_Listing(
        cmdline, outPath, errPath,
        [bGam](int ret, int status) { return bGam ? Gam_Listing_Ended(ret, status) : ret >= 0 && status == 0; }, check);
}

ToolRun Run_Checked_Listing(const std::string& cmdline, const std::string& outPath, const std::string& errPath,
                            const std::function<bool(int, int)>& ended, const std::function<std::string()>& check) {
    ToolRun r;
    for (int n = 0; n < listing::kListingTries; ++n) {
        // Try n first waits n seconds. For example, with three tries the waits are 0, 1 and 2
        // seconds.
        if (n > 0) Sleep_Seconds(static_cast<double>(n));
        r = Run_Tool(cmdline, outPath, errPath);
        // A lost connection is returned at once and is never retried.
        if (r.result == RunResult::Lost) return r;
        if (!ended(r.ret, r.status)) {
            // A run that did not end is not retried, and it fails with an empty problem. Callers
            // use that empty problem to tell a tool failure from a bad output (see
            // Order_Users_By_Usage).
            r.result = RunResult::Failed;
            return r;
        }
        // The check runs only after a clean end. A failed check tries again, and after the last
        // try r carries the last problem text.
        r.problem = check();
        r.result = r.problem.empty() ? RunResult::Ok : RunResult::Failed;
        if (r.result == RunResult::Ok) return r;
    }
    return r;
}

std::string Listing_Failure_Reason(const char* pszListing, const std::string& who, const ToolRun& r) {
    // There are three texts: a lost connection, a check problem, and otherwise the raw ret and
    // status.
    if (r.result == RunResult::Lost) return std::string(pszListing) + " of " + who + " lost the connection to Google.";
    if (!r.problem.empty()) return listing::Listing_Problem_Text(pszListing, who, r.problem);
    return Format("%s of %s failed. ret=%d sys_ret=%d", pszListing, who.c_str(), r.ret, r.status);
}

ToolRun Run_Tool(const std::string& cmdline, const std::string& outPath, const std::string& errPath) {
    ToolRun r;
    // stdout and stderr each go to their own file, so the output can be checked and the error text
    // scanned afterwards.
    const std::string line = cmdline + " >" + ShellQuote(outPath) + " 2>" + ShellQuote(errPath);
    r.ret = Execute_Tool_Line(r.status, "%s", line.c_str());
    // A connection error found in the stderr file wins over the exit status, even when the tool
    // exited 0.
    if (IsConnectionError(errPath))
        r.result = RunResult::Lost;
    else
        r.result = (r.ret >= 0 && r.status == 0) ? RunResult::Ok : RunResult::Failed;
    return r;
}

namespace {

// Addresses are compared without regard to case; a null pointer never matches.
bool Same_Address(const char* a, const std::string& b) { return a != nullptr && strcasecmp(a, b.c_str()) == 0; }

// The domain's user listing, checked whole: it must hold the task's administrator, a user of the
// domain and the account the tools act as. A list without it (an empty one, or one cut short) is
// no list of the domain, and taking it would pass over every account it lacks.
int List_Domain_Users(GWSTask* pTask, const LogCtx& ctx, const std::string& errPath, RAIIful_Json& info,
                      PT_JSON& list) {
    // The failure codes come from Run_Scoutix_List: kRcConnectionLost or -1.
    if (const int rc = Run_Scoutix_List("-info", "user_list", "User listing", pTask, ctx, errPath, info, list))
        return rc;
    const std::string admin = pTask->Get_Admin_Email();
    // The listing counts as complete once any row's Email matches the administrator; if none does,
    // it fails with a stored row.
    for (int i = 0; i < Json_List_Size(list); ++i)
        if (Same_Address(Str(Json_List_Child(list, i), "Email").c_str(), admin)) return 0;
    Log_Stored(ctx, "FAIL", "info",
               listing::Listing_Problem_Text("User listing", "domain " + admin,
                                             "is incomplete: it lacks the administrator " + admin));
    return -1;
}

}  // namespace

int List_Selected_Users(GWSTask* pTask, const LogCtx& ctx, const std::string& errPath, std::vector<std::string>& vUsers) {
    // info owns the parsed reply that list is read from, so it stays in scope for the whole loop.
    RAIIful_Json info;
    PT_JSON list = nullptr;
    if (const int rc = List_Domain_Users(pTask, ctx, errPath, info, list)) return rc;
    bool bAll = true;
    std::set<std::string> ids;
    Selection(pTask->Get_Auto_Add_User_Enable(), pTask->Get_Manual_Select_Domain_User(), bAll, ids);
    for (int i = 0; i < Json_List_Size(list); ++i) {
        PT_JSON u = Json_List_Child(list, i);
        if (!bAll) {
            const char* id = nullptr;
            // When a selection applies, a user with no "iD" field, or one not picked, is passed
            // over; the listing's order is kept.
            if (Json_Dict_Find_Str(u, "iD", id) != 0 || ids.count(id) == 0) continue;
        }
        const std::string email = Str(u, "Email");
        // A user with an empty Email is never added, even when every user is selected.
        if (!email.empty()) vUsers.push_back(email);
    }
    return 0;
}

int List_Selected_Shared_Drives(GWSTask* pTask, const LogCtx& ctx, const std::string& errPath,
                                std::vector<SharedDriveEntry>& vDrives) {
    RAIIful_Json info;
    PT_JSON list = nullptr;
    if (const int rc = Run_Scoutix_List("-shared", "shared_drive_list", "Shared drive listing", pTask, ctx, errPath,
                                        info, list))
        return rc;
    bool bAll = true;
    std::set<std::string> ids;
    Selection(pTask->Get_Auto_Add_Shared_Drive_Enable(), pTask->Get_Manual_Select_Shared_Drive(), bAll, ids);
    for (int i = 0; i < Json_List_Size(list); ++i) {
        PT_JSON d = Json_List_Child(list, i);
        SharedDriveEntry e{Str(d, "id"), Str(d, "shared_drive_name")};
        // A drive with no id is dropped even when every drive is selected; the name may be empty.
        if (e.id.empty() || (!bAll && ids.count(e.id) == 0)) continue;
        vDrives.push_back(std::move(e));
    }
    return 0;
}

void Warn_Departed(GWSTask* pTask, const LogCtx& ctx, const std::string& errPath, bool bUsers, bool bSharedDrives) {
    const std::string task = pTask->Get_Task_ID();
    if (bUsers) {
        RAIIful_Json info;
        PT_JSON list = nullptr;
        std::set<std::string> backedUp, listed;
        std::vector<std::string> names;
        // The accounts backed up under this task are gathered from four catalogs; a service whose
        // catalog list fails adds nothing.
        for (auto fn : {List_Drive_Backuped_User, List_Gmail_Backuped_User, List_Calendar_Backuped_User,
                        List_Contact_Backuped_User}) {
            names.clear();
            if (fn(task.c_str(), names) != 0) continue;
            // The catalog folders name an account by its catalog file, "<account>.db".
            for (const std::string& n : names)
                backedUp.insert(n.size() > 3 && n.compare(n.size() - 3, 3, ".db") == 0 ? n.substr(0, n.size() - 3) : n);
        }
        // The domain listing runs only when something is backed up. If it fails, it stores its own
        // row and no departure warning is written.
        if (!backedUp.empty() && List_Domain_Users(pTask, ctx, errPath, info, list) == 0) {
            for (int i = 0; i < Json_List_Size(list); ++i) listed.insert(Str(Json_List_Child(list, i), "Email"));
            for (const std::string& u : backedUp)
                if (listed.count(u) == 0)
                    Log_Stored(ctx, "FAIL", "warn",
                               Format("User account %s is no longer in the domain; its backup is kept.", u.c_str()));
        }
    }
    std::map<std::string, std::string> idToUUID;
    if (bSharedDrives && Shared_Drive_Read_Mapping_UUID_DB(idToUUID, task.c_str()) == 0 && !idToUUID.empty()) {
        RAIIful_Json info, rows(Json_List_Init());
        PT_JSON list = nullptr;
        // A failed shared drive listing ends the checks quietly, apart from any FAIL row
        // Run_Scoutix_List already stored.
        if (Run_Scoutix_List("-shared", "shared_drive_list", "Shared drive listing", pTask, ctx, errPath, info, list) !=
            0)
            return;
        std::set<std::string> listed;
        for (int i = 0; i < Json_List_Size(list); ++i) listed.insert(Str(Json_List_Child(list, i), "id"));
        std::map<std::string, std::string> names;  // id -> the name the backup knows it by
        if (Shared_Drive_Get_Mapping_UUID_DB_Data(rows.get(), task.c_str()) == 0)
            for (int i = 0; i < Json_List_Size(rows.get()); ++i)
                names[Str(Json_List_Child(rows.get(), i), "shared_drive_id")] =
                    Str(Json_List_Child(rows.get(), i), "shared_drive_name");
        for (const auto& [id, uuid] : idToUUID) {
            if (listed.count(id) != 0) continue;
            // A drive whose name the backup does not know is named by its id in the warning.
            const std::string& name = names[id].empty() ? id : names[id];
            Log_Stored(ctx, "FAIL", "warn",
                       Format("Shared drive %s is no longer in the domain; its backup is kept.", name.c_str()));
        }
    }
}

int Order_Users_By_Usage(std::vector<std::string>& vUsers, const std::string& errPath) {
    UnlinkGuard in = New_Temp_File();
    UnlinkGuard out = New_Temp_File();
    RAIIful_Json list(Json_List_Init());
    for (const std::string& u : vUsers) {
        PT_JSON o = Json_Dict_Init();
        Json_Dict_Add_Str(o, "Email", u.c_str());
        Json_List_Add_Dict(list.get(), o);
    }
    // If the input file cannot be written, the accounts keep their listed order and the call still
    // succeeds.
    if (Json_To_File(in->c_str(), list.get()) != 0) return 0;
    // The selected addresses go in as a JSON list of {"Email": ...} objects, and the reordered
    // list is read back from the -o file.
    const std::string line = ShellQuote(Tool_Path("tallyx")) + " -k " + ShellQuote(Gam_Process_Key_Path()) + " -f " +
                             ShellQuote(*in) + " -o " + ShellQuote(*out) + " --asc";
    UnlinkGuard stdoutFile = New_Temp_File();
    RAIIful_Json ordered;
    const ToolRun r = Run_Checked_Listing(line, *stdoutFile, errPath, false, [&] {
        std::string problem;
        ordered.reset(listing::Load_Json_Listing(*out, problem));
        if (ordered && !Json_Is_List(ordered.get())) {
            ordered.reset();
            problem = "is unreadable: it holds no list";
        }
        return problem;
    });
    if (r.result == RunResult::Lost) return kRcConnectionLost;
    // Only a tool that failed to run is an error; a reply that failed its check falls through to
    // the next line.
    if (r.result == RunResult::Failed && r.problem.empty()) return -1;
    // An order that cannot be read only leaves the accounts in their listed order.
    if (r.result != RunResult::Ok) return 0;
    std::set<std::string> selected(vUsers.begin(), vUsers.end()), placed;
    std::vector<std::string> result;
    for (int i = 0; i < Json_List_Size(ordered.get()); ++i) {
        const std::string e = Str(Json_List_Child(ordered.get(), i), "Email");
        // Only selected addresses are kept, each once. For example, with vUsers [a,b,c] and a
        // reply [c,x,a,c], the loop gives [c,a].
        if (selected.count(e) != 0 && placed.insert(e).second) result.push_back(e);
    }
    for (const std::string& u : vUsers)
        if (placed.insert(u).second) result.push_back(u);
    vUsers.swap(result);
    return 0;
}

namespace {

std::string Drive_Listing_Line(const std::string& account, const std::string& sdID, const char* what,
                               const char* fields, const char* extra) {
    std::string line = ShellQuote(Tool_Path("gam")) + " user " + ShellQuote(account) + " print " + what;
    if (!sdID.empty()) line += " select " + ShellQuote(sdID);
    // extra is joined straight after the field list, so it must start with a space, as " noindent"
    // does.
    line += std::string(" fields ") + fields + extra + " excludetrashed";
    return line;
}

// Rows after a second top row belong to GAM's made-up "Orphans" folder: it becomes a folder in
// the root, and its rows move one level down under it.
void Place_Orphans(std::vector<TreeRow>& rows) {
    // An example of the walk: with depths [-1 R, 0 a, -1 O, 0 b, 1 c], R and a are unchanged. O
    // becomes a folder at depth 0 under R. b moves to depth 1 under O, and c to depth 2 with its
    // parent kept.
    const TreeRow* root = nullptr;
    std::string orphans;
    for (TreeRow& t : rows) {
        if (t.depth == -1 && root == nullptr) {
            root = &t;
            continue;
        }
        // Rows before the first top row are left as they are.
        if (root == nullptr) continue;
        if (t.depth == -1) {
            orphans = t.id;
            t.bOrphans = true;
            t.depth = 0;
            t.parents = root->id;
            t.mimeType = kFolderMime;
            continue;
        }
        // Rows before the Orphans row keep their place, and so do rows with another negative
        // depth, such as the -2 given to an unreadable depth.
        if (orphans.empty() || t.depth < 0) continue;
        if (t.depth == 0) t.parents = orphans;
        ++t.depth;
    }
}

long long Cell_Int(const csvx::Document& doc, const char* col, size_t row, long long dflt) {
    std::string cell;
    int64_t v = 0;
    // The default is returned for a missing column, an empty cell or text that is not an integer.
    if (doc.GetCell(col, row, cell) && !cell.empty() && csvx::ToInt64(cell, v)) return v;
    return dflt;
}

std::string Cell(const csvx::Document& doc, const char* col, size_t row) {
    std::string cell;
    // A missing column gives an empty string.
    doc.GetCell(col, row, cell);
    return cell;
}

}  // namespace

ToolRun List_Tree(const std::string& account, const std::string& sdID, const std::string& errPath,
                  std::vector<TreeRow>& rows) {
    UnlinkGuard out = New_Temp_File();
    csvx::Document doc;
    ToolRun r = Run_Checked_Listing(
        Drive_Listing_Line(account, sdID, "filetree", "id,mimetype,parents", " noindent"), *out, errPath, true, [&] {
            std::string problem;
            // GAM prints one line of its own before the CSV: the number of top rows (depth -1).
            if (doc.LoadListing(*out, 1, csvx::Backslash::Escape, {"id", "depth"}, problem) != 0) return problem;
            long long tops = 0;
            // An unreadable depth defaults to -2, so only rows with a depth of exactly -1 count as
            // top rows against the count line.
            for (size_t i = 0; i < doc.RowCount(); ++i) tops += Cell_Int(doc, "depth", i, -2) == -1 ? 1 : 0;
            return listing::Check_Tree_Count_Line(*out, tops);
        });
    if (r.result != RunResult::Ok) return r;
    for (size_t i = 0; i < doc.RowCount(); ++i) {
        TreeRow t;
        t.id = Cell(doc, "id", i);
        // Rows without an id are dropped, so they reach neither the catalog nor the comparison
        // with the file list.
        if (t.id.empty()) continue;
        t.name = Cell(doc, "name", i);
        t.mimeType = Cell(doc, "mimeType", i);
        t.parents = Cell(doc, "parents", i);
        t.index = Cell_Int(doc, "index", i, 0);
        t.depth = Cell_Int(doc, "depth", i, -2);
        rows.push_back(std::move(t));
    }
    // Orphans are placed only after the listing has passed its check. Listings_Disagree then
    // treats the Orphans folder as a top row through bOrphans.
    Place_Orphans(rows);
    return r;
}

ToolRun List_Files(const std::string& account, const std::string& sdID, const std::string& errPath,
                   std::vector<ListRow>& rows) {
    UnlinkGuard out = New_Temp_File();
    // Only shared drive listings ask for createddate. The owner is read only for a My Drive
    // listing, where sdID is empty.
    const char* fields = sdID.empty() ? "id,name,modifiedTime,md5,size" : "id,name,modifiedTime,createddate,md5,size";
    csvx::Document doc;
    ToolRun r = Run_Checked_Listing(Drive_Listing_Line(account, sdID, "filelist", fields, ""), *out, errPath, true, [&] {
        std::string problem;
        // The load's return value is not used; a non-empty problem is what fails the try.
        doc.LoadListing(*out, 0, csvx::Backslash::Escape, {"id"}, problem);
        return problem;
    });
    if (r.result != RunResult::Ok) return r;
    for (size_t i = 0; i < doc.RowCount(); ++i) {
        ListRow l;
        l.id = Cell(doc, "id", i);
        if (l.id.empty()) continue;
        if (sdID.empty()) l.owner = Cell(doc, "Owner", i);
        l.md5 = Cell(doc, "md5Checksum", i);
        l.modifiedTime = Cell(doc, "modifiedTime", i);
        l.modifyTime = calendar_parse_iso8601(l.modifiedTime);
        // A missing size gives -1, which the copy checks treat as an unknown size and never
        // compare.
        l.size = Cell_Int(doc, "size", i, -1);
        rows.push_back(std::move(l));
    }
    return r;
}

size_t Listings_Disagree(const std::vector<TreeRow>& tree, const std::vector<ListRow>& list,
                         const std::function<bool(const std::string&)>& counts) {
    std::set<std::string> inTree, tops, inList;
    // Top rows (depth below 0, or the Orphans folder) sit in their own set: no file listing names
    // them, so they never count as missing from the list.
    for (const TreeRow& t : tree) (t.depth < 0 || t.bOrphans ? tops : inTree).insert(t.id);
    size_t n = 0;
    for (const ListRow& l : list) {
        inList.insert(l.id);
        // For example, with a tree {root, a, b}, a list {a, c} and counts(c) true, c adds one here
        // and b adds one below, giving 2.
        if (inTree.count(l.id) == 0 && tops.count(l.id) == 0 && counts(l.id)) ++n;
    }
    for (const std::string& id : inTree) n += inList.count(id) == 0 ? 1 : 0;
    return n;
}

std::string Disagreement_Text(const char* service, const std::string& who, size_t n) {
    return Format("%s file listing and file tree listing of %s disagree on %zu items, also when listed again: the "
                  "listing is incomplete, so nothing was removed, downloaded or rewritten.",
                  service, who.c_str(), n);
}

bool Has_No_Drive_Export(const std::string& mime) {
    // These two types, with folders and the skip list, make up everything Is_Downloadable turns
    // down.
    return mime == "application/vnd.google-apps.drawing" || mime == "application/vnd.google-apps.script";
}

bool Is_Downloadable(const std::string& mime) {
    return mime != kFolderMime && !Is_NonDownloadable_Drive_MimeType(mime) && !Has_No_Drive_Export(mime);
}

bool Is_Unchanged(const std::string& prevMD5, long long prevTime, const std::string& curMD5, long long curTime) {
    // MD5s decide only when both are known; otherwise the modify times must match. For example, an
    // old empty MD5 with a new listed one falls back to the times.
    if (!prevMD5.empty() && !curMD5.empty()) return prevMD5 == curMD5;
    return prevTime == curTime;
}

bool Is_Complete_Copy(const std::string& path, long long size, const std::string& md5) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Without a listed MD5, any non-empty regular file passes. Otherwise a known size must match
    // and the MD5 is compared without regard to case.
    if (md5.empty()) return st.st_size > 0;
    if (size >= 0 && st.st_size != size) return false;
    return strcasecmp(File_MD5(path).c_str(), md5.c_str()) == 0;
}

bool Stored_Copy_Present(const std::string& folder, const std::string& localID, long long size,
                         const std::string& md5) {
    struct stat st {};
    // With no local id there is no copy to look for, so only the store folder has to exist.
    if (localID.empty()) return stat(folder.c_str(), &st) == 0;
    if (stat((folder + "/" + localID).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // As the download check, without reading the MD5 again (it was checked at the commit): a
    // truncated copy left by an older version is repaired by downloading it again, and an editor
    // file's copy is never measured against its listed (storage) size.
    if (md5.empty()) return st.st_size > 0;
    // A negative listed size is unknown, and then any existing regular file counts as present.
    return size < 0 || st.st_size == size;
}

void Remove_Stale_Downloads(const std::string& folder) {
    std::vector<std::string> names;
    GetFolderList(names, folder.c_str());
    for (const std::string& n : names)
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) unlink((folder + "/" + n).c_str());
}

void Remove_Unlisted_Files(const std::string& folder, const std::set<std::string>& named) {
    std::vector<std::string> names;
    GetFolderList(names, folder.c_str());
    for (const std::string& n : names)
        if (named.count(n) == 0) unlink((folder + "/" + n).c_str());
}

std::string File_MD5(const std::string& path) { return qlm::Md5_Of_File(path); }

bool Refetch_Marked(const catalog::Copy_Digests& known, const std::string& localid) {
    const auto it = known.find(localid);
    // A copy marked for refetch is downloaded again even when its listing is unchanged.
    return it != known.end() && it->second.refetch;
}

void Record_Saved_Digests(catalog::Kind kind, const char* key, const char* task, const std::string& store,
                          const std::vector<Saved_Copy>& copies, const catalog::Copy_Digests& known) {
    catalog::Copy_Digests entries;
    for (const Saved_Copy& c : copies) {
        if (c.localid.empty()) continue;
        const auto k = known.find(c.localid);
        const bool hasRow = k != known.end();
        if (c.gone) {
            // An empty digest for a local id that already has a row removes that row, as the next
            // branch notes too.
            if (hasRow) entries[c.localid] = catalog::Copy_Digest{};
            continue;
        }
        // A copy with a listed MD5 needs no recorded digest; a fresh download only clears an old
        // row.
        if (!c.md5.empty()) {
            if (c.fetched && hasRow) entries[c.localid] = catalog::Copy_Digest{};  // row removed
            continue;
        }
        // A copy with no listed MD5 keeps its recorded digest unless it was just downloaded;
        // otherwise it is hashed with its size. For example, a newly fetched editor export is
        // hashed here.
        if (!c.fetched && hasRow && !k->second.md5.empty()) continue;
        const std::string path = store + "/" + c.localid;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        catalog::Copy_Digest d;
        d.md5 = File_MD5(path);
        d.size = st.st_size;
        // A copy whose hash comes back empty is not recorded.
        if (!d.md5.empty()) entries[c.localid] = d;
    }
    // A digest that cannot be recorded leaves that copy unchecked, as one saved before digests.
    catalog::Record_Copy_Digests(kind, key, task, entries);
}

DownloadResult Download_File(const std::string& account, const std::string& fileID, const std::string& storedPath,
                             long long size, const std::string& md5, const std::string& errPath, int& lastRet,
                             int& lastStatus, int maxTries) {
    const std::string tmpPath = storedPath + ".tmp";
    // The guard deletes the .tmp on every return except Ok, where Disarm leaves the renamed file
    // alone.
    UnlinkGuard tmp = Guard_File(tmpPath);
    // stdout is redirected into the .tmp path, and that file is what is checked and then renamed.
    const std::string line = ShellQuote(Tool_Path("gam")) + " user " + ShellQuote(account) + " get drivefile id " +
                             ShellQuote(fileID) + " targetfolder " + ShellQuote(Backup_Dir() + "/") +
                             " targetname - >" + ShellQuote(tmpPath) + " 2>" + ShellQuote(errPath);
    for (int n = 0; n < maxTries; ++n) {
        // Each try starts from no .tmp, so a partial file from a failed try is never checked.
        unlink(tmpPath.c_str());
        lastStatus = 0;
        lastRet = Execute_Command_Line_Timeout(lastStatus, Tool_Timeout_Sec(600), "%s", line.c_str());
        if (IsConnectionError(errPath)) return DownloadResult::Lost;
        // This status is treated as a final refusal, so it fails at once with no retry.
        if (lastRet >= 0 && lastStatus == kGamNotPerformedStatus) return DownloadResult::Failed;
        // Only a clean exit with a complete copy is committed; anything else leads to another try.
        if (lastRet >= 0 && lastStatus == 0 && Is_Complete_Copy(tmpPath, size, md5)) {
            // The rename replaces the stored copy in one step, so the old copy stays in place
            // until the new one is complete.
            if (rename(tmpPath.c_str(), storedPath.c_str()) != 0) {
                printf("rename failed: %s -> %s\n", tmpPath.c_str(), storedPath.c_str());
                return DownloadResult::CommitFailed;
            }
            Disarm(tmp);
            return DownloadResult::Ok;
        }
        // The waits double: with three tries they are 1 and 2 seconds, with none after the last
        // try.
        if (n + 1 < maxTries) Sleep_Seconds(static_cast<double>(1 << n));
    }
    return DownloadResult::Failed;
}

}  // namespace qlm::drivebk
