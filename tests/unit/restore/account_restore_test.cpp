// The Calendar and Contacts restores: the command line of one event or contact as the shell reads
// it, the iCalUID of a restored event, and the walk over the accounts' catalogs with its selection,
// its receiving accounts and its resume after a failed attempt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/cmdline.h"
#include "common/paths.h"
#include "common/reqcheck.h"
#include "dbcontrol/calendar_db.h"
#include "dbcontrol/contact_db.h"
#include "orvenna_task.h"
#include "plat_file.h"
#include "plat_json.h"
#include "restore/account_restore.h"
#include "restore_fixture.h"

namespace {

using restoretest::FakeGam;

// The words a line gives its program, as /bin/sh would pass them; the redirections must be the
// two /dev/null ones.
std::vector<std::string> Words(const std::string& line) {
    // Parses with the project's simple-command parser instead of splitting on spaces, so a value
    // holding spaces, quotes or a newline comes back as one word only if the line under test
    // quoted it that way.
    qlm::SimpleCommand cmd;
    EXPECT_TRUE(qlm::Parse_Simple_Command(line, cmd)) << line;
    EXPECT_EQ(cmd.redirections.size(), 2u) << line;
    for (const qlm::Redirection& r : cmd.redirections) EXPECT_EQ(r.path, "/dev/null") << line;
    // An empty argv returns early so the argv[0] check below never indexes an empty vector; the
    // failed parse has already been reported above.
    if (cmd.argv.empty()) return {};
    // The program must be the gam tool path; it is dropped so callers compare only gam's
    // arguments.
    EXPECT_EQ(cmd.argv[0], qlm::Tool_Path("gam"));
    return std::vector<std::string>(cmd.argv.begin() + 1, cmd.argv.end());
}

// Adds each key as given, so a dotted name such as "start.dateTime" is one literal key of a flat
// dict; std::map hands the keys over in sorted order.
RAIIful_Json Row(const std::map<std::string, std::string>& fields) {
    RAIIful_Json row(Json_Dict_Init());
    for (const auto& [k, v] : fields) Json_Dict_Add_Str(row.get(), k.c_str(), v.c_str());
    return row;
}

// Holds quotes, command and backtick substitution, a percent sign, a semicolon, a newline, a pipe,
// a glob, a tilde and a word starting with "-", each of which must stay inside one argument.
const char kHostile[] = "It's \"final\" $(touch x) `id` 100% ;\nnext | * ~ -x";

TEST(EventUid, IsTheIdFormOfTheRestoreTheAccountAndTheEvent) {
    const std::string m = "3f2a0c1e-0000-4000-8000-000000000001";
    const std::string uid = qlm::Restore_Event_UID(m, "bob@x.org", "L1");
    EXPECT_EQ(uid, "7c7ddbea-99f3-3a71-c647-d7430d149102");  // SHA-1 of "<mission>/<account>/<local id>"
    // Besides its fixed value, the UID must pass the same id-form check the restore uses on ids.
    EXPECT_TRUE(qlm::Is_Id_Form(uid.c_str()));
    // The UID depends only on its three inputs; the next lines change one input each and expect a
    // different UID.
    EXPECT_EQ(qlm::Restore_Event_UID(m, "bob@x.org", "L1"), uid) << "a repeated attempt imports the same event";
    EXPECT_NE(qlm::Restore_Event_UID("another-mission", "bob@x.org", "L1"), uid) << "a new restore makes new events";
    EXPECT_NE(qlm::Restore_Event_UID(m, "carol@x.org", "L1"), uid);
    EXPECT_NE(qlm::Restore_Event_UID(m, "bob@x.org", "L2"), uid);
}

TEST(EventLine, OptionsFollowTheOrderAndEveryValueIsOneWord) {
    // Every import line starts with these words; "U" is the UID passed to Calendar_Import_Line.
    const std::vector<std::string> head = {"calendar", "bob@x.org", "import", "event", "icaluid", "U"};
    struct Case {
        std::map<std::string, std::string> fields;
        std::vector<std::string> options;  // empty: passed over
    } cases[] = {
        {{{"summary", "Team sync"}, {"location", "Room 1"}, {"start.dateTime", "2024-03-11T09:00:00+08:00"},
          {"end.dateTime", "2024-03-11T10:00:00+08:00"}},
         {"summary", "Team sync", "location", "Room 1", "start", "2024-03-11T09:00:00+08:00", "end",
          "2024-03-11T10:00:00+08:00"}},
        // Dates win over date-times; the end date is passed as stored (exclusive).
        {{{"summary", "Holiday"}, {"start.date", "2024-04-04"}, {"end.date", "2024-04-05"},
          {"start.dateTime", "2024-04-04T00:00:00Z"}, {"end.dateTime", "2024-04-05T00:00:00Z"}},
         {"summary", "Holiday", "allday", "2024-04-04", "end", "allday", "2024-04-05"}},
        {{{"start.dateTime", "2024-03-11T09:00:00Z"}, {"end.dateTime", "2024-03-11T09:00:00Z"}},
         {"start", "2024-03-11T09:00:00Z", "end", "2024-03-11T09:00:00Z"}},
        {{{"summary", kHostile}, {"location", "-'q'\n"}, {"start.date", "2024-04-04"}, {"end.date", "2024-04-05"}},
         {"summary", kHostile, "location", "-'q'\n", "allday", "2024-04-04", "end", "allday", "2024-04-05"}},
        // Neither both dates nor both date-times.
        {{{"summary", "Half"}, {"start.dateTime", "2024-03-11T09:00:00Z"}, {"end.date", "2024-03-12"}}, {}},
        {{{"summary", "None"}}, {}},
    };
    // Expected option order is summary, location, then "start" or "allday", then "end", whatever
    // order the fields were added in.
    for (const Case& c : cases) {
        RAIIful_Json row = Row(c.fields);
        const std::string options = qlm::Calendar_Event_Options(row.get());
        // A row with neither both dates nor both date-times yields an empty string, and no import
        // line is built for it.
        if (c.options.empty()) {
            EXPECT_EQ(options, "");
            continue;
        }
        std::vector<std::string> want = head;
        want.insert(want.end(), c.options.begin(), c.options.end());
        // Calendar_Import_Line receives the option string already built, so this checks the
        // quoting of both together as /bin/sh would split it.
        EXPECT_EQ(Words(qlm::Calendar_Import_Line("bob@x.org", "U", options)), want);
    }
}

TEST(ContactLine, OptionsFollowTheOrderAndEveryValueIsOneWord) {
    // The account itself holds an apostrophe, so even the fixed head of the line needs quoting.
    const std::vector<std::string> head = {"user", "o'brien@x.org", "create", "contacts"};
    struct Case {
        std::map<std::string, std::string> fields;
        std::vector<std::string> options;
    } cases[] = {
        {{{"names.0.givenName", kHostile},
          {"names.0.familyName", "O'Neil"},
          {"phoneNumbers.0.value", "+1 555 0100"},
          {"emailAddresses.0.value", "o'neil&co@example.test"},
          {"organizations.0.name", "Acme; rm -rf /"},
          {"organizations.0.title", "-Boss"},
          {"organizations.0.department", "R&D\nLab"}},
         {"firstname", kHostile, "familyname", "O'Neil", "phone", "work", "+1 555 0100", "primary", "email", "work",
          "o'neil&co@example.test", "primary", "organization", "work", "Acme; rm -rf /", "title", "-Boss",
          "department", "R&D\nLab"}},
        {{{"names.0.givenName", "Ann"}, {"organizations.0.name", "Org"}, {"organizations.0.department", "Dept"}},
         {"firstname", "Ann", "organization", "work", "Org", "department", "Dept"}},
        // A title or department without an organization name is not restored.
        {{{"names.0.familyName", "Lee"}, {"organizations.0.title", "CTO"}, {"organizations.0.department", "D"}},
         {"familyname", "Lee"}},
        // A contact without any of the values is still created, empty.
        {{{"names.0.displayName", "Shown only"}}, {}},
    };
    // Unlike events, an empty option list is not passed over: the expected line is the bare head,
    // as in the last case.
    for (const Case& c : cases) {
        RAIIful_Json row = Row(c.fields);
        std::vector<std::string> want = head;
        want.insert(want.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(Words(qlm::Contact_Create_Line("o'brien@x.org", row.get())), want);
    }
}

// Two accounts' catalogs of a task, and the restore calls of one mission.
struct AccountWalk : FakeGam {
    GWSTask task;
    // The record starts with the calendar, contact and backup counters at zero, which the tests
    // read back through Record_Int.
    void SetUp() override {
        FakeGam::SetUp();
        task.Set_Task_ID("t1");
        task.Set_Admin_Email("admin@x.org");
        Write_Record(R"({"calendar_current": 0, "contact_current": 0, "backup_current": 0})");
    }
    static void Contacts(const char* user, const std::vector<std::string>& names) {
        std::map<std::string, ContactData> m;
        // The catalog key is "L" plus the name and the given name is the name, e.g. "a1" gives key
        // "La1" with given name "a1".
        for (const std::string& n : names) m["L" + n].strNames_0_GivenName = n;
        // The local id is set equal to the key, so a selection of "La1" names this contact.
        for (auto& [id, c] : m) c.strLocalID = id;
        // ASSERT_EQ in a void helper returns only from the helper; the calling test goes on after
        // recording the failure.
        ASSERT_EQ(Contact_Write_DB(m, user, "t1"), 0);
    }
    // Each name an event of one hour; "-" before a name leaves it without an end.
    static void Events(const char* user, const std::vector<std::string>& names) {
        std::map<std::string, CalendarData> m;
        for (const std::string& n : names) {
            // The catalog key "id-" plus the name differs from the local id "L" plus the name,
            // e.g. "e1" gives key "id-e1" and local id "Le1".
            CalendarData& e = m["id-" + n];
            e.strLocalID = "L" + n;
            e.strSummary = n;
            e.strStartDateTime = "2024-03-11T09:00:00Z";
            // For "-open" the first character is '-', so that event is stored with a start but no
            // end.
            if (n[0] != '-') e.strEndDateTime = "2024-03-11T10:00:00Z";
        }
        ASSERT_EQ(Calendar_Write_DB(m, user, "t1"), 0);
    }
    // (account, given name or summary) of every call since the last Install.
    std::vector<std::pair<std::string, std::string>> Made() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& call : Calls()) {
            const bool bEvent = call[0] == "calendar";
            // Word 7 of an event line is the summary (calendar, account, import, event, icaluid,
            // U, summary, value) and word 5 of a contact line is the given name (user, account,
            // create, contacts, firstname, value); a shorter call yields "".
            out.emplace_back(call[1], call.size() > (bEvent ? 7u : 5u) ? call[bEvent ? 7 : 5] : "");
        }
        return out;
    }
    // Builds the JSON list of local ids that mode 0 takes as its selection.
    RAIIful_Json List(const std::vector<std::string>& ids) {
        RAIIful_Json list(Json_List_Init());
        for (const std::string& id : ids) Json_List_Add_Str(list.get(), id.c_str());
        return list;
    }
};

