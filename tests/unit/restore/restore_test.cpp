// The restore engine's pieces: the journal that makes a restore resumable, the tree walk's
// selection and folder runs, and the GAM command lines of folder creation and upload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../tmp_left.h"
#include "common/atomicfile.h"
#include "common/cmdrun.h"
#include "common/filehelpers.h"
#include "common/paths.h"
#include "mission/mission_record.h"
#include "plat_file.h"
#include "plat_json.h"
#include "restore/restore_cmd.h"
#include "restore/restore_state.h"
#include "restore/restore_tree.h"
#include "restore/tree_restore.h"
#include "restore_fixture.h"

namespace {

using restoretest::FakeGam;
using restoretest::Read;
using restoretest::Rooted;

// ---- the journal ----

TEST_F(Rooted, JournalReadsBackWhatWasPutAndRaisesTheCountersToItsSize) {
    // Both counters start at zero, so any later value in the record can only come from what Begin
    // reads out of the journal.
    Write_Record(R"({"drive_current": 0, "backup_current": 0})");
    {
        qlm::RestoreState st;
        // Begin opens this mission's journal and loads what earlier attempts wrote;
        // kKeyDriveCurrent names the record counter this restore advances.
        ASSERT_EQ(qlm::Restore_State_Begin(st, mission, qlm::kKeyDriveCurrent), 0);
        EXPECT_EQ(qlm::Restore_State_Put(st, "root", "new-root"), 0);
        EXPECT_EQ(qlm::Restore_State_Put(st, "f1", "1"), 0);
        EXPECT_EQ(qlm::Restore_State_Put(st, "root", "other"), 0);  // a later line wins
        // A newline in either the key or the value would split one journal line into two, so both
        // puts are refused with -22.
        EXPECT_EQ(qlm::Restore_State_Put(st, "bad\nkey", "1"), -22);
        EXPECT_EQ(qlm::Restore_State_Put(st, "k", "bad\nvalue"), -22);
    }
    // A crash in the middle of a line leaves a line without its end: never read.
    std::ofstream(qlm::Restore_Journal_Path(mission), std::ios::app) << "no-tab-line\nhalf\tdone";
    // A fresh state on the same mission reads the journal back, as a resumed restore would.
    qlm::RestoreState st;
    ASSERT_EQ(qlm::Restore_State_Begin(st, mission, qlm::kKeyDriveCurrent), 0);
    // Only root and f1 survive: the tabless line and the half-written line are skipped, and the
    // two refused puts never reached the file.
    EXPECT_EQ(st.mapResume.size(), 2u);
    EXPECT_EQ(qlm::Restore_State_Get(st, "root"), "other");
    EXPECT_TRUE(qlm::Restore_State_Has(st, "f1"));
    // The tab of "half" reached the file but its newline did not, so the key stays absent.
    EXPECT_FALSE(qlm::Restore_State_Has(st, "half"));
    // A missing key reads as an empty string rather than failing, so callers that must tell
    // absence apart use Restore_State_Has.
    EXPECT_EQ(qlm::Restore_State_Get(st, "absent"), "");
    // The counters start from what earlier attempts finished, written at once.
    EXPECT_EQ(Record_Int(qlm::kKeyDriveCurrent), 2);
    // Begin raised both counters to the journal's size, 2, before any new work was done.
    EXPECT_EQ(Record_Int(qlm::kKeyBackupCurrent), 2);
}

TEST_F(Rooted, ItemsFinishedJustBeforeASlowCommandReachTheRecordWhileItRuns) {
    Write_Record(R"({"drive_current": 0, "backup_current": 0})");
    // The command copies the record here, so the test can read the record as it stood in the
    // middle of the run.
    const std::string seen = dir.path() + "/seen";
    {
        qlm::RestoreState st;
        ASSERT_EQ(qlm::Restore_State_Begin(st, mission, qlm::kKeyDriveCurrent), 0);
        qlm::Restore_State_Count(st);  // within a second of the last write: pending
        qlm::Restore_State_Count(st);
        // Both counts came within a second of Begin's write, so the record still shows 0.
        EXPECT_EQ(Record_Int(qlm::kKeyDriveCurrent), 0);
        // The command itself looks at the record halfway through its run.
        int status = -1;
        // The command sleeps past the one-second window before copying the record; the copy shows
        // whether the pending counts were written while the command was still running.
        ASSERT_EQ(Execute_Command_Line_Timeout(status, 30, "sleep 1.5; cp '%s' '%s'; sleep 0.2", mission.c_str(),
                                               seen.c_str()),
                  0);
        EXPECT_EQ(status, 0);
    }
    RAIIful_Json during(qlm::Json_Read_Object_File(seen));
    ASSERT_TRUE(during);
    // The copy holds 2 for both counters: the pending counts reached the record during the
    // command, not only when the state went away.
    EXPECT_EQ(qlm::Mission_Int(during.get(), qlm::kKeyDriveCurrent), 2);
    EXPECT_EQ(qlm::Mission_Int(during.get(), qlm::kKeyBackupCurrent), 2);
    // Once the restore's state is gone, a command runs without touching the record.
    Write_Record(R"({"drive_current": 7})");
    int status = -1;
    // With no restore state alive, a run longer than a second leaves the freshly written 7 in
    // place.
    ASSERT_EQ(Execute_Command_Line_Timeout(status, 30, "sleep 1.2"), 0);
    EXPECT_EQ(Record_Int(qlm::kKeyDriveCurrent), 7);
}

TEST_F(Rooted, TheStampIsMadeOnceAndKeptInTheRecord) {
    Write_Record(R"({"drive_current": 0})");
    // The stamp is made from the time QLM_FIXED_TIME gives, so the test does not depend on the
    // real clock.
    plattest::ScopedEnv clock{"QLM_FIXED_TIME", "1700000000"};
    const std::string first = qlm::Restore_Stamp(mission, qlm::kKeyRestoreStampDrive);
    // Only the stamp's leading part is checked, so its later digits do not matter here.
    EXPECT_EQ(first.rfind("Quillmere_Restore_2023111", 0), 0u) << first;
    plattest::ScopedEnv later{"QLM_FIXED_TIME", "1800000000"};
    // With the clock moved on, the same key still returns the first stamp, read back from the
    // record instead of made anew.
    EXPECT_EQ(qlm::Restore_Stamp(mission, qlm::kKeyRestoreStampDrive), first);
}

// ---- the tree ----

// A catalog of rows (name, index, depth, folder?), in a shuffled order as the catalog gives them.
PT_JSON Rows(std::initializer_list<std::tuple<const char*, int, int, bool>> rows) {
    PT_JSON list = Json_List_Init();
    for (const auto& [name, index, depth, folder] : rows) {
        PT_JSON o = Json_Dict_Init();
        // Each id is "id-" plus the name; the walk test's parents fields and the byId lookups rely
        // on this form.
        Json_Dict_Add_Str(o, "id", (std::string("id-") + name).c_str());
        Json_Dict_Add_Str(o, "name", name);
        Json_Dict_Add_Int64(o, "index", index);
        Json_Dict_Add_Int64(o, "depth", depth);
        Json_Dict_Add_Str(o, "mimeType", folder ? qlm::kRestoreFolderMime : "text/plain");
        // Folders get an empty local id; a file's local id is its name, which FakeOps::storedCopy
        // uses as the file name in the store.
        Json_Dict_Add_Str(o, "localid", folder ? "" : name);
        Json_List_Add_Dict(list, o);
    }
    return list;
}

// My Drive (1) > A (2) > A1 (3) > a.txt (4); A > b.txt (5); B (6) > c.txt (7); top.txt (8).
RAIIful_Json Sample() {
    // Besides the tree, Sample holds a nameless row at index 9, a row with index 0 and a row with
    // depth -2.
    return RAIIful_Json(Rows({{"top.txt", 8, 0, false}, {"A1", 3, 1, true}, {"My Drive", 1, -1, true},
                              {"b.txt", 5, 1, false}, {"A", 2, 0, true}, {"a.txt", 4, 2, false},
                              {"c.txt", 7, 1, false}, {"B", 6, 0, true}, {"", 9, 0, false},
                              {"no index", 0, 0, false}, {"bad depth", 10, -2, false}}));
}

std::vector<std::string> Names(const qlm::RestoreTree& tree, const std::vector<size_t>& pos) {
    std::vector<std::string> out;
    // Positions index tree.entries, so this turns a run or a full listing into names that can be
    // compared.
    for (size_t p : pos) out.push_back(tree.entries[p].name);
    return out;
}

TEST(RestoreTree, KeepsUsableRowsInDepthOrderAndFindsEachFoldersRun) {
    RAIIful_Json rows = Sample();
    qlm::RestoreTree tree;
    // The index-0 and depth -2 rows are dropped; the rest are ordered by depth, then by index.
    qlm::Build_Restore_Tree(rows.get(), tree);
    std::vector<size_t> all;
    for (size_t i = 0; i < tree.entries.size(); ++i) all.push_back(i);
    // A nameless item is no reason to lose it: it comes back as "Untitled", as Google shows it.
    EXPECT_EQ(Names(tree, all), (std::vector<std::string>{"My Drive", "A", "B", "top.txt", "Untitled", "A1", "b.txt",
                                                          "c.txt", "a.txt"}));
    // My Drive's depth of -1 puts it first, so the root sits at position 0.
    ASSERT_EQ(tree.rootPos, 0);
    // A run ends at the first row in index order that is not deeper; parents come first.
    EXPECT_EQ(Names(tree, qlm::Folder_Run(tree, tree.byId.at("id-A"))),
              (std::vector<std::string>{"A1", "b.txt", "a.txt"}));
    // A (index 2, depth 0) runs over A1 (3), a.txt (4) and b.txt (5) and stops at B (6, depth 0);
    // A1's run stops at b.txt, which at depth 1 is not deeper than A1.
    EXPECT_EQ(Names(tree, qlm::Folder_Run(tree, tree.byId.at("id-A1"))), (std::vector<std::string>{"a.txt"}));
    // B's run holds c.txt (7, depth 1) and stops at top.txt (8, depth 0).
    EXPECT_EQ(Names(tree, qlm::Folder_Run(tree, tree.byId.at("id-B"))), (std::vector<std::string>{"c.txt"}));
}

TEST(RestoreTree, SelectionCounts) {
    RAIIful_Json rows = Sample();
    struct Case {
        const char* list;
        bool bCountFolder;
        int64_t expected;
    } cases[] = {
        {R"(["8"])", false, 1},       {R"(["2"])", false, 3},      {R"(["2"])", true, 4},
        {R"(["2", "3", "7"])", false, 5}, {R"([])", false, 0},      {R"(["99", "x"])", false, 0},
    };
    for (const Case& c : cases) {
        RAIIful_Json list(Json_From_String(c.list));
        // Entries are catalog indexes as strings: "2" selects A, whose run holds three rows, and
        // bCountFolder adds A itself for four; "99" and "x" match nothing, like an empty list.
        EXPECT_EQ(qlm::Selection_Count(rows.get(), list.get(), c.bCountFolder), c.expected) << c.list;
    }
}

// ---- the walk ----

// Ops that make folders "new-<name>" and record every command; names in failNames fail.
struct FakeOps {
    // done collects every create and upload the walk asked for, in order; rows collects every
    // report row it wrote.
    std::vector<std::string> done, rows;
    std::set<std::string> failNames;
    std::string storeDir;
    qlm::TreeRestoreOps ops;
    // Each callback captures this, so a FakeOps must outlive every use of its ops.
    explicit FakeOps(qlm::RestoreState& st, std::string store) : storeDir(std::move(store)) {
        ops.pState = &st;
        ops.createFolder = [this](const std::string& name, const std::string& parent) {
            done.push_back("mkdir " + name + " in " + parent);
            // An empty id is how a failed folder creation reaches the walk.
            return failNames.count(name) ? std::string() : "new-" + name;
        };
        ops.upload = [this](const qlm::RestoreEntry& e, const std::string& parent) {
            done.push_back("upload " + e.name + " in " + parent);
            // The same -161 is what Restore_Whole_Tree returns below once anything failed.
            return failNames.count(e.name) ? -161 : 0;
        };
        ops.storedCopy = [this](const qlm::RestoreEntry& e, std::string& path) {
            path = storeDir + "/" + e.localid;
            // storedCopy both fills in the path and reports whether a file is there, so a missing
            // copy becomes a missingRow instead of an upload.
            return qlm::Stored_Copy_Is_There(path);
        };
        ops.missingRow = [this](const qlm::RestoreEntry& e, const std::string&) { rows.push_back("missing " + e.name); };
        ops.refusedRow = [this](const qlm::RestoreEntry& e, const qlm::RestoreFailureInfo&) {
            rows.push_back("refused " + e.name);
        };
        ops.failRow = [this](const qlm::RestoreEntry& e, const std::string&, qlm::RestorePlace) {
            rows.push_back("fail " + e.name);
        };
        ops.skipRow = [this](const qlm::RestoreEntry& e) { rows.push_back("skip " + e.name); };
        ops.orphanRow = [this](const qlm::RestoreEntry& e) { rows.push_back("orphan " + e.name); };
    }
};

TEST_F(Rooted, TheWalkCountsWhatFailsOnceAndNeverTriesItAgain) {
    Write_Record(R"({"drive_current": 0, "backup_current": 0})");
    const std::string store = dir.path() + "/store";
    smbbackup::Create_Path(store.c_str(), 0700);
    // c.txt gets no file in the store, so its upload must turn into a missing row.
    for (const char* f : {"top.txt", "b.txt", "a.txt", "lost.txt"}) plattest::Write_File(store + "/" + f, f);
    // c.txt has no stored copy; "shortcut" has no local id; lost.txt's folder was never backed up.
    RAIIful_Json rows(Rows({{"My Drive", 1, -1, true}, {"A", 2, 0, true}, {"A1", 3, 1, true},
                            {"a.txt", 4, 2, false}, {"b.txt", 5, 1, false}, {"B", 6, 0, true},
                            {"c.txt", 7, 1, false}, {"top.txt", 8, 0, false}, {"lost.txt", 9, 3, false}}));
    // The shortcut row is built by hand with no localid field; its shortcut type is what makes the
    // walk skip it.
    PT_JSON shortcut = Json_Dict_Init();
    Json_Dict_Add_Str(shortcut, "id", "id-sc");
    Json_Dict_Add_Str(shortcut, "name", "shortcut");
    Json_Dict_Add_Int64(shortcut, "index", 10);
    Json_Dict_Add_Int64(shortcut, "depth", 0);
    Json_Dict_Add_Str(shortcut, "mimeType", "application/vnd.google-apps.shortcut");
    Json_List_Add_Dict(rows.get(), shortcut);
    for (int i = 0; i < Json_List_Size(rows.get()); ++i) {
        PT_JSON row = Json_List_Child(rows.get(), i);
        const char* name = nullptr;
        Json_Dict_Find_Str(row, "name", name);
        std::string n = name;
        // Parents follow the tree; lost.txt gets "id-gone", an id no row has, which makes it an
        // orphan.
        const char* parent = n == "A" || n == "B" || n == "top.txt" || n == "shortcut" ? "id-My Drive"
                             : n == "A1" || n == "b.txt"                             ? "id-A"
                             : n == "a.txt"                                          ? "id-A1"
                             : n == "c.txt"                                          ? "id-B"
                                                                                     : "id-gone";
        Json_Dict_Add_Str(row, "parents", parent);
    }

    {  // First attempt: folder A fails, and A1, a.txt and b.txt fail with it; c.txt's copy is missing.
        qlm::RestoreState st;
        ASSERT_EQ(qlm::Restore_State_Begin(st, mission, qlm::kKeyDriveCurrent), 0);
        FakeOps fake(st, store);
        fake.failNames = {"A"};
        qlm::RestoreTree tree;
        qlm::Build_Restore_Tree(rows.get(), tree);
        // Setting the root to "R" is what makes top-level items land "in R" in the expected
        // commands.
        qlm::Set_Restore_Root(tree, "R");
        // Depth order puts A, B, top.txt and shortcut first; once A fails, nothing in its run is
        // tried or reported, and lost.txt, with an unknown parent, is reported as an orphan and
        // uploaded into R.
        EXPECT_EQ(qlm::Restore_Whole_Tree(fake.ops, tree, "R"), -161);
        EXPECT_EQ(fake.done, (std::vector<std::string>{"mkdir A in R", "mkdir B in R", "upload top.txt in R",
                                                       "upload lost.txt in R"}));
        EXPECT_EQ(fake.rows,
                  (std::vector<std::string>{"fail A", "skip shortcut", "missing c.txt", "orphan lost.txt"}));
        // Flushing writes the pending counts to the record now instead of waiting for the timed
        // write.
        qlm::Restore_State_Flush(st);
    }
    // B, top.txt and lost.txt done; A with its three items and c.txt counted failed.
    EXPECT_EQ(Record_Int(qlm::kKeyDriveCurrent), 8);
    {  // A later attempt (after a lost connection) tries nothing again, and still reports the failures.
        qlm::RestoreState st;
        ASSERT_EQ(qlm::Restore_State_Begin(st, mission, qlm::kKeyDriveCurrent), 0);
        FakeOps fake(st, store);
        qlm::RestoreTree tree;
        qlm::Build_Restore_Tree(rows.get(), tree);
        // Seed_From_Resume feeds the journal's outcomes to the walk before it starts, so finished
        // and failed items are passed over.
        qlm::Seed_From_Resume(fake.ops, tree);
        qlm::Set_Restore_Root(tree, "R");
        // Still -161: the failures kept in the journal keep the restore marked failed even though
        // nothing ran.
        EXPECT_EQ(qlm::Restore_Whole_Tree(fake.ops, tree, "R"), -161);
        EXPECT_EQ(fake.done, (std::vector<std::string>{}));
        // Only the shortcut is reported again; the fail, missing and orphan rows of the first
        // attempt do not repeat.
        EXPECT_EQ(fake.rows, (std::vector<std::string>{"skip shortcut"}));
        qlm::Restore_State_Flush(st);
    }
    // The second attempt counts nothing twice, so the counter stays at 8.
    EXPECT_EQ(Record_Int(qlm::kKeyDriveCurrent), 8);
}

// ---- the command lines ----

TEST_F(FakeGam, UploadsActAsTheRightAccountAndReadTheSourcesStore) {
    // The fake exits 0 without output, and every upload below still returns 0, so an upload needs
    // no id printed back.
    Install("exit 0");
    // The local file comes from the source account's store: the service's backup folder, then the
    // tenant, the owning account and the local id.
    const std::string store = qlm::Backup_Service_Dir("drive") + "/t1/alice@x.org/L1";
    struct Case {
        int (*upload)();
        const char* account;
        const char* mimetype;  // the line's "mimetype" value; null: the line names none
    } cases[] = {
        {[] { return Upload_Drive_File("t1", "alice@x.org", "a.txt", "L1", "P", "bob@x.org", "text/plain"); },
         "bob@x.org", "text/plain"},
        {[] { return Upload_Drive_File("t1", "alice@x.org", "a.txt", "L1", "P", nullptr, nullptr); }, "alice@x.org",
         nullptr},
        {[] { return Upload_Drive_File("t1", "alice@x.org", "a.txt", "L1", "P", "", "Image/PNG"); }, "alice@x.org",
         "image/png"},
        {[] {
             return Upload_Drive_File_Specify("t1", "alice@x.org", "bob@x.org", "a.txt", "L1", "P",
                                              "application/vnd.google-apps.document");
         },
         "bob@x.org", "application/vnd.oasis.opendocument.text"},
        {[] { return Upload_Drive_File_Specify("t1", "alice@x.org", nullptr, "a.txt", "L1", "P", "x-world/x-vrml"); },
         "alice@x.org", nullptr},
    };
    // A target account given and non-empty is the one GAM acts as; both null and "" fall back to
    // the source account.
    for (const Case& c : cases) EXPECT_EQ(c.upload(), 0);
    auto calls = Calls();
    // Exactly one GAM run per upload: none of them is retried.
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < calls.size(); ++i) {
        std::vector<std::string> want{"user", cases[i].account, "create", "drivefile", "drivefilename", "a.txt",
                                      "localfile", store};
        // "Image/PNG" is lowered, a Google document is named as its OpenDocument text type, and
        // x-world/x-vrml leaves the mimetype pair out entirely.
        if (cases[i].mimetype) want.insert(want.end(), {"mimetype", cases[i].mimetype});
        want.insert(want.end(), {"parentid", "P", "returnidonly"});
        EXPECT_EQ(calls[i], want) << i;
    }
}

