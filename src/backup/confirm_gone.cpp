#include "backup/confirm_gone.h"

#include <fstream>
#include <sstream>

#include "common/gam_status.h"
#include "common/paths.h"
#include "common/shellquote.h"

using namespace qlm::drivebk;

namespace qlm::gone {

namespace {

std::string Read_All(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

std::string Joined(const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "" : ",") + id;
    return list;
}

bool Starts(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

bool Ends(const std::string& line, const std::string& suffix) {
    return line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The id after mark in line, up to ", " or a blank (an item's " (j/N)").
std::string Id_After(const std::string& line, const std::string& mark) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) return std::string();
    const size_t from = at + mark.size();
    size_t to = line.find(", ", from);
    to = std::min(to, line.find(' ', from));
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The entity name in a line of GAM's answer about one id.
const char* Mark(Kind kind) {
    switch (kind) {
    case Kind::DriveFile: return "Drive File/Folder ID: ";
    case Kind::Message: return "Message: ";
    case Kind::Event: return "Event: ";
    case Kind::Contact: return "Person Contact: ";
    case Kind::ContactGroup: return "Contact Group: ";
    }
    return "";
}

const char* Noun(Kind kind) {
    switch (kind) {
    case Kind::DriveFile: return "Drive items";
    case Kind::Message: return "messages";
    case Kind::Event: return "events";
    case Kind::Contact: return "contacts";
    case Kind::ContactGroup: return "contact groups";
    }
    return "";
}

}  // namespace

std::string Lookup_Line(Kind kind, const std::string& account, const std::vector<std::string>& ids) {
    const std::string gam = ShellQuote(Tool_Path("gam"));
    const std::string list = ShellQuote(Joined(ids));
    switch (kind) {
    case Kind::DriveFile:
        return gam + " user " + ShellQuote(account) + " show fileinfo ids " + list + " fields id,trashed";
    case Kind::Message: return gam + " user " + ShellQuote(account) + " show messages ids " + list;
    case Kind::Event: {
        std::string line = gam + " calendar " + ShellQuote(account) + " info events";
        for (const std::string& id : ids) line += " id " + ShellQuote(id);
        return line;
    }
    case Kind::Contact: return gam + " user " + ShellQuote(account) + " info contacts " + list;
    case Kind::ContactGroup: return gam + " user " + ShellQuote(account) + " info contactgroups " + list;
    }
    return std::string();
}

std::string Read_Answer(Kind kind, const std::vector<std::string>& ids, const std::string& out,
                        const std::string& err, int status, Answer& answer) {
    answer = Answer{};
    const std::set<std::string> asked(ids.begin(), ids.end());
    const std::string mark = Mark(kind);
    size_t missing = 0;
    // Lines that end "Does not exist": on standard error (which holds no text of an item), for
    // messages on standard output.
    {
        std::istringstream in(kind == Kind::Message ? out : err);
        for (std::string line; std::getline(in, line);) {
            if (!Ends(line, "Does not exist") || (kind == Kind::Message && !Starts(line, "  Message: "))) continue;
            const std::string id = Id_After(line, mark);
            if (asked.count(id) != 0 && answer.gone.insert(id).second) ++missing;
        }
    }
    // The blocks of the items that exist.
    std::istringstream in(out);
    std::string current;  // the id whose block the lines belong to
    for (std::string line; std::getline(in, line);) {
        if (Ends(line, "Does not exist")) continue;
        std::string id;
        if (kind == Kind::DriveFile && Starts(line, "    id: ")) {
            id = line.substr(8);
        } else if (kind == Kind::DriveFile && Starts(line, "    trashed: ")) {
            // A trashed item is no longer in the Drive the backup lists.
            if (line.substr(13) == "True" && !current.empty()) answer.gone.insert(current);
            continue;
        } else if (kind == Kind::Event && Starts(line, "    status: ")) {
            // Google answers for a deleted event for a while, as cancelled.
            if (line.substr(12) == "cancelled" && !current.empty()) answer.gone.insert(current);
            continue;
        } else if ((kind == Kind::Message && Starts(line, "  Message: ")) ||
                   (kind == Kind::Event && Starts(line, "  Event: ")) ||
                   ((kind == Kind::Contact || kind == Kind::ContactGroup) && Starts(line, "  User: "))) {
            id = Id_After(line, mark);
        } else {
            continue;
        }
        if (asked.count(id) == 0) continue;
        current = id;
        answer.there.insert(id);
    }
    for (const std::string& id : answer.gone) answer.there.erase(id);
    size_t answered = 0;
    for (const std::string& id : asked) answered += answer.gone.count(id) + answer.there.count(id);
    if (answered < asked.size())
        return "is incomplete: it answers for " + std::to_string(answered) + " of the " +
               std::to_string(asked.size()) + " items asked";
    if ((missing > 0) != (status == kGamActionFailedStatus))
        return "is unreadable: its exit status " + std::to_string(status) + " does not fit its answers";
    return std::string();
}

RunResult Confirm_Gone(const LogCtx& ctx, Kind kind, const std::string& actAs, const std::string& what,
                       const std::string& who, const std::string& errPath, std::vector<std::string>& gone) {
    std::vector<std::string> confirmed;
    size_t there = 0, unknown = 0;
    std::string problem;
    for (size_t from = 0; from < gone.size(); from += kIdsPerCall) {
        const std::vector<std::string> ids(gone.begin() + static_cast<long>(from),
                                           gone.begin() + static_cast<long>(std::min(gone.size(), from + kIdsPerCall)));
        UnlinkGuard out = New_Temp_File();
        Answer answer;
        int status = 0;  // the exit status of the run the check reads
        const ToolRun r = Run_Checked_Listing(
            Lookup_Line(kind, actAs, ids), *out, errPath,
            [&status](int ret, int st) {
                status = st;
                return ret >= 0 && (st == 0 || st == kGamActionFailedStatus);
            },
            [&] { return Read_Answer(kind, ids, Read_All(*out), Read_All(errPath), status, answer); });
        if (r.result == RunResult::Lost) {
            gone.clear();
            return RunResult::Lost;
        }
        if (r.result != RunResult::Ok) {
            // Nothing of this call is confirmed: every id of it stays.
            unknown += ids.size();
            if (problem.empty())
                problem = r.problem.empty() ? Format("failed (ret=%d sys_ret=%d)", r.ret, r.status) : r.problem;
            continue;
        }
        for (const std::string& id : ids) {
            if (answer.gone.count(id) != 0)
                confirmed.push_back(id);
            else
                ++there;
        }
    }
    if (there > 0)
        Log_Stored(ctx, "FAIL", "info",
                   Format("%s of %s was short: it lacked %zu backed-up %s that Google still has; they are kept.",
                          what.c_str(), who.c_str(), there, Noun(kind)));
    if (unknown > 0)
        Log_Stored(ctx, "FAIL", "info",
                   Format("%s of %s lacked %zu backed-up %s that could not be confirmed gone (the lookup %s); they "
                          "are kept.",
                          what.c_str(), who.c_str(), unknown, Noun(kind), problem.c_str()));
    gone.swap(confirmed);
    return RunResult::Ok;
}

}  // namespace qlm::gone