TEST_F(AccountWalk, AContactThatFailsEveryTryIsCountedFailedOnceAndTheOthersAreMade) {
    Contacts("alice@x.org", {"a1", "a2", "a3"});
    // a2 fails every try; a3 fails its first try only (a failure that can pass).
    Install("case \"$*\" in *a2*) exit 1;; esac\n"
            "n=$(grep -c '^$' '" + dir.path() + "/gam.log'); [ \"$n\" -eq 1 ] && exit 1; exit 0");
    // The failure of a2 makes the whole call return -161 even though a1 and a3 were made.
    EXPECT_EQ(Restore_Contact(&task, "alice@x.org", "carol@x.org", nullptr, mission, 1, nullptr), -161);
    using Made_t = std::vector<std::pair<std::string, std::string>>;
    // Eight calls: a3 twice (its first try fails on the blank-line count, the second passes), a2
    // five times, a1 once.
    const Made_t first = {{"carol@x.org", "a3"}, {"carol@x.org", "a3"}, {"carol@x.org", "a2"},
                          {"carol@x.org", "a2"}, {"carol@x.org", "a2"}, {"carol@x.org", "a2"},
                          {"carol@x.org", "a2"}, {"carol@x.org", "a1"}};  // newest first, five tries of a2
    EXPECT_EQ(Made(), first);
    // Each of the three contacts is counted once, a2 included, so the counter ends at the catalog
    // size.
    EXPECT_EQ(Record_Int(qlm::kKeyContactCurrent), 3);
    // A later attempt (after a lost connection) makes nothing again, and still reports the failure.
    Write_Record(R"({"contact_current": 0, "backup_current": 0})");
    EXPECT_EQ(Restore_Contact(&task, "alice@x.org", "carol@x.org", nullptr, mission, 1, nullptr), -161);
    // No Install ran since the first attempt, so an unchanged log means the second attempt made no
    // call at all.
    EXPECT_EQ(Made(), first);
    EXPECT_EQ(Record_Int(qlm::kKeyContactCurrent), 3);
    // The backup counter ends at 3 as well.
    EXPECT_EQ(Record_Int(qlm::kKeyBackupCurrent), 3);
}