// The type an upload names: what GAM's check takes, lower-cased; editor files as the OpenDocument
// export the store holds; nothing for a type GAM would refuse (the whole line would fail).
TEST(UploadMimeType, NamesWhatGamTakesAndLeavesOutWhatItWouldRefuse) {
    const std::pair<const char*, const char*> cases[] = {
        {"text/plain", "text/plain"},
        {"application/pdf", "application/pdf"},
        {"IMAGE/JPEG", "image/jpeg"},
        {"font/woff2", "font/woff2"},
        {"model/gltf+json", "model/gltf+json"},
        {"message/rfc822", "message/rfc822"},
        {"multipart/mixed", "multipart/mixed"},
        {"application/vnd.google-apps.document", "application/vnd.oasis.opendocument.text"},
        {"application/vnd.google-apps.spreadsheet", "application/vnd.oasis.opendocument.spreadsheet"},
        {"application/vnd.google-apps.presentation", "application/vnd.oasis.opendocument.presentation"},
        {"application/vnd.google-apps.drawing", ""},
        {"application/vnd.google-apps.folder", ""},
        {"x-world/x-vrml", ""},
        {"chemical/x-pdb", ""},
        {"text/", ""},
        {"text", ""},
        {"/plain", ""},
        {"", ""},
    };
    // An empty result means the line names no type: drawings and folders map to it, as do
    // malformed strings such as "text/" and "/plain".
    for (const auto& [catalogued, named] : cases) EXPECT_EQ(qlm::Upload_Mime_Type(catalogued), named) << catalogued;
}

