/*
 * Answers the web requests that browse backed-up contacts and calendar events. Each handler checks
 * its parameters, loads the task and reads catalog rows through the database helpers. It turns the
 * rows into JSON items and replies with a list, an error or a bare success. Contact_List and
 * Calendar_List first test the account's backup lock, which Run_Service names
 * <account>.<folder>_lck. While a backup holds that lock they answer success with no data, and
 * they drop their shared lock before replying. Every handler returns 0, and its outcome is in the
 * reply it sends.
 */
#include "browse/contact_calendar_browse.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/browse_params.h"
#include "browse/read_lock.h"
#include "common/filehelpers.h"
#include "common/guards.h"
#include "common/jsontext.h"
#include "common/reqcheck.h"
#include "common/timeconv.h"
#include "dbcontrol/calendar_db.h"
#include "dbcontrol/catalog_common.h"
#include "dbcontrol/contact_db.h"
#include "web/reply.h"
#include "web/request_params.h"
#include "orvenna_task.h"
#include "plat_cgi.h"

namespace qlm {

namespace {

constexpr const char* kTaskParam = "task_id";
constexpr const char* kAccountParam = "domain_user_email";

// task_id and domain_user_email, both present and of their forms; false after the reply.
bool Checked_Names(const O_APP_CGI_AGENT* agent, const char*& task, const char*& account) {
    task = Required_Param(agent, kTaskParam);
    // Both parameters must be present before the task id's form is checked, so a missing account
    // is reported before a malformed task.
    if (task == nullptr || Required_Param(agent, kAccountParam) == nullptr) return false;
    if (Checked_Task_Id(task) == nullptr) return false;
    // A null from Account_Param means the account was rejected and a reply was already sent.
    account = Account_Param(agent, kAccountParam);
    return account != nullptr;
}

// Tests the account's writer lock of the service; true (after the bare success reply) while a
// backup holds it. fd keeps the shared lock, if one was taken, for the caller's guard.
bool Writer_Busy(const char* service, const char* suffix, const char* task, const char* account, int& fd) {
    // A 0 from Try_Read_Lock means no backup is writing. fd then holds whatever shared lock was
    // taken, and the caller's LockGuard releases it.
    if (Try_Read_Lock(Store_Path(service, task, account, suffix), fd) == 0) return false;
    Reply_Success();
    return true;
}

int64_t Event_Time(PT_JSON row, const char* dateTimeKey, const char* dateKey) {
    const char* text = Json_Text_Of(row, dateTimeKey);
    // An empty dateTime falls back to the date key, so events with only a date still get a time.
    return calendar_parse_iso8601(*text ? text : Json_Text_Of(row, dateKey));
}

// Every row of list turned into an item, in order.
PT_JSON Items_Of(PT_JSON rows, PT_JSON (*item)(PT_JSON)) {
    PT_JSON out = Json_List_Init();
    // Each item is added to out in the same order as rows.
    for (int i = 0; i < Json_List_Size(rows); ++i) Json_List_Add_Dict(out, item(Json_List_Child(rows, i)));
    return out;
}

// date_early and date_late: -1 unless given as a number that fits.
int Date_Param(const O_APP_CGI_AGENT* agent, const char* name) {
    int value = -1;
    agent->Get_Integer_Param(name, value);
    return value;
}

}  // namespace

int Member_Amount(const char* memberCount) {
    // Only plain ASCII digits count: "12" gives 12, while "", "-3", "1a" and "+5" all give 0.
    if (memberCount == nullptr || *memberCount == '\0') return 0;
    for (const char* p = memberCount; *p; ++p)
        if (*p < '0' || *p > '9') return 0;
    errno = 0;
    const long value = strtol(memberCount, nullptr, 10);
    // A value past long's range sets errno, and one above INT_MAX is cut off explicitly; both give
    // 0. For example "2147483648" gives 0.
    return errno != 0 || value > INT_MAX ? 0 : static_cast<int>(value);
}

PT_JSON Contact_Item(PT_JSON row) {
    const char* display = Json_Text_Of(row, "names.0.displayName");
    const char* email = Json_Text_Of(row, "emailAddresses.0.value");
    const char* phone = Json_Text_Of(row, "phoneNumbers.0.value");
    // The name is the display name, else the first email, else the first phone number, which may
    // itself be empty.
    const char* name = *display ? display : *email ? email : phone;
    // The three parts are always joined by single spaces, even when some are empty: with only a
    // title "Eng" the text is "  Eng".
    const std::string titleAndCompany = std::string(Json_Text_Of(row, "organizations.0.name")) + " " +
                                        Json_Text_Of(row, "organizations.0.department") + " " +
                                        Json_Text_Of(row, "organizations.0.title");
    PT_JSON item = Json_Dict_Init();
    Json_Dict_Add_Str(item, "name", name);
    Json_Dict_Add_Str(item, "email", email);
    Json_Dict_Add_Str(item, "phone", phone);
    Json_Dict_Add_Str(item, "title_and_company", titleAndCompany.c_str());
    Json_Dict_Add_Str(item, "localid", Json_Text_Of(row, "localid"));
    Json_Dict_Add_Str(item, "membership_list", Json_Text_Of(row, "MembershipList"));
    return item;
}

PT_JSON Event_Item(PT_JSON row) {
    PT_JSON item = Json_Dict_Init();
    Json_Dict_Add_Str(item, "title", Json_Text_Of(row, "summary"));
    Json_Dict_Add_Str(item, "location", Json_Text_Of(row, "location"));
    Json_Dict_Add_Str(item, "creator", Json_Text_Of(row, "creator.email"));
    // Both times go through Event_Time, so an event dated without a time still yields a parsed
    // value.
    Json_Dict_Add_Int64(item, "endtime", Event_Time(row, "end.dateTime", "end.date"));
    Json_Dict_Add_Int64(item, "starttime", Event_Time(row, "start.dateTime", "start.date"));
    Json_Dict_Add_Str(item, "localid", Json_Text_Of(row, "localid"));
    return item;
}

int Contact_List(O_APP_CGI_AGENT* agent) {
    const char *task = nullptr, *account = nullptr;
    if (!Checked_Names(agent, task, account)) return 0;
    int fd = -1;
    if (Writer_Busy("contact", ".contact_lck", task, account, fd)) return 0;
    LockGuard lock(&fd);
    GWSTask loaded;
    if (loaded.Load_Task_Data(task) != 0) {
        // A task that does not load is reported as a bad task_id.
        Reply_Error(kReplyBadParam, kTaskParam);
        return 0;
    }
    RAIIful_Json rows(Json_List_Init());
    // A catalog that cannot be read whole answers the failure, never part of the groups.
    if (Group_Contact_Get_DB_Data(rows.get(), account, task) != 0) {
        Reply_Error_No_Msg(kReplyFailed);
        return 0;
    }
    PT_JSON groups = Json_List_Init();
    for (int i = 0; i < Json_List_Size(rows.get()); ++i) {
        PT_JSON row = Json_List_Child(rows.get(), i);
        PT_JSON group = Json_Dict_Init();
        Json_Dict_Add_Str(group, "resourceName", Json_Text_Of(row, "resourceName"));
        Json_Dict_Add_Str(group, "formattedName", Json_Text_Of(row, "formattedName"));
        Json_Dict_Add_Int(group, "amount", Member_Amount(Json_Text_Of(row, "memberCount")));
        Json_List_Add_Dict(groups, group);
    }
    // The shared lock is released before replying, so the reply is not sent under the lock.
    lock.reset();
    Reply_List(groups);
    return 0;
}

int List_Contact_Local_Backup(O_APP_CGI_AGENT* agent) {
    GWSTask loaded;
    if (Load_Request_Task(agent, loaded) != 0) return 0;
    const char* account = Account_Param(agent, kAccountParam);
    if (account == nullptr) return 0;
    int start = 0, limit = 0;
    if (Get_Paging_Params(agent, start, limit) != 0) return 0;
    const char* task = loaded.Get_Task_ID();
    // With no store folder the reply is an empty list with total 0. This comes before contact_name
    // is demanded.
    if (!Is_Dir(Store_Path("contact", task, account))) {
        Reply_List(Json_List_Init(), 0);
        return 0;
    }
    const char* group = Required_Param(agent, "contact_name");
    if (group == nullptr) return 0;
    const char* keyword = agent->Get_Param("key_word");
    if (keyword == nullptr) keyword = "";
    RAIIful_Json rows(Json_List_Init());
    // The total is counted before the page is read, and a failure of either gives the same failure
    // reply.
    const int total = Contact_Get_Number_Of_Record(account, task, group, keyword);
    if (total < 0 || Contact_Get_DB_Data_For_Pagination(rows.get(), account, task, start, limit, group, keyword) != 0) {
        Reply_Error_No_Msg(kReplyFailed);
        return 0;
    }
    Reply_List(Items_Of(rows.get(), Contact_Item), total);
    return 0;
}

int Calendar_List(O_APP_CGI_AGENT* agent) {
    const char *task = nullptr, *account = nullptr;
    if (!Checked_Names(agent, task, account)) return 0;
    int fd = -1;
    if (Writer_Busy("calendar", ".calendar_lck", task, account, fd)) return 0;
    LockGuard lock(&fd);
    PT_JSON list = Json_List_Init();
    GWSTask loaded;
    std::vector<std::string> accounts;
    // The list holds the requested account only when the task loads and the backed-up user listing
    // returns 0. Otherwise it is empty.
    if (loaded.Load_Task_Data(task) == 0 && List_Calendar_Backuped_User(task, accounts) == 0)
        Json_List_Add_Str(list, account);
    lock.reset();
    Reply_List(list);
    return 0;
}

int List_Calendar_Local_Backup(O_APP_CGI_AGENT* agent) {
    if (Required_Param(agent, kTaskParam) == nullptr) return 0;
    int start = 0, limit = 0;
    if (Get_Paging_Params(agent, start, limit) != 0) return 0;
    // A text that can name no task is a bad value, as for every other reader. A task that does
    // not load, no account or an account without a catalog: nothing to show. An account name of
    // another form cannot name a catalog, so it counts as such.
    const char* task = Checked_Task_Id(agent->Get_Param(kTaskParam));
    // task_id was already required above, so a null here means the text failed Checked_Task_Id.
    if (task == nullptr) return 0;
    const char* account = agent->Get_Param(kAccountParam);
    GWSTask loaded;
    if (loaded.Load_Task_Data(task) != 0 || account == nullptr || !Is_Single_Path_Component(account) ||
        !Is_Regular_File(catalog::Catalog_File(catalog::Kind::Calendar, account, task))) {
        Reply_List(Json_List_Init(), 0);
        return 0;
    }
    // calendar_name is demanded only after the catalog file is found.
    if (Required_Param(agent, "calendar_name") == nullptr) return 0;
    RAIIful_Json rows(Json_List_Init());
    const int total = Calendar_Get_Number_Of_Record(account, task);
    const char* keyword = agent->Get_Param("key_word");
    if (total < 0 || Calendar_Get_DB_Data_For_Pagination(rows.get(), account, task, start, limit, keyword) != 0) {
        Reply_Error_No_Msg(kReplyFailed);
        return 0;
    }
    // Stable, so events that start together keep the catalog's order from one request to the next.
    std::vector<std::pair<int64_t, PT_JSON>> events;
    for (int i = 0; i < Json_List_Size(rows.get()); ++i) {
        PT_JSON item = Event_Item(Json_List_Child(rows.get(), i));
        int64_t startTime = -1;
        // An item without a start time keeps -1, so it sorts first.
        Json_Dict_Find_Int64(item, "starttime", startTime);
        events.emplace_back(startTime, item);
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    PT_JSON list = Json_List_Init();
    for (const auto& e : events) Json_List_Add_Dict(list, e.second);
    // An empty page reports total 0 even when the catalog has rows, for example when start is past
    // the end.
    Reply_List(list, events.empty() ? 0 : total);
    return 0;
}

int Calendar_Advanced_Search(O_APP_CGI_AGENT* agent) {
    GWSTask loaded;
    if (Load_Request_Task(agent, loaded) != 0) return 0;
    const char* account = Account_Param(agent, kAccountParam);
    if (account == nullptr) return 0;
    RAIIful_Json rows(Json_List_Init());
    if (Calendar_Get_DB_Data_For_Advance_Search(rows.get(), account, loaded.Get_Task_ID(), agent->Get_Param("key_word"),
                                                agent->Get_Param("location_key_word"), Date_Param(agent, "date_early"),
                                                Date_Param(agent, "date_late")) != 0) {
        Reply_Error_No_Msg(kReplyFailed);
        return 0;
    }
    // The search is not paged, so the total is just the number of rows returned.
    const int n = Json_List_Size(rows.get());
    Reply_List(Items_Of(rows.get(), Event_Item), n);
    return 0;
}

}  // namespace qlm
