// gwssim key and gwssim dump.
#include "admin.h"

#include <gwssim/state.h>

#include <gwssim/json_util.h>

#include <algorithm>
#include <map>

namespace {

std::string Digits_From_Hex(const std::string& hex, size_t n) {
    std::string s = "1";
    for (size_t i = 0; s.size() < n; ++i) s += (char)('0' + (hex[i % hex.size()] + i) % 10);
    return s;
}

}  // namespace

int Gwssim_Make_Key(const std::string& dir, const std::vector<std::string>& grants, const std::string& domain,
                    bool enabled, std::string& key_json, std::string& err) {
    for (const auto& g : grants)
        if (g != "drive" && g != "gmail" && g != "calendar" && g != "contacts") {
            err = "unknown grant " + g + " (drive, gmail, calendar, contacts)";
            return -1;
        }
    GwsDomain dom;
    if (Gwssim_Load_Domain(dir, dom) != 0) {
        err = "no domain in " + dir;
        return -1;
    }
    GwsLock lock;
    std::string seed;
    if (Gwssim_Lock_State(dir, lock) != 0 || Gwssim_New_Id(dir, "contact", seed) != 0) {
        err = "cannot write " + dir;
        return -1;
    }
    GwsKey k;
    k.key_id = Gwssim_Md5_Hex("key " + seed) + Gwssim_Md5_Hex("id " + seed).substr(0, 8);
    k.client_id = Digits_From_Hex(Gwssim_Md5_Hex("client " + seed), 21);
    k.client_email = "backup-" + k.key_id.substr(0, 6) + "@quillmere-sim.iam.gserviceaccount.com";
    k.domain = domain.empty() ? dom.domains[0] : domain;
    k.grants = grants;
    k.enabled = enabled;
    if (Gwssim_Save_Key(dir, k) != 0) {
        err = "cannot write the key record";
        return -1;
    }
    GwsJson o(json_object_new_object());
    Gwssim_Json_Put_Str(o.get(), "type", "service_account");
    Gwssim_Json_Put_Str(o.get(), "project_id", "quillmere-sim");
    Gwssim_Json_Put_Str(o.get(), "private_key_id", k.key_id);
    Gwssim_Json_Put_Str(o.get(), "private_key",
                        "-----BEGIN PRIVATE KEY-----\nU0lNVUxBVEVEIEtFWQ==/" + k.key_id.substr(0, 16) +
                            "\n-----END PRIVATE KEY-----\n");
    Gwssim_Json_Put_Str(o.get(), "client_email", k.client_email);
    Gwssim_Json_Put_Str(o.get(), "client_id", k.client_id);
    Gwssim_Json_Put_Str(o.get(), "auth_uri", "https://accounts.google.com/o/oauth2/auth");
    Gwssim_Json_Put_Str(o.get(), "token_uri", "https://oauth2.googleapis.com/token");
    Gwssim_Json_Put_Str(o.get(), "auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs");
    Gwssim_Json_Put_Str(o.get(), "client_x509_cert_url",
                        "https://www.googleapis.com/robot/v1/metadata/x509/" + k.client_email);
    Gwssim_Json_Put_Str(o.get(), "universe_domain", "googleapis.com");
    key_json = Gwssim_Json_Text(o.get(), true) + "\n";
    return 0;
}