TEST_F(FakeGam, HostileNamesArriveAsOneArgumentAndEmptyArgumentsRunNothing) {
    // The fake prints two lines; the folder id is taken from the first one only.
    Install("echo new-id; echo second-line");
    // The name holds quotes, a command substitution, a percent sign and a semicolon; each call
    // must pass it unchanged as one argument.
    const char* name = "it's \"$(touch x)\" 100% ; rm -rf /";
    EXPECT_EQ(Create_Drive_Folder("a@x.org", name, "P1"), "new-id");
    EXPECT_EQ(Create_Drive_Folder_Without_ParentID(name, "a@x.org"), "new-id");
    // An empty parent id ends the call before GAM runs and yields an empty id.
    EXPECT_EQ(Create_Drive_Folder("a@x.org", "n", ""), "");
    EXPECT_EQ(Create_Shared_Drive_Folder("", "n", "P"), "");
    EXPECT_EQ(Upload_Shared_Drive_File("t1", "o@x.org", "u1", "n", "L", "", "text/plain"), -161);
    // An empty local id makes an upload return -161 without running GAM, as the empty argument
    // does in the shared-drive upload above.
    EXPECT_EQ(Upload_Drive_File("t1", "a@x.org", "n", "", "P", nullptr, "text/plain"), -161);
    auto calls = Calls();
    // Only the two folder creations with all their arguments reached GAM.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"user", "a@x.org", "create", "drivefile", "drivefilename", name,
                                                   "mimetype", "gfolder", "parentid", "P1", "returnidonly"}));
    // Without a parent, the line leaves out parentid and its value altogether.
    EXPECT_EQ(calls[1], (std::vector<std::string>{"user", "a@x.org", "create", "drivefile", "drivefilename", name,
                                                   "mimetype", "gfolder", "returnidonly"}));
    // The runs leave nothing behind in the shared temporary folder or in this process's own
    // folder.
    EXPECT_EQ(plattest::Tmp_Left(), std::vector<std::string>{});
}

