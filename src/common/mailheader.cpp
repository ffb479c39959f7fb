/*
 * Reads a saved mail's headers by running emlsift and parsing its JSON answer, beside helpers that
 * split a name-and-address header and take a header's first value. Run_Emlsift picks a per-process
 * result file that a guard removes. Run_Emlsift_Into prepares that file, builds the quoted shell
 * line and runs it with or without a time-out of its own. It then reads the file with the
 * piecewise parser Json_Object_From_File. A failed run or nonzero exit gives -1; an unreadable or
 * non-object answer gives -2.
 */
#include "common/mailheader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/cmdrun.h"
#include "common/guards.h"
#include "common/paths.h"
#include "common/shellquote.h"
#include "common/toolcmd.h"
#include "plat_proc.h"
#include "plat_string.h"

namespace qlm {

namespace {

// Only spaces and tabs count; text of blanks alone gives "".
std::string Trim_Blanks(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The object of a JSON file read in pieces: emlsift's answer for a mail of control characters is
// six times the mail, and a whole copy of it beside its parsed text would be the request's largest.
// As strict as Json_From_File: one value, nothing after it but white space, no NUL byte.
json_object* Json_Object_From_File(const std::string& path) {
    FdGuard file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return nullptr;
    std::unique_ptr<json_tokener, decltype(&json_tokener_free)> tok(json_tokener_new(), &json_tokener_free);
    if (!tok) return nullptr;
    // Trailing characters are allowed so the parse can stop mid-piece; the loop below checks what
    // follows the value itself.
    json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT | JSON_TOKENER_ALLOW_TRAILING_CHARS);
    RAIIful_Json obj;
    std::vector<char> piece(1u << 20);
    for (;;) {
        const ssize_t got = read(file.fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return nullptr;
        if (got == 0) break;
        const size_t n = static_cast<size_t>(got);
        if (memchr(piece.data(), '\0', n) != nullptr) return nullptr;
        size_t rest = 0;
        // Until a value is complete, each piece goes to the same tokener; json_tokener_continue
        // means it needs more input, so the next piece is read.
        if (!obj) {
            obj.reset(json_tokener_parse_ex(tok.get(), piece.data(), static_cast<int>(n)));
            const json_tokener_error error = json_tokener_get_error(tok.get());
            if (!obj && error != json_tokener_continue) return nullptr;
            if (!obj) continue;
            if (error != json_tokener_success) return nullptr;
            // Offset in this piece where the value ended; in later pieces rest stays 0, so the
            // whole piece must be white space.
            rest = json_tokener_get_parse_end(tok.get());
        }
        for (size_t i = rest; i < n; ++i)
            if (piece[i] != ' ' && piece[i] != '\t' && piece[i] != '\n' && piece[i] != '\r') return nullptr;
    }
    // A file that ends mid-value leaves obj empty.
    if (!obj || !json_object_is_type(obj.get(), json_type_object)) return nullptr;
    return obj.release();
}

}  // namespace

void parseNameEmail(const std::string& text, std::string& name, std::string& addr) {
    const size_t lt = text.find('<');
    const size_t gt = lt == std::string::npos ? std::string::npos : text.find('>', lt + 1);
    if (gt != std::string::npos) {
        name = Trim_Blanks(text.substr(0, lt));
        addr = Trim_Blanks(text.substr(lt + 1, gt - lt - 1));
    } else {
        name = Trim_Blanks(text);
        addr = name;
    }
}

std::string Get_First_Header_Value(PT_JSON headers, const char* key) {
    PT_JSON list = nullptr;
    if (headers == nullptr || key == nullptr || Json_Dict_Find_List(headers, key, list) != 0 || list == nullptr)
        return std::string();
    if (Json_List_Size(list) < 1) return std::string();
    const char* s = Json_Get_String(Json_List_Child(list, 0));
    return s != nullptr ? std::string(s) : std::string();
}

int Run_Emlsift_Into(const std::string& eml, const char* option, const std::string& result, int iTimeoutSec,
                     RAIIful_Json& out) {
    // Cleared first, so every failure leaves out empty.
    out.reset();
    if (Prepare_Tool_Output(result) != 0) return -1;
    const std::string line = ShellQuote(Tool_Path("emlsift")) + " -i " + ShellQuote(eml) + " --format json " + option +
                             " >" + ShellQuote(result) + " 2>" + ShellQuote("/dev/null");
    int status = -1;
    // The line goes through "%s" because quoted paths may hold '%'.
    const int rc = iTimeoutSec > 0 ? Execute_Command_Line_Timeout(status, iTimeoutSec, "%s", line.c_str())
                                   : Execute_Tool_Line(status, "%s", line.c_str());
    // A time-out (-110, status -1) also ends here as -1.
    if (rc != 0 || status != 0) return -1;
    out.reset(Json_Object_From_File(result));
    if (!out) return -2;
    return 0;
}

int Run_Emlsift(const std::string& eml, const char* option, RAIIful_Json& out) {
    // Named with this process's pid: a request killed meanwhile leaves it to the next sweep.
    const std::string result = Worker_Listing_Path();
    // The guard removes the result file on every return.
    UnlinkGuard removed = Guard_File(result);
    return Run_Emlsift_Into(eml, option, result, Tool_Timeout_Sec(600), out);
}

}  // namespace qlm
