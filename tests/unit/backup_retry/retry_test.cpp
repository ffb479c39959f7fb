// The service retry wrapper (rows, pauses, the attempt limit) and the scoutix permission check.
#include "backup/backup_retry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../platform_testdir.h"
#include "log/log_db.h"
#include "orvenna_task.h"
#include "common/shellquote.h"

namespace {

// What the fake service saw, and how many times it fails before it succeeds.
struct FakeService {
    // The first `failures` calls return failResult; every later call returns okResult.
    int failures = 0;
    int failResult = -1;
    int okResult = 0;
    int calls = 0;
    // Recorded per call so a test can check that every attempt got the same log handle and path.
    std::vector<sqlite3*> dbs;
    std::vector<std::string> paths;
} g_fake;

// Example: with failures = 2, calls 1 and 2 return failResult and call 3 returns okResult.
int Fake(GWSTask*, std::string path, const char*, sqlite3* db) {
    ++g_fake.calls;
    g_fake.dbs.push_back(db);
    g_fake.paths.push_back(path);
    return g_fake.calls <= g_fake.failures ? g_fake.failResult : g_fake.okResult;
}

// QLM_ROOT points at a fresh temporary directory. QLM_SLEEP_SCALE is "0", yet the pause rows still
// name the full seconds, as the fifteen-failure test shows.
struct Retry : ::testing::Test {
    plattest::TempDir dir;
    plattest::ScopedEnv root{"QLM_ROOT", dir.path()};
    plattest::ScopedEnv scale{"QLM_SLEEP_SCALE", "0"};
    sqlite3* db = nullptr;
    GWSTask task;
    void SetUp() override {
        // g_fake is global, so each test starts from a clean copy.
        g_fake = FakeService{};
        ASSERT_EQ(Sql_Open_Datebase(&db), 0);
        ASSERT_EQ(Sql_Log_Create_Table(db), 0);
        task.Set_Admin_Email("admin@x.org");
    }
    void TearDown() override { sqlite3_close(db); }
    // "status/type/text" of every row, oldest first.
    std::vector<std::string> Rows() {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT sql_status, sql_type, sql_name, task_id, user, domain, sql_event, task_type "
                               "FROM quillmere_sql_database ORDER BY ID", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string cols[8];
            for (int i = 0; i < 8; ++i) cols[i] = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            EXPECT_EQ(cols[3], "tid");
            EXPECT_EQ(cols[4], "alice");
            EXPECT_EQ(cols[5], "admin@x.org");
            EXPECT_EQ(cols[6], "backup");
            EXPECT_EQ(cols[7], "Orvenna");
            out.push_back(cols[0] + "/" + cols[1] + "/" + cols[2]);
        }
        sqlite3_finalize(st);
        return out;
    }
    // Only the fifteen-failure test passes force as true.
    int Run(bool force = false) {
        return Backup_Service_With_Retry(Fake, &task, "/m/rec", "tid", "alice", db, "Drive backup fail.", force);
    }
};

// Each lost connection writes an error row and then a pause row, and the third call succeeds. The
// pauses are 20 and 40 seconds, and retries are numbered from 2.
TEST_F(Retry, TwoFailuresThenSuccessLeaveTwoErrorAndTwoPauseRows) {
    g_fake.failures = 2;
    g_fake.failResult = qlm::kRcConnectionLost;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(g_fake.calls, 3);
    // The doubled period comes from the caller's message, which already ends in one, followed by
    // the wrapper's own.
    const std::string err = "FAIL/info/Error occurred while backing up all accounts in domain admin@x.org: Drive backup fail..";
    EXPECT_EQ(Rows(), (std::vector<std::string>{err, "FAIL/warn/Drive backup fail. Waiting 20 sec before retry 2.", err,
                                                "FAIL/warn/Drive backup fail. Waiting 40 sec before retry 3."}));
    // Every attempt gets the record path and the log handle.
    EXPECT_EQ(g_fake.paths, (std::vector<std::string>(3, "/m/rec")));
    EXPECT_EQ(g_fake.dbs, (std::vector<sqlite3*>(3, db)));
}

