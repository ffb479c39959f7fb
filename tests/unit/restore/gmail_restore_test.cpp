// The Gmail restore against a gam that logs its arguments: the insert line, what a repeated attempt
// skips, and the accounts a restore passes over.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../tmp_left.h"
#include "../platform_testdir.h"
#include "common/atomicfile.h"
#include "common/filehelpers.h"
#include "common/paths.h"
#include "dbcontrol/gmail_db.h"
#include "log/log_db.h"
#include "mission/mission_record.h"
#include "mission/worker.h"
#include "orvenna_task.h"
#include "plat_file.h"
#include "plat_json.h"
#include "restore/gmail_restore.h"
#include "restore/restore_cmd.h"
#include "restore/restore_state.h"

namespace {

using Argv = std::vector<std::string>;

struct GmailFixture : ::testing::Test {
    plattest::TempDir dir;
    // QLM_ROOT points every qlm path at the temporary folder, so each test starts with empty
    // mission, tool and backup trees.
    plattest::ScopedEnv root{"QLM_ROOT", dir.path()};
    plattest::ScopedEnv scale{"QLM_SLEEP_SCALE", "0"};
    // mission is the mission record file whose last part "m1" is the mission id; log is where the
    // fake gam writes its calls.
    std::string mission, log;
    // Log database the restore writes its rows into; Rows reads them back.
    sqlite3* db = nullptr;
    GWSTask task;

    void SetUp() override {
        smbbackup::Create_Path(qlm::Mission_Dir().c_str(), 0700);
        smbbackup::Create_Path(qlm::Bin_Dir().c_str(), 0755);
        smbbackup::Create_Path(qlm::Tmp_Dir().c_str(), 0700);
        mission = qlm::Mission_Dir() + "/m1";
        // The record starts with the gmail and backup counters at zero and no label.
        plattest::Write_File(mission, R"({"gmail_current": 0, "backup_current": 0})");
        log = dir / "gam.log";
        ASSERT_EQ(Sql_Open_Datebase(&db), 0);
        ASSERT_EQ(Sql_Log_Create_Table(db), 0);
        task.Set_Task_ID("t1");
        task.Set_Admin_Email("admin@x.org");
        // By default every gam call succeeds.
        Gam("exit 0");
    }
    void TearDown() override { sqlite3_close(db); }

    // gam logs its arguments one per line, a blank line after each call, then runs body ($LOG: the log).
    void Gam(const std::string& body) {
        // Logs each argument on its own line, then a blank line, before running body, so body can
        // count blank lines with grep -c '^$' to learn which call it is: the third call sees 3.
        const std::string script = "#!/bin/sh\nLOG='" + log + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >>\"$LOG\"; "
                                   "done\necho >>\"$LOG\"\n" + body + "\n";
        plattest::Write_File(qlm::Tool_Path("gam"), script);
        chmod(qlm::Tool_Path("gam").c_str(), 0755);
    }
    // Starts with one empty call and opens a new one at each blank line; since every call ends in
    // a blank line, the trailing empty entry is popped, e.g. "a\nb\n\nc\n\n" gives [[a,b],[c]] and
    // a missing log gives no calls.
    std::vector<Argv> Calls() {
        std::vector<Argv> calls(1);
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) calls.emplace_back();
            else calls.back().push_back(line);
        }
        calls.pop_back();
        // Deleting the log makes the next Calls report only later calls.
        unlink(log.c_str());
        return calls;
    }
    // A backed-up account: its store folder, and (unless bNoCatalog) a catalog of the local ids.
    void Backed_Up(const std::string& user, const std::vector<std::string>& ids, bool bNoCatalog = false) {
        // The store folder is created even with bNoCatalog, so ghost has stored messages but no
        // catalog.
        smbbackup::Create_Path(qlm::Backup_Service_Dir("gmail").c_str(), 0700);
        smbbackup::Create_Path((qlm::Backup_Service_Dir("gmail") + "/t1/" + user).c_str(), 0700);
        std::map<std::string, GmailData> rows;
        for (const std::string& id : ids) {
            plattest::Write_File(qlm::Gmail_Stored_Message_Path("t1", user, id), "Subject: " + id + "\r\n\r\nx\r\n");
            // The catalog key is "g-" plus the id and the local id is the id.
            rows["g-" + id].strLocalID = id;
        }
        if (!bNoCatalog) {
            ASSERT_EQ(Gmail_Write_DB_Append(rows, user.c_str(), "t1", nullptr), 0);
        }
    }
    int Restore(const char* source, const char* target, int mode, PT_JSON list = nullptr) {
        // Passing db makes the restore write its log rows where Rows can find them.
        return Restore_Gmail(&task, source, target, list, mission, mode, db);
    }
    int64_t Record_Int(const char* key) {
        RAIIful_Json r(qlm::Json_Read_Object_File(mission));
        return qlm::Mission_Int(r.get(), key);
    }
    std::vector<std::string> Rows(const char* prefix) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        // Matches rows whose name starts with prefix and returns "status type name" in insertion
        // order.
        sqlite3_prepare_v2(db, "SELECT sql_status || ' ' || sql_type || ' ' || sql_name FROM quillmere_sql_database "
                               "WHERE sql_name LIKE ?1 || '%' ORDER BY ID", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, prefix, -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        return out;
    }
    std::string Label() {
        RAIIful_Json r(qlm::Json_Read_Object_File(mission));
        // Stays "" when the record has no label key.
        const char* s = "";
        Json_Dict_Find_Str(r.get(), qlm::kKeyRestoreStampGmail, s);
        return s;
    }
};

