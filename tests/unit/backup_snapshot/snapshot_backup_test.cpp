// Calendar and Contacts backups against the stand-in tools and a simulated domain of three users,
// under a freshly staged test root per test.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../staged_root.h"
#include "backup/backup_service.h"
#include "common/timeconv.h"
#include "dbcontrol/calendar_db.h"
#include "dbcontrol/catalog_common.h"
#include "dbcontrol/contact_db.h"
#include "mission/worker.h"
#include "plat_lock.h"

namespace fs = std::filesystem;
using plattest::Read_File;
using plattest::Write_File;

namespace {

constexpr const char* kAlice = "alice@example.test";
constexpr const char* kBob = "bob@example.test";

using Row = std::map<std::string, std::string>;
using Json_Ptr = std::unique_ptr<json_object, decltype(&json_object_put)>;

Json_Ptr Parse(const std::string& text) { return Json_Ptr(json_tokener_parse(text.c_str()), json_object_put); }

// Gives "" both for a missing key and for a key holding JSON null (found, but v is null), so an
// absent field compares equal to an empty catalog column.
std::string Str(json_object* o, const char* key) {
    json_object* v = nullptr;
    return json_object_object_get_ex(o, key, &v) && v ? json_object_get_string(v) : "";
}

// A missing key gives an empty list, which callers read as "no values"; each element is taken in
// its string form.
std::vector<std::string> Str_List(json_object* o, const char* key) {
    std::vector<std::string> out;
    json_object* a = nullptr;
    if (!json_object_object_get_ex(o, key, &a)) return out;
    for (size_t i = 0; i < json_object_array_length(a); ++i)
        out.push_back(json_object_get_string(json_object_array_get_idx(a, i)));
    return out;
}

// Every row of a catalog table with every column, as texts ("" when there is no file).
std::vector<Row> Table_Rows(const std::string& file, const char* table) {
    std::vector<Row> rows;
    // A missing catalog file yields no rows rather than a failure, so tests can expect an empty
    // result for a user without a catalog.
    if (!fs::exists(file)) return rows;
    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so reading never creates a database file that the tests
    // then see as existing.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has to
        // be closed.
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << file;
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    // Ordering by id makes two reads of an unchanged catalog equal as vectors, which the failure
    // and kill tests compare directly.
    const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY id;";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row r;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                const unsigned char* v = sqlite3_column_text(st, c);
                // A NULL column reads as "", the same as an empty text.
                r[sqlite3_column_name(st, c)] = v ? reinterpret_cast<const char*>(v) : "";
            }
            rows.push_back(std::move(r));
        }
    } else {
        ADD_FAILURE() << "no table " << table << " in " << file << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// A Google time as GAM prints it: the fraction of a second dropped.
std::string Without_Fraction(const std::string& time) {
    // Only a leading date and time followed by a fraction matches: "2024-05-01T10:00:00.123Z"
    // becomes "2024-05-01T10:00:00Z", and any text without that shape comes back unchanged.
    static const std::regex fraction(R"(^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.\d+)");
    return std::regex_replace(time, fraction, "$1");
}

// Each test gets a freshly staged root, so catalogs, faults and log rows of one test never reach
// another.
class SnapshotBackup : public stagedtest::StagedRoot {
protected:
    void SetUp() override { Stage("--users 3 --events 3 --contacts 2 --files 1 --messages 1 --shared-drives 0"); }

    // Resolves the catalog path of a kind and user under the fixture's task through Catalog_File;
    // the helpers below only fix the kind and the table name.
    std::string File(qlm::catalog::Kind kind, const std::string& user) const {
        return qlm::catalog::Catalog_File(kind, user.c_str(), task.c_str());
    }
    std::string Calendar_File(const std::string& user) const { return File(qlm::catalog::Kind::Calendar, user); }
    std::string Contact_File(const std::string& user) const { return File(qlm::catalog::Kind::Contact, user); }
    std::string Group_File(const std::string& user) const { return File(qlm::catalog::Kind::GroupContact, user); }
    std::vector<Row> Events(const std::string& user) { return Table_Rows(Calendar_File(user), "calendar_sql_database"); }
    std::vector<Row> Contacts(const std::string& user) { return Table_Rows(Contact_File(user), "contact_sql_database"); }
    std::vector<Row> Groups(const std::string& user) {
        return Table_Rows(Group_File(user), "group_contact_sql_database");
    }

    // Both backups run as "admin" with the fixture's mission and db; the tests expect 0 on a run
    // that goes on, qlm::kRcConnectionLost on a lost connection and -1 when the task is busy.
    int Calendar() { return Backup_Calendar(&t, mission, "admin", db); }
    int Contact() { return Backup_Contact(&t, mission, "admin", db); }

    std::vector<Json_Ptr> Dump(const char* what) {
        std::vector<Json_Ptr> out;
        // Each line of the dump is parsed as one JSON object; the --ids flag asks the dump for the
        // identifiers that are matched against the catalogs.
        std::istringstream in(stagedtest::Run_Out(Gwssim() + " dump " + sim + " --ids --what " + what));
        for (std::string line; std::getline(in, line);) out.push_back(Parse(line));
        return out;
    }
    // Holds the users named by the calendar dump's records, so the count check sees the users that
    // this dump reports.
    std::set<std::string> Users() {
        std::set<std::string> users;
        for (auto& d : Dump("calendar")) users.insert(Str(d.get(), "user"));
        return users;
    }

    // Each user's calendar catalog holds exactly the listed events of the domain, field by field.
    void Expect_Calendars_Match_Domain() {
        std::map<std::string, std::map<std::string, Row>> expected;  // user -> event id -> fields
        for (auto& d : Dump("calendar")) {
            json_object* f = nullptr;
            // A calendar record without a "fields" object stops the check for the whole domain.
            ASSERT_TRUE(json_object_object_get_ex(d.get(), "fields", &f));
            Row fields;
            // Field keys are dotted, such as "start.dateTime"; catalog columns use '_' instead,
            // and the loop below maps one onto the other.
            json_object_object_foreach(f, k, v) fields[k] = json_object_get_string(v);
            if (fields["status"] == "cancelled") continue;  // Google does not list them
            expected[Str(d.get(), "user")][fields["id"]] = fields;
        }
        // An empty expectation would let every loop below pass without checking anything.
        ASSERT_FALSE(expected.empty());
        for (const auto& [user, events] : expected) {
            SCOPED_TRACE(user);
            const std::vector<Row> rows = Events(user);
            // An extra or missing row fails here, and a row for an event the dump does not list
            // fails at the lookup below.
            ASSERT_EQ(rows.size(), events.size());
            for (const Row& r : rows) {
                // calendarId holds Google's event id and log_id must repeat it; localid is the
                // catalog's own id and only has to be set.
                auto e = events.find(r.at("calendarId"));
                ASSERT_NE(e, events.end()) << r.at("calendarId");
                const Row& fields = e->second;
                EXPECT_EQ(r.at("log_id"), fields.at("id"));
                EXPECT_FALSE(r.at("localid").empty());
                for (const auto& [column, value] : r) {
                    // The two id columns checked above, the row id, the local id and every
                    // timestamp column are skipped; the timestamps are checked against parsed
                    // times at the end.
                    if (column == "id" || column == "localid" || column == "calendarId" || column == "log_id" ||
                        column.find("timestamp") != std::string::npos)
                        continue;
                    // Example: column "start_dateTime" becomes key "start.dateTime"; a column with
                    // no matching field must hold "".
                    std::string key = column;
                    for (char& c : key)
                        if (c == '_') c = '.';
                    auto want = fields.find(key);
                    std::string expected = want == fields.end() ? "" : want->second;
                    // Both sides are compared without the fraction of a second, e.g. a listed
                    // "...T10:00:00.5Z" is expected as "...T10:00:00Z".
                    if (key == "created" || key == "updated" || key.find("dateTime") != std::string::npos)
                        expected = Without_Fraction(expected);
                    EXPECT_EQ(value, expected) << column;
                }
                // Takes the timed value and falls back to the all-day date; an event with neither
                // is expected to store 0.
                auto time = [&](const char* dt, const char* d) {
                    auto f = fields.find(dt);
                    if (f == fields.end()) f = fields.find(d);
                    return f == fields.end() ? 0 : calendar_parse_iso8601(f->second);
                };
                EXPECT_EQ(std::stoll(r.at("start_timestamp")), time("start.dateTime", "start.date"));
                EXPECT_EQ(std::stoll(r.at("end_timestamp")), time("end.dateTime", "end.date"));
            }
        }
    }

    // Each user's group and contact catalogs hold exactly the domain's groups and contacts.
    void Expect_Contacts_Match_Domain() {
        // Both maps borrow pointers into dump, so they are valid only while dump lives in this
        // scope.
        std::map<std::string, std::map<std::string, json_object*>> groups, contacts;
        std::vector<Json_Ptr> dump = Dump("contacts");
        for (auto& d : dump) {
            const std::string what = Str(d.get(), "what");
            // Only records whose "what" is contact_group or contact are kept; any other kind in
            // the dump is ignored.
            if (what == "contact_group") groups[Str(d.get(), "user")][Str(d.get(), "resourceName")] = d.get();
            if (what == "contact") contacts[Str(d.get(), "user")][Str(d.get(), "resourceName")] = d.get();
        }
        // Only contacts must be non-empty; a user with no group records is not checked in the
        // group loop.
        ASSERT_FALSE(contacts.empty());
        for (const auto& [user, want] : groups) {
            SCOPED_TRACE(user);
            const std::vector<Row> rows = Groups(user);
            ASSERT_EQ(rows.size(), want.size());
            for (const Row& r : rows) {
                auto g = want.find(r.at("resourceName"));
                ASSERT_NE(g, want.end()) << r.at("resourceName");
                EXPECT_EQ(r.at("User"), user);
                EXPECT_EQ(r.at("name"), Str(g->second, "name"));
                EXPECT_EQ(r.at("formattedName"), Str(g->second, "formattedName"));
                EXPECT_EQ(r.at("groupType"), Str(g->second, "groupType"));
                EXPECT_EQ(r.at("memberCount"), Str(g->second, "memberCount"));
            }
        }
        for (const auto& [user, want] : contacts) {
            SCOPED_TRACE(user);
            const std::vector<Row> rows = Contacts(user);
            // Equal counts plus the lookup by resourceName tie every stored contact to one listed
            // contact.
            ASSERT_EQ(rows.size(), want.size()) << "other contacts are not kept";
            for (const Row& r : rows) {
                auto c = want.find(r.at("resourceName"));
                ASSERT_NE(c, want.end()) << r.at("resourceName");
                json_object* o = c->second;
                EXPECT_EQ(r.at("User"), user);
                EXPECT_EQ(r.at("names_0_givenName"), Str(o, "givenName"));
                EXPECT_EQ(r.at("names_0_familyName"), Str(o, "familyName"));
                // The display name is compared only when the listing has one; otherwise its column
                // is not checked.
                if (!Str(o, "displayName").empty()) {
                    EXPECT_EQ(r.at("names_0_displayName"), Str(o, "displayName"));
                }
                // The count column holds the number of values, or "" for none, and the dump's
                // first entry must read type, then ':', then value; an empty list expects ":",
                // meaning both columns empty.
                for (auto [list, prefix] : {std::pair{"emails", "emailAddresses"}, std::pair{"phones", "phoneNumbers"}}) {
                    const std::vector<std::string> values = Str_List(o, list);
                    EXPECT_EQ(r.at(prefix), values.empty() ? "" : std::to_string(values.size()));
                    const std::string first = values.empty() ? ":" : values[0];
                    EXPECT_EQ(r.at(std::string(prefix) + "_0_type") + ":" + r.at(std::string(prefix) + "_0_value"),
                              first);
                }
                EXPECT_EQ(r.at("organizations_0_name"), Str(o, "organization"));
                EXPECT_EQ(r.at("organizations_0_title"), Str(o, "title"));
                EXPECT_EQ(r.at("organizations_0_department"), Str(o, "department"));
                // Every membership, system groups included, then the group of all contacts.
                std::vector<std::string> names;
                // MembershipList is a JSON array of objects carrying "name"; if it does not parse,
                // list is null and no names are collected.
                Json_Ptr list = Parse(r.at("MembershipList"));
                for (size_t i = 0; list && i < json_object_array_length(list.get()); ++i)
                    names.push_back(Str(json_object_array_get_idx(list.get(), i), "name"));
                std::vector<std::string> memberships = Str_List(o, "memberships");
                // Compared as vectors, so the order counts: the listed memberships first, then
                // "all" last.
                memberships.push_back("all");
                EXPECT_EQ(names, memberships);
            }
        }
    }

    // Rewrites a JSON file of the simulated domain through fn(its object).
    template <typename Fn>
    void Edit_Json(const std::string& path, Fn fn) {
        // On an unreadable or malformed file the assertion returns from this helper only, so fn is
        // not called and the calling test continues.
        json_object* o = json_object_from_file(path.c_str());
        ASSERT_NE(o, nullptr) << path;
        fn(o);
        // The file is rewritten in place in plain form before the tree is released.
        ASSERT_EQ(json_object_to_file_ext(path.c_str(), o, JSON_C_TO_STRING_PLAIN), 0);
        json_object_put(o);
    }
    // The same for a user's calendar.json or contacts.json.
    template <typename Fn>
    void Edit_Sim(const std::string& user, const char* file, Fn fn) {
        Edit_Json(User_File(user, file), fn);
    }
    // Null when the key is missing; callers pass the result straight to the json-c array calls.
    static json_object* Array(json_object* o, const char* key) {
        json_object* a = nullptr;
        json_object_object_get_ex(o, key, &a);
        return a;
    }
};

TEST_F(SnapshotBackup, EveryEventContactAndGroupOfEveryUserIsInTheCatalogsFieldByField) {
    int64_t events = -1, contacts = -1;
    // The pre-counts run before any backup, and below they must equal what the backups stored and
    // the record's counters.
    ASSERT_EQ(Count_Calendar(&t, &events, "admin", db), 0);
    ASSERT_EQ(Count_Contact(&t, &contacts, "admin", db), 0);
    ASSERT_EQ(Calendar(), 0);
    ASSERT_EQ(Contact(), 0);
    Expect_Calendars_Match_Domain();
    Expect_Contacts_Match_Domain();

    size_t stored = 0, storedContacts = 0;
    // The comma operator adds to both sums in one pass over the users.
    for (const std::string& u : Users()) stored += Events(u).size(), storedContacts += Contacts(u).size();
    EXPECT_EQ(Users().size(), 3u);
    EXPECT_EQ(events, static_cast<int64_t>(stored)) << "the pre-count counts what the backup stores";
    EXPECT_EQ(contacts, static_cast<int64_t>(storedContacts));
    EXPECT_EQ(Record_Int("calendar_current"), events);
    EXPECT_EQ(Record_Int("contact_current"), contacts);
    // The record's overall counter is the sum of the two pre-counts.
    EXPECT_EQ(Record_Int("backup_current"), events + contacts);

    // The variety the domain holds really went through.
    bool allDay = false, untitled = false, conference = false;
    std::set<std::string> zones;
    // Only alice's events are scanned: an all-day start, an empty summary, an entry point and an
    // attendee at index 2, and at least four start time zones.
    for (const Row& r : Events(kAlice)) {
        allDay |= !r.at("start_date").empty();
        untitled |= r.at("summary").empty();
        conference |= !r.at("conferenceData_entryPoints_2_regionCode").empty() && !r.at("attendees_2_email").empty();
        zones.insert(r.at("start_timeZone"));
    }
    EXPECT_TRUE(allDay && untitled && conference);
    EXPECT_GE(zones.size(), 4u);
    EXPECT_TRUE(Rows().empty()) << "a clean run stores no rows";
    // The store folders stay empty.
    for (const char* svc : {"calendar", "contact"})
        EXPECT_TRUE(fs::is_empty(qlm::Backup_Service_Dir(svc) + "/" + task + "/" + kAlice)) << svc;
}

TEST_F(SnapshotBackup, TheNextRunHoldsExactlyTheNewStateOfTheDomain) {
    ASSERT_EQ(Calendar(), 0);
    ASSERT_EQ(Contact(), 0);
    // Local ids by Google's ids.
    auto locals = [](const std::vector<Row>& rows, const char* key) {
        std::map<std::string, std::string> out;
        for (const Row& r : rows) out[r.at(key)] = r.at("localid");
        return out;
    };
    const auto oldEvents = locals(Events(kAlice), "calendarId");
    const auto oldContacts = locals(Contacts(kAlice), "resourceName");
    Edit_Sim(kAlice, "calendar.json", [](json_object* o) {
        json_object* events = Array(o, "events");
        // After the first event is deleted, the event that was second is now at index 0 and gets
        // the new summary.
        json_object_array_del_idx(events, 0, 1);  // deleted
        json_object_object_add(json_object_array_get_idx(events, 0), "summary", json_object_new_string("Moved, again"));
        json_object* added = json_object_new_object();
        // The added event has only start.date and end.date, so its stored timestamps come from the
        // all-day fallback.
        for (auto [k, v] : {std::pair{"id", "addedevent0001"}, std::pair{"status", "confirmed"},
                            std::pair{"summary", "Added"}, std::pair{"start.date", "2025-01-01"},
                            std::pair{"end.date", "2025-01-02"}})
            json_object_object_add(added, k, json_object_new_string(v));
        json_object_array_add(events, added);
    });
    Edit_Sim(kAlice, "contacts.json", [](json_object* o) {
        json_object* contacts = Array(o, "contacts");
        // The first contact is deleted, the next one is renamed and joins contactGroups/starred,
        // and the last group of the domain is removed.
        json_object_array_del_idx(contacts, 0, 1);
        json_object* c = json_object_array_get_idx(contacts, 0);
        json_object_object_add(c, "givenName", json_object_new_string("Renamed"));
        json_object_array_add(Array(c, "groups"), json_object_new_string("contactGroups/starred"));
        json_object_array_del_idx(Array(o, "groups"), json_object_array_length(Array(o, "groups")) - 1, 1);
    });
    // Bob loses an event as well, so the shrinking of a second user's catalog is checked too.
    Edit_Sim(kBob, "calendar.json", [](json_object* o) { json_object_array_del_idx(Array(o, "events"), 0, 1); });

    ASSERT_EQ(Calendar(), 0);
    ASSERT_EQ(Contact(), 0);
    Expect_Calendars_Match_Domain();
    Expect_Contacts_Match_Domain();
    // What is still there keeps its local id, so a restore selection made before this run still
    // names it; what is new gets a fresh one.
    const auto newEvents = locals(Events(kAlice), "calendarId");
    ASSERT_TRUE(newEvents.count("addedevent0001"));
    // One event is deleted and one added, so alice keeps her count: with three before, two survive
    // and the added one makes three.
    EXPECT_EQ(newEvents.size(), oldEvents.size());
    std::set<std::string> oldLocals;
    for (const auto& [id, local] : oldEvents) oldLocals.insert(local);
    for (const auto& [id, local] : newEvents) {
        // The added event's localid must differ from every earlier localid, including the deleted
        // event's.
        if (id == "addedevent0001")
            EXPECT_EQ(oldLocals.count(local), 0u);
        else
            EXPECT_EQ(local, oldEvents.at(id)) << id;
    }
    const auto newContacts = locals(Contacts(kAlice), "resourceName");
    // One contact is deleted and none added; at() fails the test for any resourceName that was not
    // there before.
    EXPECT_EQ(newContacts.size() + 1, oldContacts.size());
    for (const auto& [name, local] : newContacts) EXPECT_EQ(local, oldContacts.at(name)) << name;
}

// GAM doubles a backslash in its event and contact listings, not in its group listing: each is
// catalogued with exactly the backslashes Google holds, one or two in a row.
TEST_F(SnapshotBackup, BackslashesAreCataloguedAsGoogleHoldsThem) {
    Edit_Sim(kAlice, "calendar.json", [](json_object* o) {
        json_object* e = json_object_array_get_idx(Array(o, "events"), 0);
        // The literal holds C:\Temp\\share, "x": one backslash, then two in a row, along with a
        // comma and quotes.
        json_object_object_add(e, "summary", json_object_new_string("C:\\Temp\\\\share, \"x\""));
        json_object_object_add(e, "location", json_object_new_string("\\"));
    });
    Edit_Sim(kAlice, "contacts.json", [](json_object* o) {
        json_object* c = json_object_array_get_idx(Array(o, "contacts"), 0);
        json_object_object_add(c, "givenName", json_object_new_string("Back\\slash"));
        // "Two" followed by two backslashes, so a trailing pair is covered.
        json_object_object_add(c, "familyName", json_object_new_string("Two\\\\"));
        json_object* groups = Array(o, "groups");
        json_object* g = json_object_array_get_idx(groups, json_object_array_length(groups) - 1);
        // The domain's last group gets one backslash and then two in a row in its name.
        json_object_object_add(g, "name", json_object_new_string("Dept\\A\\\\B"));
    });
    ASSERT_EQ(Calendar(), 0);
    ASSERT_EQ(Contact(), 0);
    Expect_Calendars_Match_Domain();
    Expect_Contacts_Match_Domain();
    bool summary = false, given = false;
    // Beyond the field-by-field checks, these confirm that the edited values reached alice's
    // catalogs unchanged.
    for (const Row& r : Events(kAlice)) summary |= r.at("summary") == "C:\\Temp\\\\share, \"x\"";
    for (const Row& r : Contacts(kAlice)) given |= r.at("names_0_givenName") == "Back\\slash";
    EXPECT_TRUE(summary && given);
}

TEST_F(SnapshotBackup, AUserWithoutEventsOrContactsGetsTheEmptySnapshot) {
    ASSERT_EQ(Calendar(), 0);
    ASSERT_EQ(Contact(), 0);
    // Bob must have data after the first run, so an empty catalog afterwards can only come from
    // the second run.
    ASSERT_FALSE(Events(kBob).empty());
    ASSERT_FALSE(Contacts(kBob).empty());
    Edit_Sim(kBob, "calendar.json", [](json_object* o) { json_object_object_add(o, "events", json_object_new_array()); });
    Edit_Sim(kBob, "contacts.json", [](json_object* o) {
        json_object_object_add(o, "contacts", json_object_new_array());
        // other_contacts is emptied as well, so nothing is left for the contact listing to return.
        json_object_object_add(o, "other_contacts", json_object_new_array());
    });
    // gam answers with the header alone: exit status 60 for the events, 0 for the contacts.
    ASSERT_EQ(Calendar(), 0);
    ASSERT_EQ(Contact(), 0);
    // The calendar catalog stays as an empty file, while the contact catalog is removed and the
    // group catalog, a separate file, keeps its rows.
    EXPECT_TRUE(fs::exists(Calendar_File(kBob)));
    EXPECT_TRUE(Events(kBob).empty());
    EXPECT_FALSE(fs::exists(Contact_File(kBob))) << "an account without contacts keeps no contact catalog";
    EXPECT_FALSE(Groups(kBob).empty()) << "its groups are still kept";
    EXPECT_FALSE(Events(kAlice).empty());
    EXPECT_TRUE(Rows().empty());
}

// A listing that fails in any way leaves the user's catalogs as they were; a plain failure leaves
// a FAIL row and the run goes on, a lost connection fails the attempt so the wrapper repeats it.
TEST_F(SnapshotBackup, AFailedListingKeepsThePreviousCatalogs) {
    ASSERT_EQ(Calendar(), 0);
    ASSERT_EQ(Contact(), 0);
    // Alice's catalogs after a clean run; every case below must leave all three equal to these,
    // row for row.
    const auto events = Events(kAlice);
    const auto contacts = Contacts(kAlice);
    const auto groups = Groups(kAlice);
    const std::string a = kAlice;
    const std::string calendarFail = "Failed to retrieve Calendar list for user account " + a + ".";
    const std::string contactFail = "Failed to retrieve Contact list for user account " + a + ". ret=0 sys_ret=";
    const std::string groupFail = "Failed to retrieve Contact list for user account " + a + ".";
    // A listing that GAM gave (exit 0) but that is not whole says which one and why.
    const std::string calendarBad = "Calendar event listing of " + a + " is ";
    const std::string contactBad = "Contact listing of " + a + " is ";
    const std::string groupBad = "Contact group listing of " + a + " is ";
    // service picks the backup to run, match and action build the gam fault, and result is the
    // expected return of that backup.
    struct Case {
        const char* service;  // "calendar" or "contact"
        const char* match;
        const char* action;
        int result;
        std::string row;  // the FAIL row's text ("" for none); a contact row ends with the exit status
    } cases[] = {
        {"calendar", "print events", "fail --exit 1", 0, calendarFail},
        {"calendar", "print events", "empty", 0, calendarBad + "unreadable: the output is empty."},  // 0 bytes, exit 0
        {"calendar", "print events", "garbage --exit 0", 0,
         calendarBad + "unreadable: its header has no column calendarId."},
        {"calendar", "print events", "truncate", 0, calendarBad + "incomplete: the last row is cut short."},
        {"calendar", "print events", "conn --exit 0", qlm::kRcConnectionLost, ""},
        {"calendar", "print events", "conn --exit 1", qlm::kRcConnectionLost, ""},
        {"contact", "print contacts", "fail --exit 1", 0, contactFail + "1"},
        {"contact", "print contacts", "empty", 0, contactBad + "unreadable: the output is empty."},
        {"contact", "print contacts", "truncate", 0, contactBad + "incomplete: the last row is cut short."},
        {"contact", "print contacts", "conn --exit 0", qlm::kRcConnectionLost, ""},
        {"contact", "print contactgroup", "fail --exit 1", 0, groupFail},  // one user's failure
        {"contact", "print contactgroup", "empty", 0, groupBad + "unreadable: the output is empty."},
        {"contact", "print contactgroup", "truncate", 0, groupBad + "incomplete: the last row is cut short."},
        {"contact", "print contactgroup", "conn --exit 3", qlm::kRcConnectionLost, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.match) + " " + c.action);
        // Each case starts with no faults and an empty log for the task, so Rows() shows only the
        // rows of this case.
        Clear_Faults();
        Sql_Log_Delete_Data(task.c_str());
        // The fault hits only gam calls whose arguments match both alice and the command, e.g.
        // --match 'print events' --action fail --exit 1.
        Fault(std::string("--tool gam --match ") + kAlice + " --match '" + c.match + "' --action " + c.action);
        const bool calendar = std::string(c.service) == "calendar";
        EXPECT_EQ(calendar ? Calendar() : Contact(), c.result);
        EXPECT_EQ(Events(kAlice), events);
        EXPECT_EQ(Contacts(kAlice), contacts);
        EXPECT_EQ(Groups(kAlice), groups);
        const std::vector<stagedtest::LogRow> rows = Rows();
        // A lost connection expects no row, since the attempt fails as a whole and is repeated
        // outside the backup.
        if (c.row.empty()) {
            EXPECT_TRUE(rows.empty());
        } else {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].status, "FAIL");
            EXPECT_EQ(rows[0].text, c.row);
        }
    }
    // The other users were backed up past a plain failure of alice's listing.
    Clear_Faults();
    Fault(std::string("--tool gam --match ") + kAlice + " --match 'print events' --action fail");
    // Bob's catalog is removed first, so finding it again proves that this run wrote it after
    // alice's failure.
    fs::remove(Calendar_File(kBob));
    EXPECT_EQ(Calendar(), 0);
    EXPECT_FALSE(Events(kBob).empty());
    // ... and past a failure of alice's group listing.
    Clear_Faults();
    Fault(std::string("--tool gam --match ") + kAlice + " --match 'print contactgroup' --action fail");
    fs::remove(Group_File(kBob));
    EXPECT_EQ(Contact(), 0);
    EXPECT_FALSE(Groups(kBob).empty());
    EXPECT_EQ(Groups(kAlice), groups);
}

