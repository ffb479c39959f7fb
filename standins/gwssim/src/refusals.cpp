/*
 * Reads and writes account refusals and invalid-item markers in refusals.json under a root
 * directory, and answers lookups on them. Loading keeps only the string states of the "accounts"
 * object plus the "invalid" list; saving writes both back.
 */
#include <gwssim/refusals.h>

#include <gwssim/json_util.h>
#include <gwssim/state.h>

namespace {
std::string Path(const std::string& root) { return root + "/refusals.json"; }
}  // namespace

int Gwssim_Load_Refusals(const std::string& root, GwsRefusals& out) {
    // Cleared first, so a failed or absent file leaves no earlier data behind.
    out = GwsRefusals{};
    GwsJson o;
    int rc = Gwssim_Json_Load(Path(root), o);
    // Status -2 gives empty refusals and success; any other nonzero status fails.
    if (rc == -2) return 0;
    if (rc != 0) return -1;
    json_object* accounts = nullptr;
    if (json_object_object_get_ex(o.get(), "accounts", &accounts) && json_object_is_type(accounts, json_type_object)) {
        json_object_object_foreach(accounts, email, state) {
            // Entries whose state is not a string are skipped.
            if (json_object_is_type(state, json_type_string)) out.accounts[email] = json_object_get_string(state);
        }
    }
    out.invalid = Gwssim_Json_Str_List(o.get(), "invalid");
    return 0;
}

int Gwssim_Save_Refusals(const std::string& root, const GwsRefusals& in) {
    GwsJson o(json_object_new_object());
    json_object* accounts = json_object_new_object();
    for (const auto& [email, state] : in.accounts)
        json_object_object_add(accounts, email.c_str(), json_object_new_string(state.c_str()));
    json_object_object_add(o.get(), "accounts", accounts);
    Gwssim_Json_Put_Str_List(o.get(), "invalid", in.invalid);
    return Gwssim_Write_File(Path(root), Gwssim_Json_Text(o.get(), true) + "\n");
}

std::string Gwssim_Account_Refusal(const GwsRefusals& r, const std::string& email) {
    auto it = r.accounts.find(email);
    // An account with no entry gets an empty string.
    return it == r.accounts.end() ? std::string() : it->second;
}

bool Gwssim_Item_Invalid(const GwsRefusals& r, const std::string& text) {
    // Empty markers are skipped, since find("") would match every text.
    for (const std::string& t : r.invalid)
        if (!t.empty() && text.find(t) != std::string::npos) return true;
    return false;
}
