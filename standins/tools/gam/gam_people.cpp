// Contacts commands: contact groups, contacts flattened as the People API's fields, and the
// creation of one contact.
#include "gam.h"
#include "gam_out.h"

#include <cctype>
#include <cstdio>
#include <set>

namespace {

// Returns 0 when the contacts load; otherwise it prints the error and returns the default status
// of Gam_Error for the caller to pass on.
int Load_Contacts(GamCtx& ctx, GwsContacts& c) {
    if (Gwssim_Load_Contacts(ctx.root, ctx.user->email, c) != 0)
        return Gam_Error("500: backendError: the contacts of " + ctx.user->email + " cannot be read");
    return 0;
}

// sizeof kGroupPrefix - 1 is the prefix length without its NUL, used below to cut it off.
const char kGroupPrefix[] = "contactGroups/";

// "work" -> "Work", as the People API's formattedType.
std::string Formatted_Type(std::string type) {
    // Only the first character changes; an empty type stays empty and Put then leaves out its
    // column.
    if (!type.empty()) type[0] = (char)toupper((unsigned char)type[0]);
    return type;
}

void Put(FlatRow& row, const std::string& key, const std::string& value) {
    // An empty value adds no entry, so the column exists only where some row has it, and Csv_Table
    // fills the gaps with empty cells.
    if (!value.empty()) row[key] = value;
}

// Writes the count under the list name, then the fields by index. With two emails this gives
// emailAddresses=2, emailAddresses.0.value and emailAddresses.1.value.
void Put_Typed(FlatRow& row, const char* list, const std::vector<GwsTypedValue>& values) {
    if (values.empty()) return;
    row[list] = std::to_string(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        std::string k = std::string(list) + "." + std::to_string(i) + ".";
        Put(row, k + "formattedType", Formatted_Type(values[i].type));
        Put(row, k + "type", values[i].type);
        Put(row, k + "value", values[i].value);
    }
}

std::string Join(const std::string& a, const char* sep, const std::string& b) {
    // The separator goes in only when both parts are non-empty: ("Ann","Lee") gives "Ann Lee",
    // ("","Lee") gives "Lee".
    return a.empty() ? b : b.empty() ? a : a + sep + b;
}

FlatRow Contact_Row(const GwsContact& c, const std::string& user) {
    FlatRow row{{"User", user}, {"resourceName", c.resource_name}};
    std::string display = c.display_name.empty() ? Join(c.given_name, " ", c.family_name) : c.display_name;
    if (!display.empty()) {
        row["names"] = "1";
        Put(row, "names.0.displayName", display);
        // This is built from the name parts and not from the display name: given Ann and family
        // Lee give "Lee, Ann".
        Put(row, "names.0.displayNameLastFirst", Join(c.family_name, ", ", c.given_name));
        Put(row, "names.0.familyName", c.family_name);
        Put(row, "names.0.givenName", c.given_name);
        Put(row, "names.0.unstructuredName", display);
    }
    Put_Typed(row, "emailAddresses", c.emails);
    Put_Typed(row, "phoneNumbers", c.phones);
    // The concatenation is empty only when all three parts are empty.
    if (!(c.org_name + c.org_title + c.org_department).empty()) {
        row["organizations"] = "1";
        Put(row, "organizations.0.name", c.org_name);
        Put(row, "organizations.0.title", c.org_title);
        Put(row, "organizations.0.department", c.org_department);
    }
    if (!c.groups.empty()) row["memberships"] = std::to_string(c.groups.size());
    for (size_t d = 0; d < c.groups.size(); ++d) {
        const std::string& g = c.groups[d];
        std::string k = "memberships." + std::to_string(d) + ".contactGroupMembership.";
        // "contactGroups/myContacts" gives the id "myContacts"; a name without the prefix is used
        // whole.
        Put(row, k + "contactGroupId", g.rfind(kGroupPrefix, 0) == 0 ? g.substr(sizeof kGroupPrefix - 1) : g);
        Put(row, k + "contactGroupResourceName", g);
    }
    return row;
}

}  // namespace

int Gam_Print_Groups(const GamCmd&, GamCtx& ctx) {
    GwsContacts c;
    if (int rc = Load_Contacts(ctx, c)) return rc;
    std::vector<FlatRow> rows;
    for (const GwsContactGroup& g : c.groups) {
        // Only entries in c.contacts are counted, not other_contacts; each matching entry in a
        // contact's groups adds one.
        size_t members = 0;
        for (const GwsContact& p : c.contacts)
            for (const std::string& r : p.groups) members += r == g.resource_name;
        rows.push_back({{"User", ctx.user->email},
                        {"resourceName", g.resource_name},
                        {"formattedName", g.formatted_name},
                        {"groupType", g.group_type},
                        {"name", g.name},
                        {"memberCount", std::to_string(members)}});
    }
    // User and resourceName lead, the other columns follow sorted; this listing's writer leaves
    // a backslash as it is.
    Csv_Table(ctx.out, {"User", "resourceName"}, rows, {"formattedName", "groupType", "memberCount", "name"},
              CsvBackslash::Plain);
    // The status follows the group count, while Csv_Table has already written the header even for
    // no groups.
    return Listing_Status(c.groups.size());
}