TEST_F(FakeGam, TheRunnerRetriesFailuresAndStopsAtALostConnection) {
    struct Case {
        const char* body;
        const char* id;
        size_t runs;
        bool bLost;
    } cases[] = {
        // Fails twice, then works: three runs.
        {"n=$(grep -c '^$' \"$LOG\"); [ \"$n\" -ge 3 ] && { echo id; exit 0; }; exit 1", "id", 3, false},
        {"exit 1", "", 5, false},
        // A lost connection ends the operation at once, whatever the exit status says.
        {"echo 'ERROR: Connection error: gone' >&2; echo id; exit 0", "", 1, true},
        {"exit 0", "", 1, false},  // exits 0 but prints no id
        // Google's refusals that no waiting mends: one run, and the failure tells which.
        {"echo \"User: a@x.org, Drive File: n, Create Failed: Invalid Value\" >&2; exit 50", "", 1, false},
        {"echo 'User: a@x.org, Drive Service/App not enabled' >&2; exit 73", "", 1, false},
    };
    for (const Case& c : cases) {
        // The script's first line sets LOG to the log's path, so a body can read the record of its
        // own calls.
        Install(std::string("LOG='") + dir.path() + "/gam.log'\n" + c.body);
        // Removing the log makes Calls() count only this case's runs.
        unlink(log.c_str());
        std::string id = Create_Drive_Folder("a@x.org", "n", "P");
        // A body that always exits 1 runs five times and is then given up; one that fails twice
        // runs three times.
        EXPECT_EQ(Calls().size(), c.runs) << c.body;
        // The case after the lost connection expects false again, so the flag reflects only the
        // latest operation.
        EXPECT_EQ(g_bGwsRestoreConnAbort, c.bLost) << c.body;
        // Exit 0 with no id printed gives an empty id after a single run, not a retry.
        EXPECT_EQ(id, c.id) << c.body;
    }
}

