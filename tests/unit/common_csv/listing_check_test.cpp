// The checks a tool's listing passes before a backup reads anything from it: a tool may exit 0
// with its output cut short, garbled or missing.
#include "common/listing_check.h"

#include <gtest/gtest.h>

#include <string>

#include "../platform_testdir.h"
#include "common/csvreader.h"

namespace {

// Each case writes its text to the same file and loads it with the same arguments; a failing case
// must leave no rows in the document.
TEST(LoadListing, TakesOnlyWholeListings) {
    struct Case {
        const char* name;
        const char* text;
        const char* problem;  // "" for a whole listing
        // Rows counted after the header; it is 0 whenever a problem is expected.
        size_t rows;
    } cases[] = {
        {"whole", "id,name\na,x\nb,y\n", "", 2},
        {"CRLF line ends", "id,name\r\na,x\r\n", "", 1},
        {"a header alone (an empty result)", "id,name\n", "", 0},
        {"a line break inside a quoted cell", "id,name\na,\"two\nlines\"\n", "", 1},
        {"cut in the middle of a row", "id,name\na,x\nb,", "is incomplete: the last row is cut short", 0},
        {"cut right after a line break inside a quoted cell", "id,name\na,x\nb,\"two\n",
         "is incomplete: the last row is cut short", 0},
        {"cut inside a quoted cell", "id,name\na,\"tw", "is incomplete: the last row is cut short", 0},
        {"a row with fewer cells", "id,name\na\nb,y\n", "is incomplete: row 1 has 1 cells for the header's 2 columns", 0},
        {"a row with more cells", "id,name\na,x,z\n", "is unreadable: row 1 has 3 cells for the header's 2 columns", 0},
        {"empty", "", "is unreadable: the output is empty", 0},
        {"blanks only", " \n\n", "is unreadable: the output is empty", 0},
        {"without the needed column", "<html>502 Bad Gateway \"x\n<<<>>>\n",
         "is unreadable: its header has no column id", 0},
    };
    plattest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plattest::Write_File(dir / "l.csv", c.text);
        csvx::Document doc;
        // The seeded non-empty value shows that a whole listing clears the problem text rather
        // than leaving it alone.
        std::string problem = "stale";
        const int rc = doc.LoadListing(dir / "l.csv", 0, csvx::Backslash::Plain, {"id"}, problem);
        EXPECT_EQ(problem, c.problem);
        // Every problem in the table maps to -161, and a clean load returns 0.
        EXPECT_EQ(rc, problem.empty() ? 0 : -161);
        EXPECT_EQ(doc.RowCount(), c.rows);
    }
    csvx::Document doc;
    std::string problem;
    // A file that does not exist gives -2 rather than -161, with its own wording.
    EXPECT_EQ(doc.LoadListing(dir / "missing.csv", 0, csvx::Backslash::Plain, {}, problem), -2);
    EXPECT_EQ(problem, "is unreadable: the output is missing");
    // A file tree cut inside GAM's own first line has no header at all.
    plattest::Write_File(dir / "t.csv", "User: a@b.c, Print 1 Drive File/Folder\n");
    // This call passes 1 and Backslash::Escape and names no required column; a file holding only
    // that one line fails as incomplete, not unreadable.
    EXPECT_EQ(doc.LoadListing(dir / "t.csv", 1, csvx::Backslash::Escape, {}, problem), -161);
    EXPECT_EQ(problem, "is incomplete: it ends before its header");
}

// Load_Json_Listing returns the parsed value or nullptr. The problem text tells which of empty
// output, non-JSON, a cut reply or trailing text applied.
TEST(JsonListing, ParsesWholeOrNotAtAll) {
    struct Case {
        const char* name;
        const char* text;
        const char* problem;
    } cases[] = {
        {"whole", "{\"permissions\": [{\"role\": \"organizer\"}]}\n", ""},
        {"a list", "[1, 2]", ""},
        {"cut short", "{\"permissions\": [{\"role\": \"orga", "is incomplete: the JSON reply is cut short"},
        {"garbage", "<html><body>502 Bad Gateway", "is unreadable: the output is not JSON"},
        {"text after the reply", "{\"a\": 1} trailing", "is unreadable: text follows the JSON reply"},
        {"empty", "", "is unreadable: the output is empty"},
    };
    plattest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plattest::Write_File(dir / "r.json", c.text);
        std::string problem;
        json_object* v = qlm::listing::Load_Json_Listing(dir / "r.json", problem);
        EXPECT_EQ(problem, c.problem);
        // A value comes back exactly when no problem is reported, for objects and arrays alike.
        EXPECT_EQ(v != nullptr, problem.empty());
        // Releases this round's reply before the file is rewritten.
        json_object_put(v);
    }
}

// Check_Tree_Count_Line compares the number stated on the file's first line with the top-row count
// it is given. It returns the problem text, which is empty when they agree.
TEST(TreeCountLine, AgreesWithTheTopRows) {
    plattest::TempDir dir;
    struct Case {
        const char* line;
        long long tops;
        const char* problem;
    } cases[] = {
        {"User: a@b.c, Print 2 Drive Files/Folders\n", 2, ""},
        {"User: a@b.c, Print 1 Drive File/Folder\n", 1, ""},
        {"User: a@b.c, Print 2 Drive Files/Folders\n", 1, "is incomplete: it states 2 top rows but holds 1"},
        {"User,index,depth\n", 1, "is unreadable: its first line states no count"},
        {"", 0, "is unreadable: its first line states no count"},
    };
    for (const Case& c : cases) {
        plattest::Write_File(dir / "tree", c.line);
        // The same file is overwritten each round, so each case sees only its own line.
        EXPECT_EQ(qlm::listing::Check_Tree_Count_Line(dir / "tree", c.tops), c.problem) << c.line;
    }
}

// Check_Against_Count takes the number of messages the listing holds and the count first reported.
TEST(MessageCount, NineTenthsOfTheCountMakeAWholeListing) {
    EXPECT_EQ(qlm::listing::Check_Against_Count(9, 10), "");
    // 8 of 10 is 80%, below nine tenths, so it is incomplete; 9 of 10 is exactly nine tenths and
    // passes.
    EXPECT_EQ(qlm::listing::Check_Against_Count(8, 10), "is incomplete: it holds 8 of the 10 messages counted");
    EXPECT_EQ(qlm::listing::Check_Against_Count(0, 0), "");
    // Holding more than was counted passes; only a shortfall is reported.
    EXPECT_EQ(qlm::listing::Check_Against_Count(30, 21), "");  // new mail since the count
    EXPECT_EQ(qlm::listing::Check_Against_Count(0, -1), "");   // no count to compare with
}

}  // namespace
