// GAM's answers to the lookups by id, as the backup reads them: only an id GAM says does not exist
// (or, in Drive, is trashed; in Calendar, cancelled) is gone, and an answer that does not account
// for every id asked, or whose exit status does not fit it, confirms nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "backup/confirm_gone.h"

namespace {

using qlm::gone::Answer;
using qlm::gone::Kind;
using qlm::gone::Read_Answer;

using Ids = std::set<std::string>;

// Each case feeds Read_Answer the stdout, stderr and exit status GAM gave for one batch of
// lookups; whole says whether it must return an empty problem, and gone and there are the exact id
// sets it must fill. Example: in the first case b is listed as trashed and c fails with "Does not
// exist", so both are gone, a stays, and exit 50 fits the one failed id.
TEST(ConfirmGone, ReadsEachKindOfAnswer) {
    const struct {
        const char* name;
        Kind kind;
        std::vector<std::string> asked;
        const char *out, *err;
        int status;
        bool whole;
        Ids gone, there;
    } cases[] = {
        {"drive: one there, one trashed, one missing", Kind::DriveFile, {"a", "b", "c"},
         "User: u@x, Show 3 Drive Files/Folders\n  Drive File: A (a) (1/3)\n    id: a\n    trashed: False\n"
         "  Drive File: B (b) (2/3)\n    id: b\n    trashed: True\n",
         "  User: u@x, Drive File/Folder ID: c, Show Failed: Does not exist\n", 50, true, {"b", "c"}, {"a"}},
        {"drive: every one there", Kind::DriveFile, {"a"},
         "User: u@x, Show 1 Drive File/Folder\n  Drive File: A (a)\n    id: a\n    trashed: False\n", "", 0, true, {},
         {"a"}},
        {"drive: a name's lines answer for no item", Kind::DriveFile, {"a", "b"},
         "User: u@x, Show 2 Drive Files/Folders\n  Drive File: A\n    id: b\n    trashed: True (a) (1/2)\n"
         "    id: a\n    trashed: False\n  Drive File: x (b) (1/2)\n    id: b\n    trashed: True\n"
         "  Drive File: B (b) (2/2)\n    id: b\n    trashed: False\n",
         "", 0, true, {}, {"a", "b"}},
        {"drive: moved into a shared drive is no longer in My Drive", Kind::DriveFile, {"a"},
         "User: u@x, Show 1 Drive File/Folder\n  Drive File: A (a)\n    id: a\n    trashed: False\n"
         "    driveId: 0Ateam\n",
         "", 0, true, {"a"}, {}},
        {"drive: cut short after the first", Kind::DriveFile, {"a", "b"},
         "User: u@x, Show 2 Drive Files/Folders\n  Drive File: A (a) (1/2)\n    id: a\n    trashed: False\n", "", 0,
         false, {}, {"a"}},
        {"drive: a missing id with exit 0 is not believed", Kind::DriveFile, {"c"},
         "User: u@x, Show 1 Drive File/Folder\n", "  User: u@x, Drive File/Folder ID: c, Show Failed: Does not exist\n",
         0, false, {"c"}, {}},
        {"drive: error lines beside an output cut short confirm nothing", Kind::DriveFile, {"c"}, "User: u@x, Sh",
         "  User: u@x, Drive File/Folder ID: c, Show Failed: Does not exist\n", 50, false, {}, {}},
        {"drive: nor beside another output", Kind::DriveFile, {"c"}, "<html>502</html>\n",
         "  User: u@x, Drive File/Folder ID: c, Show Failed: Does not exist\n", 50, false, {}, {}},
        {"drive: nothing at all", Kind::DriveFile, {"a"}, "", "", 0, false, {}, {}},
        {"messages: stdout holds both", Kind::Message, {"m1", "m2"},
         "User: u@x, Show 2 Messages\n  Message: m1 (1/2)\n  Message: m2, Does not exist\n", "", 50, true, {"m2"},
         {"m1"}},
        {"events: cancelled counts as gone", Kind::Event, {"e1", "e2", "e3"},
         "Calendar: u@x, Show Info 3 Events\n  Event: e1 (1/3)\n    id: e1\n    status: confirmed\n"
         "    summary: x\n        Event: e3\n  Event: e2 (2/3)\n    status: cancelled\n",
         "Calendar: u@x, Event: e3, Show Info Failed: Does not exist\n", 50, true, {"e2", "e3"}, {"e1"}},
        {"events: text of an item never answers for another", Kind::Event, {"e1", "e3"},
         "Calendar: u@x, Show Info 2 Events\n  Event: e1 (1/2)\n    summary: x\n"
         "        Event: e3, Show Info Failed: Does not exist\n",
         "", 0, false, {}, {"e1"}},
        {"contacts", Kind::Contact, {"people/c1", "people/c2"},
         "User: u@x, Show Info 2 Person Contacts\n  User: u@x, Person Contact: people/c1 (1/2)\n",
         "  User: u@x, Person Contact: people/c2, Show Info Failed: Does not exist\n", 50, true, {"people/c2"},
         {"people/c1"}},
        {"groups", Kind::ContactGroup, {"contactGroups/g"}, "User: u@x, Show Info 1 Contact Group\n",
         "  User: u@x, Contact Group: contactGroups/g, Show Info Failed: Does not exist\n", 50, true,
         {"contactGroups/g"}, {}},
    };
    // Every case reads into a fresh Answer, so ids sorted by an earlier case never appear in a
    // later case's sets.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a;
        // The last argument is the shared drive the items must belong to; an empty one means My
        // Drive, which is why a driveId line in the moved-into-a-shared-drive case makes the item
        // gone.
        const std::string problem = Read_Answer(c.kind, c.asked, c.out, c.err, c.status, a, "");
        // The problem text is streamed on failure, so a case that should be whole shows what
        // Read_Answer objected to.
        EXPECT_EQ(problem.empty(), c.whole) << problem;
        // The sets are checked even when the answer is not whole: in the cut-short case a is still
        // in there and nothing is gone, so a partial answer never marks an id gone.
        EXPECT_EQ(a.gone, c.gone);
        EXPECT_EQ(a.there, c.there);
    }
}