namespace {

// Names from the top of the drive down to the item.
std::vector<std::string> Path_Of(const GwsDrive& d, const std::map<std::string, const GwsDriveItem*>& by_id,
                                 const GwsDriveItem& it) {
    std::vector<std::string> path{it.name};
    std::string p = it.parent;
    for (size_t guard = 0; p != d.root_id && guard < d.items.size(); ++guard) {
        auto f = by_id.find(p);
        if (f == by_id.end()) {
            path.push_back("?orphan");
            break;
        }
        path.push_back(f->second->name);
        p = f->second->parent;
    }
    std::reverse(path.begin(), path.end());
    return path;
}

void Drive_Lines(const GwsDrive& d, const char* what, const char* owner_key, const std::string& owner,
                 std::vector<std::string>& lines) {
    std::map<std::string, const GwsDriveItem*> by_id;
    for (const auto& it : d.items) by_id[it.id] = &it;
    for (const auto& it : d.items) {
        GwsJson o(json_object_new_object());
        Gwssim_Json_Put_Str(o.get(), "what", what);
        Gwssim_Json_Put_Str(o.get(), owner_key, owner);
        Gwssim_Json_Put_Str_List(o.get(), "path", Path_Of(d, by_id, it));
        Gwssim_Json_Put_Str(o.get(), "mimeType", it.mime_type);
        Gwssim_Json_Put_Str(o.get(), "md5", it.md5);
        Gwssim_Json_Put_Int(o.get(), "size", it.size);
        Gwssim_Json_Put_Bool(o.get(), "trashed", it.trashed);
        lines.push_back(Gwssim_Json_Text(o.get()));
    }
}

void Mail_Lines(const std::string& dir, const std::string& user, std::vector<std::string>& lines) {
    GwsMailbox box;
    if (Gwssim_Load_Mailbox(dir, user, box) != 0) return;
    std::map<std::string, std::string> label_name;
    for (const auto& l : box.labels) label_name[l.id] = l.name;
    for (const auto& m : box.messages) {
        std::string eml;
        Gwssim_Read_File(Gwssim_Eml_Path(dir, user, m.id), eml);
        std::vector<std::string> labels;
        for (const auto& l : m.labels) {
            auto f = label_name.find(l);
            labels.push_back(f == label_name.end() ? l : "label:" + f->second);
        }
        std::sort(labels.begin(), labels.end());
        GwsJson o(json_object_new_object());
        Gwssim_Json_Put_Str(o.get(), "what", "gmail");
        Gwssim_Json_Put_Str(o.get(), "user", user);
        Gwssim_Json_Put_Str(o.get(), "md5", Gwssim_Md5_Hex(eml));
        Gwssim_Json_Put_Int(o.get(), "size", (long long)eml.size());
        Gwssim_Json_Put_Str_List(o.get(), "labels", labels);
        lines.push_back(Gwssim_Json_Text(o.get()));
    }
}

void Calendar_Lines(const std::string& dir, const std::string& user, bool ids, std::vector<std::string>& lines) {
    GwsCalendar cal;
    if (Gwssim_Load_Calendar(dir, user, cal) != 0) return;
    for (const auto& e : cal.events) {
        GwsJson o(json_object_new_object());
        Gwssim_Json_Put_Str(o.get(), "what", "calendar");
        Gwssim_Json_Put_Str(o.get(), "user", user);
        json_object* f = json_object_new_object();
        auto fields = e.fields;
        std::sort(fields.begin(), fields.end());
        for (const auto& [k, v] : fields) {
            // What Google makes anew for an imported event.
            if (!ids && (k == "id" || k == "iCalUID" || k == "htmlLink" || k == "created" || k == "updated")) continue;
            Gwssim_Json_Put_Str(f, k.c_str(), v);
        }
        json_object_object_add(o.get(), "fields", f);
        lines.push_back(Gwssim_Json_Text(o.get()));
    }
}

void Contact_Lines(const std::string& dir, const std::string& user, bool ids, std::vector<std::string>& lines) {
    GwsContacts con;
    if (Gwssim_Load_Contacts(dir, user, con) != 0) return;
    std::map<std::string, std::string> group_name;
    for (const auto& g : con.groups) {
        group_name[g.resource_name] = g.name;
        long long members = 0;
        for (const auto& c : con.contacts)
            members += std::count(c.groups.begin(), c.groups.end(), g.resource_name);
        GwsJson o(json_object_new_object());
        Gwssim_Json_Put_Str(o.get(), "what", "contact_group");
        Gwssim_Json_Put_Str(o.get(), "user", user);
        Gwssim_Json_Put_Str(o.get(), "name", g.name);
        Gwssim_Json_Put_Str(o.get(), "groupType", g.group_type);
        Gwssim_Json_Put_Int(o.get(), "memberCount", members);
        if (ids) {
            Gwssim_Json_Put_Str(o.get(), "resourceName", g.resource_name);
            Gwssim_Json_Put_Str(o.get(), "formattedName", g.formatted_name);
        }
        lines.push_back(Gwssim_Json_Text(o.get()));
    }
    auto typed = [](const std::vector<GwsTypedValue>& v) {
        std::vector<std::string> s;
        for (const auto& tv : v) s.push_back(tv.type + ":" + tv.value);
        return s;
    };
    for (auto [list, other] : {std::pair{&con.contacts, false}, std::pair{&con.other_contacts, true}}) {
        for (const auto& c : *list) {
            std::vector<std::string> groups;
            for (const auto& g : c.groups) groups.push_back(group_name.count(g) ? group_name[g] : g);
            std::sort(groups.begin(), groups.end());
            GwsJson o(json_object_new_object());
            Gwssim_Json_Put_Str(o.get(), "what", other ? "other_contact" : "contact");
            Gwssim_Json_Put_Str(o.get(), "user", user);
            Gwssim_Json_Put_Str(o.get(), "givenName", c.given_name);
            Gwssim_Json_Put_Str(o.get(), "familyName", c.family_name);
            Gwssim_Json_Put_Str(o.get(), "displayName", c.display_name);
            Gwssim_Json_Put_Str_List(o.get(), "emails", typed(c.emails));
            Gwssim_Json_Put_Str_List(o.get(), "phones", typed(c.phones));
            Gwssim_Json_Put_Str(o.get(), "organization", c.org_name);
            Gwssim_Json_Put_Str(o.get(), "title", c.org_title);
            Gwssim_Json_Put_Str(o.get(), "department", c.org_department);
            Gwssim_Json_Put_Str_List(o.get(), "groups", groups);
            if (ids) {
                Gwssim_Json_Put_Str(o.get(), "resourceName", c.resource_name);
                Gwssim_Json_Put_Str_List(o.get(), "memberships", c.groups);
            }
            lines.push_back(Gwssim_Json_Text(o.get()));
        }
    }
}

}  // namespace