TEST_F(GmailFixture, TheInsertLineKeepsEveryTextOneArgumentAndNamesLatin1RightAfterTheFile) {
    const char* target = "o'neil&co@x.org";
    const std::string file = dir / "it's $(touch pwned) ; mail.eml";
    const std::string label = "Restore \"`id`\" 100%";
    struct Case {
        const char* body;
        int result;
        size_t runs;
    } cases[] = {
        {"exit 0", 0, 1},
        {"[ $(grep -c '^$' \"$LOG\") -ge 3 ] && exit 0; exit 1", 0, 3},  // fails twice, then works
        {"exit 6", 1, 5},
        {"echo 'ERROR: Connection error: reset' >&2; exit 0", -1, 1},  // whatever the status says
    };
    // Cases: success at once; the third run sees 3 blank lines and succeeds, so two failures then
    // success in 3 runs; exit 6 on every run gives 1 after 5 runs; an error on stderr with exit 0
    // gives -1 after one run.
    for (const Case& c : cases) {
        Gam(c.body);
        EXPECT_EQ(Upload_Gmail_With_Retry(target, file, label), c.result) << c.body;
        std::vector<Argv> calls = Calls();
        ASSERT_EQ(calls.size(), c.runs) << c.body;
        // Every run, retries included, gets the same words, with the file and the label each one
        // argument and "charset latin1" right after the file.
        for (const Argv& argv : calls)
            EXPECT_EQ(argv, (Argv{"user", target, "insert", "messages", "emlfile", file, "charset", "latin1", "deleted",
                                  "false", "addlabel", label}));
    }
    struct stat st {};
    // The command substitution in the file name never ran, so no "pwned" file exists.
    EXPECT_NE(stat((dir / "pwned").c_str(), &st), 0);
    EXPECT_EQ(plattest::Tmp_Left(), std::vector<std::string>{});
    // An empty account returns 1 without running gam.
    EXPECT_EQ(Upload_Gmail_With_Retry("", file, label), 1);
    EXPECT_TRUE(Calls().empty()) << "no line runs without an account";
}