TEST_F(SnapshotBackup, APreCountCountsAUserWhoseListingFailsAsZeroWithAWarnRow) {
    struct Case {
        int (*count)(GWSTask*, int64_t*, const char*, sqlite3*);
        const char* match;
        const char* row;
    } cases[] = {
        {Count_Calendar, "print events", "Fail to count Calendar events for alice@example.test."},
        {Count_Contact, "print contacts", "Failed to count Contact entries for alice@example.test."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.match);
        Clear_Faults();
        // none starts at 77, so the last count can show that a failing count leaves its out value
        // as it was.
        int64_t all = -1, some = -1, none = 77;
        ASSERT_EQ(c.count(&t, &all, "admin", db), 0);
        Fault(std::string("--tool gam --match ") + kAlice + " --match '" + c.match + "' --action conn");
        // With alice's listing cut off she counts as zero, so the sum lies strictly between 0 and
        // the full count.
        ASSERT_EQ(c.count(&t, &some, "admin", db), 0);
        EXPECT_GT(some, 0);
        EXPECT_LT(some, all);
        EXPECT_TRUE(Has_Row("FAIL", c.row));
        // The gam fault from the previous step is still active; when the scoutix call matching
        // -info fails as well, the whole count returns -1.
        Fault("--tool scoutix --match -info --action fail");
        EXPECT_EQ(c.count(&t, &none, "admin", db), -1);
        EXPECT_EQ(none, 77);
    }
}