int Gam_Print_Contacts(const GamCmd&, GamCtx& ctx) {
    GwsContacts c;
    if (int rc = Load_Contacts(ctx, c)) return rc;
    std::vector<FlatRow> rows;
    // Both lists go into one listing, contacts first and then other contacts.
    for (const auto* list : {&c.contacts, &c.other_contacts})
        for (const GwsContact& p : *list) rows.push_back(Contact_Row(p, ctx.user->email));
    Csv_Table(ctx.out, {"User", "resourceName"}, rows);
    // Unlike the other listings, no contacts is no failure: the header alone and status 0.
    return kGamOk;
}

int Gam_Create_Contact(const GamCmd& cmd, GamCtx& ctx) {
    GwsLock lock;
    // The lock is taken before the load, so the read, the new id and the save all happen while it
    // is held.
    if (Gwssim_Lock_State(ctx.root, lock) != 0) return Gam_Error("500: backendError: the domain cannot be locked");
    GwsContacts c;
    if (int rc = Load_Contacts(ctx, c)) return rc;
    GwsContact p;
    std::string id;
    if (Gwssim_New_Id(ctx.root, "contact", id) != 0) return Gam_Error("500: backendError: no new id");
    p.resource_name = "people/" + id;
    p.given_name = cmd.given_name;
    p.family_name = cmd.family_name;
    p.display_name = Join(cmd.given_name, " ", cmd.family_name);
    // A value that is not set adds no entry, so Put_Typed leaves out its columns.
    if (cmd.email.set) p.emails.push_back({cmd.email.type, cmd.email.value});
    if (cmd.phone.set) p.phones.push_back({cmd.phone.type, cmd.phone.value});
    p.org_name = cmd.organization.value;
    p.org_title = cmd.title;
    p.org_department = cmd.department;
    // A contact made through the API joins "My Contacts", as in Google.
    p.groups.push_back(std::string(kGroupPrefix) + "myContacts");
    // The new contact is saved along with the whole loaded set.
    c.contacts.push_back(std::move(p));
    if (Gwssim_Save_Contacts(ctx.root, ctx.user->email, c) != 0)
        return Gam_Error("500: backendError: the contacts cannot be written");
    return 0;
}

namespace {

// The lookup of people or contact groups by resource name: entity names "Person Contact" or
// "Contact Group", plural forms for the line before the items.
int Info_Resources(const GamCmd& cmd, GamCtx& ctx, const std::set<std::string>& held, const char* entity,
                   const char* one, const char* many) {
    // The first line counts every id asked for, found or not. Found ids go to the output; missing
    // ones go to standard error and set status 50, and Gam_Body still writes the output for these
    // lookups.
    const size_t n = cmd.ids.size();
    const std::string& user = ctx.user->email;
    ctx.out = "User: " + user + ", Show Info " + Count_Of(n, one, many) + "\n";
    int status = kGamOk;
    for (size_t j = 0; j < n; ++j) {
        if (held.count(cmd.ids[j]) == 0) {
            // Unlike Gam_Show_Messages, a missing id is reported on standard error, not in the
            // output.
            fprintf(stderr, "  User: %s, %s: %s, Show Info Failed: Does not exist\n", user.c_str(), entity,
                    cmd.ids[j].c_str());
            status = kGamActionFailed;
            continue;
        }
        ctx.out += "  User: " + user + ", " + entity + ": " + cmd.ids[j] + Position(j, n) + "\n";
    }
    return status;
}

}  // namespace

int Gam_Info_Contacts(const GamCmd& cmd, GamCtx& ctx) {
    GwsContacts c;
    if (int rc = Load_Contacts(ctx, c)) return rc;
    std::set<std::string> held;
    // Only c.contacts is searched, so an id held only in other_contacts reports as not existing.
    for (const GwsContact& p : c.contacts) held.insert(p.resource_name);
    return Info_Resources(cmd, ctx, held, "Person Contact", "Person Contact", "Person Contacts");
}

int Gam_Info_Groups(const GamCmd& cmd, GamCtx& ctx) {
    GwsContacts c;
    if (int rc = Load_Contacts(ctx, c)) return rc;
    std::set<std::string> held;
    for (const GwsContactGroup& g : c.groups) held.insert(g.resource_name);
    return Info_Resources(cmd, ctx, held, "Contact Group", "Contact Group", "Contact Groups");
}