TEST_F(GmailFixture, ARepeatedAttemptSkipsWhatTheJournalHoldsAndKeepsTheLabel) {
    Backed_Up("alice@x.org", {"L1", "L2", "L3"});
    Backed_Up("bob@x.org", {"B1"});
    // The first attempt loses its connection at the second message.
    Gam("[ $(grep -c '^$' \"$LOG\") -ge 2 ] && { echo 'ERROR: Connection error' >&2; exit 1; }; exit 0");
    EXPECT_EQ(Restore("alice@x.org", "carol@x.org", 1), qlm::kRcConnectionLost);
    // Two calls: the message that went in and the one that lost the connection.
    EXPECT_EQ(Calls().size(), 2u);
    const std::string label = Label();
    EXPECT_EQ(label.rfind("Quillmere_Restore_", 0), 0u);
    // Only the one inserted message is counted.
    EXPECT_EQ(Record_Int(qlm::kKeyGmailCurrent), 1);

    // The wrapper zeroes the counters; the journal raises them again before anything runs.
    plattest::Write_File(mission, R"({"gmail_current": 0, "backup_current": 0, "restore_stamp_gmail": ")" + label +
                                      R"("})");
    Gam("exit 0");
    // The second attempt inserts only the two messages the journal lacks.
    EXPECT_EQ(Restore("alice@x.org", "carol@x.org", 1), 0);
    std::vector<Argv> calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const Argv& argv : calls) {
        EXPECT_EQ(argv[1], "carol@x.org");
        // The label kept in the record is reused, so every message of the restore carries the
        // first attempt's label.
        EXPECT_EQ(argv.back(), label);
        // Word 5 is the stored file, which lies under the source account alice although the insert
        // goes to carol.
        EXPECT_NE(argv[5].find("/t1/alice@x.org/"), std::string::npos);
    }
    // The journal's one entry raised the counter to 1 before the two new inserts brought it to 3.
    EXPECT_EQ(Record_Int(qlm::kKeyGmailCurrent), 3);
    EXPECT_EQ(Record_Int(qlm::kKeyBackupCurrent), 3);
    std::unordered_map<std::string, std::string> journal;
    qlm::Read_Restore_Journal(qlm::Restore_Journal_Path(mission), journal);
    EXPECT_EQ(journal.size(), 3u);
    // Journal keys are "account/local id" of the source account.
    EXPECT_EQ(journal.count("alice@x.org/L1") + journal.count("alice@x.org/L2") + journal.count("alice@x.org/L3"), 3u);

    // Everything is in the journal: a third attempt inserts nothing.
    EXPECT_EQ(Restore("alice@x.org", "carol@x.org", 1), 0);
    EXPECT_TRUE(Calls().empty());
    // The summary counts only this attempt's inserts, so success and fail are both 0.
    EXPECT_EQ(Rows("Gmail restore summary.").back(),
              "SUCCESS info Gmail restore summary. source_user=alice@x.org target_user=carol@x.org task_id=t1 "
              "restore_mode=1 success=0 fail=0 skipped_users=0");
}

TEST_F(GmailFixture, SelectionsAndTheAccountsPassedOver) {
    Backed_Up("alice@x.org", {"L1", "L2"});
    Backed_Up("bob@x.org", {"B1", "B2"});
    Backed_Up("ghost@x.org", {"G1"}, /*bNoCatalog=*/true);
    RAIIful_Json list(Json_From_String(R"(["L2", "B1", "G1"])"));
    // Mode 0 with no target inserts each selected message into the account it came from; G1 is not
    // inserted because ghost has no catalog, and a warn row names it.
    EXPECT_EQ(Restore("alice@x.org", nullptr, 0, list.get()), 0);
    std::map<std::string, std::string> into;  // stored file -> account
    // Maps each stored file to the account it was inserted into.
    for (const Argv& argv : Calls()) into[argv[5]] = argv[1];
    EXPECT_EQ(into, (std::map<std::string, std::string>{
                        {qlm::Gmail_Stored_Message_Path("t1", "alice@x.org", "L2"), "alice@x.org"},
                        {qlm::Gmail_Stored_Message_Path("t1", "bob@x.org", "B1"), "bob@x.org"}}));
    EXPECT_EQ(Rows("Skipped Gmail restore of an account that has no catalog."),
              std::vector<std::string>{"FAIL warn Skipped Gmail restore of an account that has no catalog. "
                                       "source_user=ghost@x.org task_id=t1"});

    // The whole domain passes over it as well (an empty mailbox has nothing to restore) and
    // restores every other account.
    EXPECT_EQ(Restore("alice@x.org", nullptr, 2), 0);
    // The domain walk logs a second skip row for ghost.
    EXPECT_EQ(Rows("Skipped Gmail restore of an account that has no catalog.").size(), 2u);
    EXPECT_EQ(Rows("Gmail restore summary.").back().substr(0, 8), "SUCCESS ");
    std::unordered_map<std::string, std::string> journal;
    qlm::Read_Restore_Journal(qlm::Restore_Journal_Path(mission), journal);
    // Four entries: L2 and B1 from the selection plus L1 and B2 from the domain walk, which
    // skipped what the journal already held.
    EXPECT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal.count("alice@x.org/L1") + journal.count("bob@x.org/B2"), 2u);

    // A catalog that exists and cannot be read is no empty mailbox: it fails the attempt.
    plattest::Write_File(qlm::Backup_Service_Dir("gmail_db") + "/t1/ghost@x.org.db", std::string(4096, 'x'));
    EXPECT_EQ(Restore("alice@x.org", nullptr, 2), -161);
    EXPECT_EQ(Rows("Failed to get Gmail backup DB data.").size(), 1u);
    EXPECT_EQ(Rows("Gmail restore summary.").back().substr(0, 4), "FAIL");
}