int Gwssim_Dump(const std::string& dir, const std::string& what, std::string& out, std::string& err, bool ids) {
    static const char* kinds[] = {"drive", "gmail", "calendar", "contacts", "shared"};
    if (!what.empty() && std::find(std::begin(kinds), std::end(kinds), what) == std::end(kinds)) {
        err = "unknown part " + what + " (drive, gmail, calendar, contacts, shared)";
        return -1;
    }
    GwsDomain dom;
    if (Gwssim_Load_Domain(dir, dom) != 0) {
        err = "no domain in " + dir;
        return -1;
    }
    std::vector<std::string> users;
    for (const auto& u : dom.users) users.push_back(u.email);
    std::sort(users.begin(), users.end());
    out.clear();
    for (const char* kind : kinds) {
        if (!what.empty() && what != kind) continue;
        std::string k = kind;
        for (const auto& user : users) {
            std::vector<std::string> lines;
            if (k == "drive") {
                GwsDrive d;
                if (Gwssim_Load_Drive(dir, user, d) == 0) Drive_Lines(d, "drive", "user", user, lines);
            } else if (k == "gmail") {
                Mail_Lines(dir, user, lines);
            } else if (k == "calendar") {
                Calendar_Lines(dir, user, ids, lines);
            } else if (k == "contacts") {
                Contact_Lines(dir, user, ids, lines);
            }
            std::sort(lines.begin(), lines.end());
            for (const auto& l : lines) out += l + "\n";
        }
        if (k != "shared") continue;
        auto drives = dom.shared_drives;
        std::sort(drives.begin(), drives.end(), [](const GwsSharedDrive& a, const GwsSharedDrive& b) {
            return a.name != b.name ? a.name < b.name : a.id < b.id;
        });
        for (const auto& sd : drives) {
            std::vector<std::string> lines;
            std::vector<std::string> members;
            for (const auto& m : sd.members) members.push_back(m.type + ":" + m.email + ":" + m.role);
            std::sort(members.begin(), members.end());
            GwsJson o(json_object_new_object());
            Gwssim_Json_Put_Str(o.get(), "what", "shared_drive");
            Gwssim_Json_Put_Str(o.get(), "drive", sd.name);
            Gwssim_Json_Put_Str_List(o.get(), "members", members);
            out += Gwssim_Json_Text(o.get()) + "\n";
            GwsDrive d;
            if (Gwssim_Load_Shared_Drive(dir, sd.id, d) == 0) Drive_Lines(d, "shared", "drive", sd.name, lines);
            std::sort(lines.begin(), lines.end());
            for (const auto& l : lines) out += l + "\n";
        }
    }
    return 0;
}
