// The lookups by id a backup makes before an item leaves it: one answer per id, the items that
// exist in blocks on standard output, the others on a line ending "Does not exist", exit 50 when
// any id failed.
#include "gam_fixture.h"

namespace gamtest {
namespace {

using LookupTest = GamTest;

std::vector<std::string> User(const std::string& u, std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"user", u});
    return rest;
}

TEST_F(LookupTest, FileInfoAnswersEveryIdTrashedIncluded) {
    Result r = Gam(User("alice@example.com", {"show", "fileinfo", "ids", "iPlan,iNope,iInBin,0ATeamDriveUk9PVA",
                                              "fields", "id,trashed"}));
    EXPECT_EQ(r.status, kFailed) << r.err;
    EXPECT_EQ(r.out,
              "User: alice@example.com, Show 4 Drive Files/Folders\n"
              "  Drive File: plan.txt (iPlan) (1/4)\n    id: iPlan\n    trashed: False\n"
              // Below a trashed folder counts as trashed, as Drive says.
              "  Drive File: inside.txt (iInBin) (3/4)\n    id: iInBin\n    trashed: True\n"
              // A shared drive the user belongs to is searched too.
              "  Drive File: Team Drive (0ATeamDriveUk9PVA) (4/4)\n    id: 0ATeamDriveUk9PVA\n    trashed: False\n");
    EXPECT_EQ(r.err, "  User: alice@example.com, Drive File/Folder ID: iNope, Show Failed: Does not exist\n");

    Result one = Gam(User("alice@example.com", {"show", "fileinfo", "ids", "iDesign", "fields", "id,trashed"}));
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "User: alice@example.com, Show 1 Drive File/Folder\n"
                       "  Drive File: design.txt (iDesign)\n    id: iDesign\n    trashed: False\n");
    // driveId names the shared drive an item is in; a My Drive item has no such line.
    Result where = Gam(User("alice@example.com", {"show", "fileinfo", "ids", "iPlan,iDesign", "fields", "id,trashed,driveid"}));
    EXPECT_EQ(where.status, 0) << where.err;
    EXPECT_EQ(where.out, "User: alice@example.com, Show 2 Drive Files/Folders\n"
                         "  Drive File: plan.txt (iPlan) (1/2)\n    id: iPlan\n    trashed: False\n"
                         "  Drive File: design.txt (iDesign) (2/2)\n    id: iDesign\n    trashed: False\n"
                         "    driveId: 0ATeamDriveUk9PVA\n");
    // Carol is no member of the Team Drive: its items do not exist for her.
    Result carol = Gam(User("carol@example.com", {"show", "fileinfo", "ids", "iDesign", "fields", "id,trashed"}));
    EXPECT_EQ(carol.status, kFailed);
    EXPECT_NE(carol.err.find("Drive File/Folder ID: iDesign, Show Failed: Does not exist"), std::string::npos);
}

TEST_F(LookupTest, MessagesEventsContactsAndGroups) {
    GwsMailbox box;
    box.messages.resize(1);
    box.messages[0].id = "18aaaaaaaaaaaaaa";
    ASSERT_EQ(Gwssim_Save_Mailbox(sim, "alice@example.com", box), 0);
    GwsCalendar cal;
    cal.events.push_back(GwsEvent{{{"id", "ev1"}, {"status", "confirmed"}, {"summary", "a\n  Event: ev9"}}});
    cal.events.push_back(GwsEvent{{{"id", "ev2"}, {"status", "cancelled"}}});
    ASSERT_EQ(Gwssim_Save_Calendar(sim, "alice@example.com", cal), 0);
    GwsContacts c;
    c.groups = {{"contactGroups/family", "Family", "Family", "USER_CONTACT_GROUP"}};
    c.contacts.resize(1);
    c.contacts[0].resource_name = "people/c1";
    ASSERT_EQ(Gwssim_Save_Contacts(sim, "alice@example.com", c), 0);

    const struct {
        std::vector<std::string> args;
        int status;
        const char *out, *err;
    } cases[] = {
        {User("alice@example.com", {"show", "messages", "ids", "18aaaaaaaaaaaaaa,18bbbbbbbbbbbbbb"}), kFailed,
         "User: alice@example.com, Show 2 Messages\n  Message: 18aaaaaaaaaaaaaa (1/2)\n"
         "  Message: 18bbbbbbbbbbbbbb, Does not exist\n",
         ""},
        {User("alice@example.com", {"show", "messages", "ids", "18aaaaaaaaaaaaaa"}), 0,
         "User: alice@example.com, Show 1 Message\n  Message: 18aaaaaaaaaaaaaa\n", ""},
        // A value of several lines goes one level deeper: it never reads as an item of its own.
        {{"calendar", "alice@example.com", "info", "events", "id", "ev1", "id", "ev2", "id", "ev9"}, kFailed,
         "Calendar: alice@example.com, Show Info 3 Events\n  Event: ev1 (1/3)\n    id: ev1\n    status: confirmed\n"
         "    summary: a\n        Event: ev9\n  Event: ev2 (2/3)\n    id: ev2\n    status: cancelled\n",
         "Calendar: alice@example.com, Event: ev9, Show Info Failed: Does not exist\n"},
        {User("alice@example.com", {"info", "contacts", "people/c1,people/c2"}), kFailed,
         "User: alice@example.com, Show Info 2 Person Contacts\n"
         "  User: alice@example.com, Person Contact: people/c1 (1/2)\n",
         "  User: alice@example.com, Person Contact: people/c2, Show Info Failed: Does not exist\n"},
        {User("alice@example.com", {"info", "contactgroups", "contactGroups/family"}), 0,
         "User: alice@example.com, Show Info 1 Contact Group\n"
         "  User: alice@example.com, Contact Group: contactGroups/family\n",
         ""},
        {User("alice@example.com", {"info", "contactgroups", "contactGroups/x"}), kFailed,
         "User: alice@example.com, Show Info 1 Contact Group\n",
         "  User: alice@example.com, Contact Group: contactGroups/x, Show Info Failed: Does not exist\n"},
    };
    for (const auto& c : cases) {
        Result r = Gam(c.args);
        SCOPED_TRACE(c.args[3] + " " + c.args[4]);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    Use_Key(kKeyNoMail);
    Expect_Refused(Gam(User("alice@example.com", {"show", "messages", "ids", "18aaaaaaaaaaaaaa"})), "no gmail grant",
                   kApiDenied);
}

}  // namespace
}  // namespace gamtest