// Cases: mode 1 restores one account into the target, or into itself when the target is null or
// empty; mode 2 walks every account into itself, ignoring the target; mode 0 restores selected
// local ids from any account, ignoring unknown ids like "Lnone"; an empty selection or mode 7
// makes nothing and still returns 0.
TEST_F(AccountWalk, ModesChooseTheAccountsRowsAndReceivingAccounts) {
    Contacts("alice@x.org", {"a1", "a2"});
    Contacts("bob@x.org", {"b1"});
    using Made_t = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* source;
        const char* target;
        std::vector<std::string> selection;  // mode 0 only
        int mode;
        Made_t made;
    } cases[] = {
        {"alice@x.org", nullptr, {}, 1, {{"alice@x.org", "a2"}, {"alice@x.org", "a1"}}},
        {"alice@x.org", "", {}, 1, {{"alice@x.org", "a2"}, {"alice@x.org", "a1"}}},
        {"bob@x.org", "carol@x.org", {}, 1, {{"carol@x.org", "b1"}}},
        {"nobody@x.org", "carol@x.org", {}, 1, {}},  // no catalog: nothing, and done
        {"alice@x.org", "carol@x.org", {}, 2, {{"alice@x.org", "a2"}, {"alice@x.org", "a1"}, {"bob@x.org", "b1"}}},
        {"alice@x.org", nullptr, {"La1", "Lb1", "Lnone"}, 0, {{"alice@x.org", "a1"}, {"bob@x.org", "b1"}}},
        {"alice@x.org", "carol@x.org", {"Lb1"}, 0, {{"carol@x.org", "b1"}}},
        {"alice@x.org", nullptr, {}, 0, {}},
        {"alice@x.org", nullptr, {}, 7, {}},
    };
    for (const Case& c : cases) {
        Install("exit 0");
        // Clearing the log and the journal keeps one case's calls and journal entries from hiding
        // or skipping the next case's.
        unlink(log.c_str());
        unlink(qlm::Restore_Journal_Path(mission).c_str());  // each case a new restore
        RAIIful_Json list = List(c.selection);
        EXPECT_EQ(Restore_Contact(&task, c.source, c.target, c.mode == 0 ? list.get() : nullptr, mission, c.mode,
                                  nullptr),
                  0);
        Made_t made = Made();
        // Both lists are sorted because only the set of calls is checked, not their order across
        // accounts.
        std::sort(made.begin(), made.end());
        Made_t want = c.made;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(made, want) << c.source << " mode " << c.mode;
    }
}

