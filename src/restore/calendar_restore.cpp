// The Calendar restore: backed-up events imported into the primary calendar of the receiving
// account, with their title, location and start and end as stored.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common/paths.h"
#include "common/shellquote.h"
#include "mission/mission_record.h"
#include "restore/account_restore.h"

namespace qlm {

std::string Restore_Event_UID(const std::string& strMissionID, const std::string& account,
                              const std::string& localid) {
    const std::string text = strMissionID + "/" + account + "/" + localid;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Only the first 16 of SHA-1's 20 digest bytes are used, so a digest shorter than 16 bytes
    // gives "".
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &n) != 1 ||
        n < 16)
        return "";
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits plus 4
        // dashes make 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += kHex[md[i] >> 4];
        id += kHex[md[i] & 0xf];
    }
    return id;
}

std::string Calendar_Event_Options(PT_JSON row) {
    std::string options;
    // Each option is its name, one shell-quoted value and a trailing blank; "end allday" stays two
    // words on the command line.
    auto add = [&](const char* name, const std::string& value) { options += name + (" " + ShellQuote(value) + " "); };
    const std::string summary = Row_Text(row, "summary"), location = Row_Text(row, "location");
    const std::string startDate = Row_Text(row, "start.date"), endDate = Row_Text(row, "end.date");
    const std::string start = Row_Text(row, "start.dateTime"), end = Row_Text(row, "end.dateTime");
    if (!summary.empty()) add("summary", summary);
    if (!location.empty()) add("location", location);
    // All-day dates win when both pairs are present. A row with only one end of either pair gets
    // "", which Import_Event treats as passed over.
    if (!startDate.empty() && !endDate.empty()) {
        add("allday", startDate);
        add("end allday", endDate);
    } else if (!start.empty() && !end.empty()) {
        add("start", start);
        add("end", end);
    } else {
        return "";
    }
    return options;
}

std::string Calendar_Import_Line(const std::string& account, const std::string& uid, const std::string& options,
                                 const std::string& errFile) {
    return ShellQuote(Tool_Path("gam")) + " calendar " + ShellQuote(account) + " import event icaluid " +
           ShellQuote(uid) + " " + options + " >/dev/null 2>" + ShellQuote(errFile);
}

namespace {

int Import_Event(const AccountRestoreRun& run, PT_JSON row, const std::string& account) {
    const std::string options = Calendar_Event_Options(row);
    // 1 marks the row passed over; Run_Account_Restore counts it into the warn row named by
    // kCalendarRestore.
    if (options.empty()) return 1;
    const std::string localid = Row_Text(row, "localid");
    const std::string uid = Restore_Event_UID(run.strMissionID, account, localid);
    // The UID is computed once, outside the lambda; when it is empty the lambda yields "", so no
    // command line is built.
    return Run_Row_Command(
        run, [&](const std::string& err) { return uid.empty() ? "" : Calendar_Import_Line(account, uid, options, err); },
        account, localid, "Failed to restore Calendar event.");
}

// false: in mode 0 an unreadable Calendar catalog is always skipped with a warn row instead of
// failing the run.
const AccountRestore kCalendarRestore = {
    &kCalendarCatalog, kKeyCalendarCurrent, false,
    "Skipped Calendar events without both start and end during restore.", Import_Event,
};

}  // namespace
}  // namespace qlm

int Restore_Calendar(GWSTask* pTask, const char* pszDomainUserEmail, const char* pszTargetAccount,
                     PT_JSON ptjLocalList, std::string strMissionPath, int nRestoreMode, sqlite3* sqlDatabase) {
    return qlm::Run_Account_Restore(qlm::kCalendarRestore, pTask, pszDomainUserEmail, pszTargetAccount, ptjLocalList,
                                    strMissionPath, nRestoreMode, sqlDatabase);
}