TEST_F(SnapshotBackup, HostileAccountNamesReachGamAsOneArgumentOrAreSkipped) {
    // One name carries a quote, spaces and a shell command substitution, the other climbs parent
    // folders.
    const std::string quoted = "o'hara $(touch pwned)@example.test";
    const std::string slashed = "../../escape@example.test";
    // Only the quoted account gets a copy of alice's data, so its catalogs must match alice's in
    // size; the other account has no data folder.
    fs::copy(sim + "/users/" + kAlice, sim + "/users/" + quoted, fs::copy_options::recursive);
    Edit_Json(sim + "/domain.json", [&](json_object* d) {
        for (const std::string& e : {quoted, slashed}) {
            json_object* u = json_object_new_object();
            // The id is "9" followed by the email's length, so the two added users get distinct
            // ids: 34 characters give "934" and 25 give "925".
            json_object_object_add(u, "id", json_object_new_string(("9" + std::to_string(e.size())).c_str()));
            json_object_object_add(u, "email", json_object_new_string(e.c_str()));
            json_object_object_add(u, "name", json_object_new_string("Hostile"));
            json_object_object_add(u, "admin", json_object_new_boolean(0));
            json_object_array_add(Array(d, "users"), u);
        }
    });
    ASSERT_EQ(Calendar(), 0);
    ASSERT_EQ(Contact(), 0);
    EXPECT_EQ(Events(quoted).size(), Events(kAlice).size());
    EXPECT_EQ(Contacts(quoted).size(), Contacts(kAlice).size());
    // The file is looked for both under the root and in the current folder, the places where a
    // command run by a shell could have created it.
    EXPECT_FALSE(fs::exists(root + "/pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    for (const char* name : {"Calendar", "Contact"})
        EXPECT_TRUE(Has_Row("FAIL", std::string("Skipped ") + name + " backup for user account " + slashed +
                                        ": the account name cannot name a folder."));
    // No path under the root may contain "escape", so the skipped account left no folder or file
    // anywhere.
    for (const auto& e : fs::recursive_directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
}

// Holds a lock from a process of its own, so no process forked here shares the lock.
class Lock_Holder {
public:
    explicit Lock_Holder(const std::string& path) {
        // up carries the child's answer to the parent, down carries the release byte back to the
        // child.
        int up[2], down[2];
        // If a pipe cannot be made, pid_ stays -1 and held_ false, so Held() reports false and
        // Release does nothing.
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid_ = fork();
        // The child takes the lock, reports 'y' or 'n', then blocks reading down until the release
        // byte arrives and exits.
        if (pid_ == 0) {
            int fd = -1;
            char c = Get_File_Lock(path.c_str(), 0, fd) == 0 ? 'y' : 'n';
            if (write(up[1], &c, 1) != 1 || read(down[0], &c, 1) != 1) _exit(1);
            _exit(0);
        }
        // The parent closes the ends it does not use, so a child that dies early makes the read
        // below return 0 instead of blocking.
        close(up[1]);
        close(down[0]);
        char c = 'n';
        // Held only when the child answered 'y'; a failed lock or a missing answer leaves held_
        // false.
        held_ = read(up[0], &c, 1) == 1 && c == 'y';
        close(up[0]);
        release_ = down[1];
    }
    ~Lock_Holder() { Release(); }
    bool Held() const { return held_; }
    // A byte, not the pipe's end: a process forked meanwhile holds a copy of that end.
    void Release() {
        if (release_ < 0) return;
        // If the byte cannot be written, the child is killed so the waitpid below does not block.
        if (write(release_, "x", 1) != 1) kill(pid_, SIGKILL);
        close(release_);
        release_ = -1;
        // Release returns only after the child holding the lock has exited.
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

template <typename Pred>
bool Wait_For(Pred pred) {
    // Polls every 10 ms for up to 60 s; it returns false on timeout instead of failing the test
    // itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(10000);
    }
    return true;
}

// A user whose lock another process holds is waited for; the users before it are done meanwhile.
TEST_F(SnapshotBackup, AUserWhoseLockIsHeldIsWaitedForAndThenBackedUp) {
    struct Case {
        int (*backup)(GWSTask*, std::string, const char*, sqlite3*);
        const char* folder;
        qlm::catalog::Kind kind;
    } cases[] = {{Backup_Calendar, "calendar", qlm::catalog::Kind::Calendar},
                 {Backup_Contact, "contact", qlm::catalog::Kind::Contact}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string dir = qlm::Backup_Service_Dir(c.folder) + "/" + task;
        fs::create_directories(dir);
        // The lock file is <service dir>/<task>/<user>.<folder>_lck; holding alice's should stall
        // that service's backup at alice.
        Lock_Holder lock(dir + "/" + kAlice + "." + c.folder + "_lck");
        ASSERT_TRUE(lock.Held());
        // The backup runs in a forked child with its own gam configuration and a null database
        // handle, so the parent can watch files while the child waits.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int rc = Initial_GAM_Conf(auth.c_str(), kAdmin) == 0 ? c.backup(&t, mission, "admin", nullptr) : -9;
            _exit(rc == 0 ? 0 : 1);
        }
        // The admin catalog showing up means the users before alice are done, while neither alice
        // nor bob, who comes after her, has a catalog yet.
        EXPECT_TRUE(Wait_For([&] { return fs::exists(File(c.kind, kAdmin)); }));
        EXPECT_FALSE(fs::exists(File(c.kind, kAlice))) << "alice's catalog is not written under a held lock";
        EXPECT_FALSE(fs::exists(File(c.kind, kBob)));
        // Once released, the child must finish with exit 0 and write both remaining catalogs.
        lock.Release();
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(fs::exists(File(c.kind, kAlice)));
        EXPECT_TRUE(fs::exists(File(c.kind, kBob)));
    }
}

// Another run of the same service holds the task: nothing of this one is backed up, and its row
// says so as a failure.
TEST_F(SnapshotBackup, AServiceWhoseTaskIsBusyElsewhereIsAFailRow) {
    const std::string dir = qlm::Backup_Service_Dir("calendar");
    fs::create_directories(dir);
    // This is the task-level lock, <service dir>/<task>.calendar_lck, as opposed to the per-user
    // locks of the previous test.
    Lock_Holder lock(dir + "/" + task + ".calendar_lck");
    ASSERT_TRUE(lock.Held());
    EXPECT_EQ(Calendar(), -1);
    EXPECT_FALSE(fs::exists(Calendar_File(kAlice)));
    bool found = false;
    // The busy row is a warn-type row whose status is FAIL.
    for (const stagedtest::LogRow& r : Rows())
        if (r.text == "Other Calendar backup process is running.") {
            found = true;
            EXPECT_EQ(r.status, "FAIL");
            EXPECT_EQ(r.type, "warn");
        }
    EXPECT_TRUE(found);
}

// A worker killed while it writes a snapshot leaves the previous catalog whole and readable.
TEST_F(SnapshotBackup, AWorkerKilledWhileItWritesLeavesThePreviousCatalogWhole) {
    ASSERT_EQ(Calendar(), 0);
    const auto first = Events(kAlice);
    // A calendar big enough that writing it takes a while.
    Edit_Sim(kAlice, "calendar.json", [](json_object* o) {
        json_object* events = Array(o, "events");
        // 30000 events are appended after the existing ones, so the final catalog must grow by
        // exactly that many.
        for (int i = 0; i < 30000; ++i) {
            json_object* e = json_object_new_object();
            const std::string id = "bulk" + std::to_string(i);
            json_object_object_add(e, "id", json_object_new_string(id.c_str()));
            json_object_object_add(e, "summary", json_object_new_string("Bulk event with a longer title to write"));
            json_object_object_add(e, "start.dateTime", json_object_new_string("2024-05-01T10:00:00Z"));
            json_object_object_add(e, "end.dateTime", json_object_new_string("2024-05-01T11:00:00Z"));
            json_object_array_add(events, e);
        }
    });
    // SQLite keeps "<database>-journal" while a write transaction is open in its default journal
    // mode, so its presence marks a write under way.
    const std::string journal = Calendar_File(kAlice) + "-journal";
    bool killedMidWrite = false;
    // Up to three attempts, each with a new child; before is re-read because an attempt that was
    // not caught stores the new snapshot.
    for (int attempt = 0; attempt < 3 && !killedMidWrite; ++attempt) {
        const auto before = Events(kAlice);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int rc = Initial_GAM_Conf(auth.c_str(), kAdmin) == 0 ? Backup_Calendar(&t, mission, "admin", nullptr) : -9;
            _exit(rc == 0 ? 0 : 1);
        }
        // The write is under way while its journal exists.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        bool ended = false;
        // The loop polls without sleeping, so that a short-lived journal is not missed between
        // checks.
        while (!killedMidWrite && !ended && std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(journal)) {
                // SIGKILL leaves no chance to clean up, so only the journal can restore the old
                // catalog.
                kill(pid, SIGKILL);
                killedMidWrite = true;
            } else {
                ended = waitpid(pid, &status, WNOHANG) == pid;
            }
        }
        // The child is reaped in every path, killed or not.
        if (!ended) waitpid(pid, &status, 0);
        // An attempt that was not caught must still have ended with exit 0.
        ASSERT_TRUE(killedMidWrite || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
        if (!killedMidWrite) continue;  // the write was too quick to catch: try again
        // Reading the catalog again must show exactly the previous snapshot, with the interrupted
        // write rolled back.
        EXPECT_EQ(Events(kAlice), before) << "the old snapshot, whole";
        RAIIful_Json list(Json_List_Init());
        // Reading through Calendar_Get_DB_Data must give the same number of events as the rows
        // read directly.
        EXPECT_EQ(Calendar_Get_DB_Data(list.get(), kAlice, task.c_str()), 0);
        EXPECT_EQ(Json_List_Size(list.get()), static_cast<int>(before.size()));
    }
    ASSERT_TRUE(killedMidWrite) << "the write never overlapped the poll";
    // The next run writes the new snapshot whole.
    ASSERT_EQ(Calendar(), 0);
    // The edit only added events, so the complete snapshot is the first one plus the 30000 bulk
    // events.
    EXPECT_EQ(Events(kAlice).size(), first.size() + 30000);
}

}  // namespace