TEST_F(AccountWalk, EventsKeepTheirUidAcrossAttemptsAndEventsWithoutAnEndArePassedOver) {
    Events("alice@x.org", {"e1", "-open", "e2"});
    Install("exit 0");
    EXPECT_EQ(Restore_Calendar(&task, "alice@x.org", "bob@x.org", nullptr, mission, 1, nullptr), 0);
    // A new restore of the same mission id (its journal gone) imports the same events again.
    unlink(qlm::Restore_Journal_Path(mission).c_str());
    EXPECT_EQ(Restore_Calendar(&task, "alice@x.org", "bob@x.org", nullptr, mission, 1, nullptr), 0);
    auto calls = Calls();
    // Four calls: two events with an end times two attempts; "-open" never reaches gam.
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 0; i < 2; ++i) {
        // Word 5 is the icaluid value.
        EXPECT_EQ(calls[i][5], calls[i + 2][5]) << "the second attempt imports the same events";
        // The UID is built from the mission id "m1", not the mission path given to the restore,
        // and from the receiving account bob rather than the source alice; "L" plus the summary
        // rebuilds the local id.
        EXPECT_EQ(calls[i][5], qlm::Restore_Event_UID("m1", "bob@x.org", "L" + calls[i][7]));
    }
    EXPECT_NE(calls[0][5], calls[1][5]);
    // Only the two imported events are counted; the event without an end is not.
    EXPECT_EQ(Record_Int(qlm::kKeyCalendarCurrent), 2);
}

TEST_F(AccountWalk, AnUnreadableCatalogFailsASelectionOfContactsButNotOfEvents) {
    Contacts("alice@x.org", {"a1"});
    Events("alice@x.org", {"e1"});
    // A 4096-byte file of 'x' in both services' catalog folders stands for an account whose
    // catalog exists but cannot be read.
    for (const char* service : {"contact_db", "calendar_db"})
        plattest::Write_File(qlm::Backup_Service_Dir(service) + "/t1/broken@x.org.db",
                             std::string(4096, 'x'));
    Install("exit 0");
    RAIIful_Json contacts = List({"La1"}), events = List({"Le1"});
    // The selected contact lies in alice's readable catalog, yet a contact selection fails because
    // of the broken catalog, while the same selection of events returns 0.
    const int rc = Restore_Contact(&task, "alice@x.org", nullptr, contacts.get(), mission, 0, nullptr);
    EXPECT_EQ(Restore_Calendar(&task, "alice@x.org", nullptr, events.get(), mission, 0, nullptr), 0);
    EXPECT_EQ(rc, -161);
    // Whole accounts fail on it either way.
    EXPECT_EQ(Restore_Calendar(&task, "broken@x.org", nullptr, nullptr, mission, 1, nullptr), -161);
    // Mode 2 walks every account, the broken one included, so it fails although it starts from
    // alice.
    EXPECT_EQ(Restore_Calendar(&task, "alice@x.org", nullptr, nullptr, mission, 2, nullptr), -161);
    bool bEvent = false;
    // Even with the failures, at least one calendar call imported e1.
    for (const auto& call : Calls()) bEvent = bEvent || (call[0] == "calendar" && call[7] == "e1");
    EXPECT_TRUE(bEvent);
}

}  // namespace