// The one rule that tells GAM's failures apart, over the answers the real GAM gives.
TEST(RestoreFailure, GamsAnswersAreToldApart) {
    using K = qlm::RestoreFailure;
    struct Case {
        int status;
        const char* err;
        K kind;
        const char* reason;
    } cases[] = {
        {3, "ERROR: Connection error: [Errno 104] Connection reset by peer\n", K::ConnectionLost,
         "Connection error: [Errno 104] Connection reset by peer"},
        {0, "ERROR: Connection error: gone\n", K::ConnectionLost, "Connection error: gone"},
        {5, "ERROR: Unable to find the server at www.googleapis.com\n", K::ConnectionLost,
         "Unable to find the server at www.googleapis.com"},
        {50, "User: a@x.org, Drive File: f.txt, Create Failed: The user's Drive storage quota has been exceeded.\n",
         K::AccountRefused, "The user's Drive storage quota has been exceeded."},
        {73, "User: a@x.org, Gmail Service/App not enabled\n", K::AccountRefused,
         "User: a@x.org, Gmail Service/App not enabled"},
        {9, "ERROR: 400: failedPrecondition - Precondition check failed.\n", K::AccountRefused,
         "400: failedPrecondition - Precondition check failed."},
        {50, "ERROR: User: a@x.org, Does not exist\n", K::AccountRefused, "User: a@x.org, Does not exist"},
        {50, "User: a@x.org, Drive File: f.txt, Create Failed: Invalid Value\n", K::ItemRefused, "Invalid Value"},
        {50, "ERROR: 400: Invalid start: 2024-13-01\n", K::ItemRefused, "400: Invalid start: 2024-13-01"},
        {50, "ERROR: 403: insufficientFilePermissions: bob@x.org on P\n", K::ItemRefused,
         "403: insufficientFilePermissions: bob@x.org on P"},
        {50, "ERROR: 403: userRateLimitExceeded - User rate limit exceeded.\n", K::CanPass,
         "403: userRateLimitExceeded - User rate limit exceeded."},
        {1, "ERROR: 500: backendError\n", K::CanPass, "500: backendError"},
        {-1, "", K::CanPass, ""},  // timed out
        {2, "f.txt: [Errno 2] No such file or directory\n", K::CanPass, "f.txt: [Errno 2] No such file or directory"},
    };
    for (const Case& c : cases) {
        // The same "Create Failed:" form can be AccountRefused (quota) or ItemRefused (Invalid
        // Value): the text after it decides.
        const qlm::RestoreFailureInfo f = qlm::Classify_Restore_Failure(c.status, c.err);
        // The kind rests on the error text more than on the status: status 0 with a connection
        // error is ConnectionLost, and status 50 appears under three different kinds.
        EXPECT_EQ(f.kind, c.kind) << c.err;
        // The reason drops a leading "ERROR: " and the trailing newline; after "Create Failed: "
        // only the text that follows is kept, while other lines are kept whole.
        EXPECT_EQ(f.reason, c.reason) << c.err;
    }
}

}  // namespace