TEST_F(GmailFixture, RefusedAndMissingMessagesFailOnceAndASuspendedAccountCostsOneCall) {
    Backed_Up("alice@x.org", {"L1", "L2", "L3", "L4"});
    Backed_Up("bob@x.org", {"B1", "B2"});
    unlink(qlm::Gmail_Stored_Message_Path("t1", "alice@x.org", "L3").c_str());
    // L2 is rejected as invalid; bob is suspended (the insert refused as a failed precondition).
    Gam("case \"$*\" in\n"
        "  *alice@x.org/L2*) echo 'User: alice@x.org, Message: m, Insert Failed: Invalid argument' >&2; exit 50;;\n"
        "  *\"user bob@x.org \"*|\"user bob@x.org\"*) echo 'ERROR: 400: failedPrecondition - Precondition check "
        "failed.' >&2; exit 9;;\n"
        "esac\nexit 0");
    // Mode 2 walks alice and bob; the refused message, the missing copy and the refused account
    // make it return -161.
    EXPECT_EQ(Restore("alice@x.org", nullptr, 2), -161);
    std::vector<Argv> calls = Calls();
    std::vector<std::string> sources;
    // Each call becomes "account file-name", using the last part of the stored path.
    for (const Argv& argv : calls) sources.push_back(argv[1] + " " + argv[5].substr(argv[5].rfind('/') + 1));
    std::sort(sources.begin(), sources.end());
    // No call for the missing copy; one for the refused message; one for the refused account.
    ASSERT_EQ(sources.size(), 4u);
    EXPECT_EQ(sources[0], "alice@x.org L1");
    EXPECT_EQ(sources[1], "alice@x.org L2");
    EXPECT_EQ(sources[2], "alice@x.org L4");
    // Only one of bob's two messages is tried; which one is not fixed.
    EXPECT_EQ(sources[3].rfind("bob@x.org B", 0), 0u);
    EXPECT_EQ(Rows("Google refused a Gmail item").size(), 1u);
    EXPECT_EQ(Rows("Google refused the Gmail restore into account bob@x.org").size(), 1u);
    EXPECT_EQ(Rows("Failed to restore Gmail message: its backed-up copy is missing.").size(), 1u);
    // All six messages are counted: four of alice's, including the missing and refused ones, and
    // both of bob's, although one was never tried.
    EXPECT_EQ(Record_Int(qlm::kKeyGmailCurrent), 6);
    // A later attempt (after a lost connection) tries none of them again, and still reports them.
    EXPECT_EQ(Restore("alice@x.org", nullptr, 2), -161);
    EXPECT_TRUE(Calls().empty());
    // The -161 still reports them, while the "Google refused" rows stay at the two written by the
    // first attempt.
    EXPECT_EQ(Rows("Google refused").size(), 2u);
}

TEST_F(GmailFixture, ATaskThatNeverBackedUpGmailHasNothingToRestore) {
    // The service folder exists but has no folder for task t1.
    smbbackup::Create_Path(qlm::Backup_Service_Dir("gmail").c_str(), 0700);
    for (int mode : {2, 1}) {
        EXPECT_EQ(Restore("alice@x.org", nullptr, mode), 0);  // no store folder of the task
    }
    // Rows follow the loop order: mode 2 names the admin account, mode 1 names the source account
    // alice.
    EXPECT_EQ(Rows("Nothing of Gmail"),
              (std::vector<std::string>{"FAIL warn Nothing of Gmail backed up to restore for admin@x.org. task_id=t1",
                                        "FAIL warn Nothing of Gmail backed up to restore for alice@x.org. task_id=t1"}));
    // A missing task folder is logged as nothing to restore, not as a listing failure.
    EXPECT_TRUE(Rows("Failed to list Gmail backup users.").empty());
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
