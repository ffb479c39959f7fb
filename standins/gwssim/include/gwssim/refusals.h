// States of the simulated domain in which Google refuses what a restore writes, for good (waiting
// does not mend them): an account suspended (or deleted), an account over its Drive storage quota,
// and items Google rejects as invalid. Kept in refusals.json beside domain.json:
//
//   {"accounts": {"<email>": "suspended" | "over_quota"}, "invalid": ["<text>", ...]}
//
// An item is rejected as invalid when its name (a Drive file), its message bytes (Gmail), its
// summary (an event) or its given or family name (a contact) holds one of the "invalid" texts.
#pragma once

#include <map>
#include <string>
#include <vector>

struct GwsRefusals {
    std::map<std::string, std::string> accounts;  // email -> "suspended" or "over_quota"
    std::vector<std::string> invalid;
};

// A missing file is a domain with no refusals (0).
int Gwssim_Load_Refusals(const std::string& root, GwsRefusals& out);
int Gwssim_Save_Refusals(const std::string& root, const GwsRefusals& in);

// The account's state: "", "suspended" or "over_quota".
std::string Gwssim_Account_Refusal(const GwsRefusals& r, const std::string& email);
// True when the text holds one of the "invalid" texts.
bool Gwssim_Item_Invalid(const GwsRefusals& r, const std::string& text);
