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
        return gam + " user " + ShellQuote(account) + " show fileinfo ids " + list + " fields id,trashed,driveid";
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
                        const std::string& err, int status, Answer& answer, const std::string& drive) {
    answer = Answer{};
    const std::string mark = Mark(kind);
    const size_t n = ids.size();
    // "Does not exist" lines: on standard error (which holds no text of an item), for messages on
    // standard output, where each is a line of its own.
    std::set<std::string> missing;
    {
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);)
            if (kind != Kind::Message && Ends(line, "Does not exist")) missing.insert(Id_After(line, mark));
    }
    std::vector<std::string> lines;
    {
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // Standard output starts with GAM's line before the items ("User: U, Show N ...", "Calendar: C,
    // Show Info N Events"), N the ids asked, and ends with a whole line: an answer cut short or
    // garbled confirms nothing, though its error lines may be whole.
    const std::string show = kind == Kind::DriveFile || kind == Kind::Message ? ", Show " : ", Show Info ";
    const std::string asked = std::to_string(n) + " ";
    const size_t at0 = lines.empty() ? std::string::npos : lines[0].find(show);
    const bool bHead = at0 != std::string::npos &&
                       (Starts(lines[0], "User: ") || (kind == Kind::Event && Starts(lines[0], "Calendar: "))) &&
                       lines[0].compare(at0 + show.size(), asked.size(), asked) == 0;
    if (!bHead || out.back() != '\n') return "is unreadable: its output does not start with the line GAM prints first";
    // GAM answers in the order asked. Each item's block is found after the previous one by its
    // exact head line (" (j/N)" included), and its fields are the first field lines after it: a
    // name or a value printed before them, whatever lines it holds, never answers for an item.
    size_t at = 0;
    for (size_t j = 0; j < n; ++j) {
        const std::string& id = ids[j];
        const std::string count = n > 1 ? " (" + std::to_string(j + 1) + "/" + std::to_string(n) + ")" : "";
        if (kind == Kind::Message) {
            for (size_t k = at; k < lines.size(); ++k) {
                if (lines[k] == "  Message: " + id + ", Does not exist") {
                    answer.gone.insert(id);
                    missing.insert(id);
                } else if (lines[k] == "  Message: " + id + count) {
                    answer.there.insert(id);
                } else {
                    continue;
                }
                at = k + 1;
                break;
            }
            continue;
        }
        if (missing.count(id) != 0) {
            answer.gone.insert(id);
            continue;
        }
        const auto isHead = [&](const std::string& line) {
            switch (kind) {
            // A name may hold line breaks: the head's last line ends with the id.
            case Kind::DriveFile: return Ends(line, " (" + id + ")" + count);
            case Kind::Event: return line == "  Event: " + id + count;
            default: return Starts(line, "  User: ") && Ends(line, ", " + mark + id + count);
            }
        };
        size_t k = at;
        while (k < lines.size() && !isHead(lines[k])) ++k;
        if (k == lines.size()) continue;  // no answer for this id
        at = k + 1;
        bool bGone = false, bTrashedSeen = false, bStatusSeen = false, bDriveSeen = false;
        std::string in;  // the shared drive the item is in
        for (size_t f = k + 1; f < lines.size() && Starts(lines[f], "    "); ++f) {
            const std::string& line = lines[f];
            if (kind == Kind::DriveFile && !bTrashedSeen && Starts(line, "    trashed: ")) {
                bTrashedSeen = true;
                // A trashed item is no longer in the Drive the backup lists.
                bGone = bGone || line.substr(13) == "True";
            } else if (kind == Kind::DriveFile && !bDriveSeen && Starts(line, "    driveId: ")) {
                bDriveSeen = true;
                in = line.substr(13);
            } else if (kind == Kind::Event && !bStatusSeen && Starts(line, "    status: ")) {
                bStatusSeen = true;
                // Google answers for a deleted event for a while, as cancelled.
                bGone = bGone || line.substr(12) == "cancelled";
            }
        }
        // Moved to another drive (or between a shared drive and a My Drive): no longer what the
        // listing selects.
        if (kind == Kind::DriveFile && in != drive) bGone = true;
        (bGone ? answer.gone : answer.there).insert(id);
    }
    size_t answered = 0;
    for (const std::string& id : ids) answered += answer.gone.count(id) + answer.there.count(id) > 0 ? 1 : 0;
    if (answered < n)
        return "is incomplete: it answers for " + std::to_string(answered) + " of the " + std::to_string(n) +
               " items asked";
    size_t failed = 0;  // ids GAM said do not exist
    for (const std::string& id : ids) failed += missing.count(id);
    if ((failed > 0) != (status == kGamActionFailedStatus))
        return "is unreadable: its exit status " + std::to_string(status) + " does not fit its answers";
    return std::string();
}

RunResult Confirm_Gone(const LogCtx& ctx, Kind kind, const std::string& actAs, const std::string& what,
                       const std::string& who, const std::string& errPath, std::vector<std::string>& gone,
                       const std::string& drive) {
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
            [&] { return Read_Answer(kind, ids, Read_All(*out), Read_All(errPath), status, answer, drive); });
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
