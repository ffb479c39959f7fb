// Reading GAM's message-count listings, as the backup's ordering, its pre-count and the counting
// job's list read them.
#include <gtest/gtest.h>

#include <string>

#include "../platform_testdir.h"
#include "backup/gmail_count.h"

namespace {

// Each case overwrites the same file and expects Read_Count_Row to return the listed verdict; on
// failure the user and count must still equal the empty string and zero they started at, so a
// rejected row never hands back partial values.
TEST(ReadCountRow, FirstDataRowOrNothing) {
    struct Case {
        const char* name;
        const char* csv;
        bool ok;
        const char* user;
        int64_t count;
    } cases[] = {
        {"gam's form", "User,messages\nann@x.test,1234\n", true, "ann@x.test", 1234},
        {"an empty mailbox (GAM exits 60 with its row)", "User,messages\nann@x.test,0\n", true, "ann@x.test", 0},
        {"other spellings", "user,Messages\r\nann@x.test,7\r\n", true, "ann@x.test", 7},
        {"by position when the names differ", "Account,Total\nann@x.test,9\n", true, "ann@x.test", 9},
        {"only the first row counts", "User,messages\nann@x.test,1\nbob@x.test,2\n", true, "ann@x.test", 1},
        {"a quoted user", "User,messages\n\"o'brien, x\",3\n", true, "o'brien, x", 3},
        {"header only (a failed count)", "User,messages\n", false, "", 0},
        {"not a number", "User,messages\nann@x.test,many\n", false, "", 0},
        {"no user", "User,messages\n,5\n", false, "", 0},
        {"one column", "messages\n5\n", false, "", 0},
        {"empty file", "", false, "", 0},
        {"cut short (1234 would read as 12)", "User,messages\nann@x.test,12", false, "", 0},
    };
    // One temporary directory serves every case, since each write replaces count.out in full.
    plattest::TempDir dir;
    for (const Case& c : cases) {
        plattest::Write_File(dir / "count.out", c.csv);
        // Reset on every pass so a value read by an earlier case cannot satisfy a later failure
        // check.
        std::string user = "";
        int64_t count = 0;
        EXPECT_EQ(qlm::gmailbk::Read_Count_Row(dir / "count.out", user, count), c.ok) << c.name;
        EXPECT_EQ(user, c.user) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
    std::string user;
    int64_t count = 0;
    // A file that was never written is a failure like any bad content.
    EXPECT_FALSE(qlm::gmailbk::Read_Count_Row(dir / "missing.out", user, count));
}

// A count's error file says it is over without a result only by a line of its own that the
// worker wrote; GAM's words elsewhere on a line do not.
TEST(CountEnded, OnlyTheWorkersOwnLine) {
    using qlm::gmailbk::Count_Ended_Without_Result;
    EXPECT_FALSE(Count_Ended_Without_Result(""));
    // A count line with no error line does not say the count is over.
    EXPECT_FALSE(Count_Ended_Without_Result("Got 100 Messages\n"));
    // The time-limit message also counts as ending without a result, even after GAM's own progress
    // line.
    EXPECT_TRUE(Count_Ended_Without_Result("Got 100 Messages\nERROR: the count did not end within 600 seconds.\n"));
    EXPECT_TRUE(Count_Ended_Without_Result("ERROR: the count ended without a result.\n"));
    // A GAM error line before the worker's line does not hide it.
    EXPECT_TRUE(Count_Ended_Without_Result("ERROR: 500: backendError\nERROR: the count ended without a result.\n"));
    // The same words after another prefix on the line are not the worker's line.
    EXPECT_FALSE(Count_Ended_Without_Result("note: ERROR: the count ended without a result.\n"));
}

}  // namespace