// With "0Ateam" passed as the item's own drive, a (driveId 0Ateam) is there, while b, untrashed
// but with driveId 0Aother, is counted gone.
TEST(ConfirmGone, ASharedDriveItemIsThereOnlyInItsOwnDrive) {
    const std::string out = "User: m@x, Show 2 Drive Files/Folders\n  Drive File: A (a) (1/2)\n    id: a\n"
                            "    trashed: False\n    driveId: 0Ateam\n  Drive File: B (b) (2/2)\n    id: b\n"
                            "    trashed: False\n    driveId: 0Aother\n";
    Answer a;
    EXPECT_EQ(Read_Answer(Kind::DriveFile, {"a", "b"}, out, "", 0, a, "0Ateam"), "");
    EXPECT_EQ(a.there, Ids{"a"});
    EXPECT_EQ(a.gone, Ids{"b"});
}

// Each id and the address are single-quoted, and an embedded quote becomes '\'' so b'c reaches GAM
// as one argument; Drive ids are joined by commas in one quoted list, while events repeat "id"
// before each id.
TEST(ConfirmGone, CommandLinesQuoteEveryId) {
    EXPECT_NE(qlm::gone::Lookup_Line(Kind::DriveFile, "u@x", {"a", "b'c"})
                  .find(" user 'u@x' show fileinfo ids 'a,b'\\''c' fields id,trashed"),
              std::string::npos);
    EXPECT_NE(qlm::gone::Lookup_Line(Kind::Event, "u@x", {"e1", "e2"}).find(" calendar 'u@x' info events id 'e1' id 'e2'"),
              std::string::npos);
    EXPECT_NE(qlm::gone::Lookup_Line(Kind::Message, "u@x", {"m"}).find(" user 'u@x' show messages ids 'm'"),
              std::string::npos);
}

}  // namespace