TEST_F(Retry, PositiveResultsAreDoneAndAreReturned) {
    // Zero and any positive result end the work at the first call, are returned unchanged and
    // write no row.
    for (int ok : {0, 1, 7}) {
        g_fake = FakeService{};
        g_fake.okResult = ok;
        EXPECT_EQ(Run(), ok);
        EXPECT_EQ(g_fake.calls, 1);
    }
    EXPECT_TRUE(Rows().empty());
}

// None of these codes is kRcConnectionLost, so each is returned after one call with one error row.
TEST_F(Retry, OnlyALostConnectionIsRepeatedAnyOtherFailureEndsAtOnceWithItsRow) {
    // A full or read-only volume, a damaged catalog, a held lock: waiting mends none of them.
    for (int rc : {-1, -161, -5, -28, -30}) {
        SCOPED_TRACE(rc);
        g_fake = FakeService{};
        g_fake.failures = 1000;
        g_fake.failResult = rc;
        EXPECT_EQ(Run(), rc);
        EXPECT_EQ(g_fake.calls, 1);
    }
    const std::string err = "FAIL/info/Error occurred while backing up all accounts in domain admin@x.org: Drive backup fail..";
    EXPECT_EQ(Rows(), std::vector<std::string>(5, err)) << "no pause row";
}

// The pause doubles from 20 seconds, so 20 × 2^10 = 20480, and the next doubling, 40960, is held
// at 30000. Fifteen calls leave fourteen pauses, because the last failure is returned with no
// wait.
TEST_F(Retry, FifteenFailuresReturnTheLastResultAfterFourteenCappedPauses) {
    g_fake.failures = 1000;
    g_fake.failResult = qlm::kRcConnectionLost;
    EXPECT_EQ(Run(true), qlm::kRcConnectionLost);
    EXPECT_EQ(g_fake.calls, 15);
    std::vector<std::string> pauses;
    int errors = 0;
    for (const std::string& r : Rows()) {
        // "FAIL/warn/" is 10 characters, so substr(10) leaves only the message.
        if (r.rfind("FAIL/warn/", 0) == 0) pauses.push_back(r.substr(10));
        else ++errors;
    }
    EXPECT_EQ(errors, 15);
    const unsigned expected[] = {20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240, 20480, 30000, 30000, 30000};
    ASSERT_EQ(pauses.size(), 14u);
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(pauses[i], "Drive backup fail. Waiting " + std::to_string(expected[i]) + " sec before retry " +
                                 std::to_string(i + 2) + ".");
}

// A nonzero exit or a kill gives -1 even when the verdict is true, so the exit status outranks the
// file. Output that is empty or not JSON gives -2. JSON without a boolean true is_pass, including
// a string "true" or an array, gives -3.
TEST(PermissionCheck, ExitStatusAndVerdictFile) {
    plattest::TempDir dir;
    const std::string out = dir / "verdict";
    struct Case {
        const char* script;
        int expected;
    } cases[] = {
        {"printf '{\"is_pass\": true}'; exit 0", 0},
        {"printf '{\"is_pass\": true}'; exit 1", -1},
        {"printf '{\"is_pass\": false}'", -3},
        {"printf '{\"other\": true}'", -3},
        {"printf '{\"is_pass\": \"true\"}'", -3},
        {"printf '[true]'", -3},
        {"printf ''", -2},
        {"printf 'is_pass: true'", -2},
        {"kill -9 $$", -1},
    };
    for (const Case& c : cases) {
        // Removed first so that a case which writes nothing cannot read the previous case's
        // verdict.
        unlink(out.c_str());
        // Both the script and the output path are shell-quoted, and stderr is discarded so only
        // the script's stdout reaches the verdict file.
        std::string line = "sh -c " + qlm::ShellQuote(c.script) + " >" + qlm::ShellQuote(out) + " 2>/dev/null";
        EXPECT_EQ(Check_Permission_By_Cmd(line, out), c.expected) << c.script;
    }
}

}  // namespace
