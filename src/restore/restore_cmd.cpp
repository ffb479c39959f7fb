/*
 * Builds and runs the GAM command lines that write restored items back: Drive folders, Drive and
 * Shared Drive file uploads, and Gmail message inserts. Each line goes through
 * GWS_Run_Restore_Cmd_With_Retry, which runs it up to five times, reads the tool's error file and
 * classifies each failure. It keeps the last classification for Last_Restore_Failure and sets
 * g_bGwsRestoreConnAbort when the connection was lost. Output and error files are Scratch objects,
 * registered with the worker in a slot and removed when their scope ends. The file also gives the
 * stored-copy paths and the MIME type passed on upload.
 */
#include "restore/restore_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>

#include "common/clock.h"
#include "common/cmdrun.h"
#include "common/dlnames.h"
#include "common/paths.h"
#include "common/shellquote.h"
#include "common/toolcmd.h"
#include "mission/worker.h"
#include "plat_file.h"
#include "plat_string.h"

// Set by the retry loop on a lost connection; cleared by Restore_Gmail and by each Gmail insert
// before it runs.
bool g_bGwsRestoreConnAbort = false;

namespace qlm {
namespace {
// Cleared at the start of each write, so after a success it holds the empty default.
RestoreFailureInfo g_lastFailure;  // of the last restore write given up on
}  // namespace
}  // namespace qlm

namespace qlm {

std::string Drive_Stored_Copy_Path(const std::string& strTaskID, const std::string& strUser,
                                   const std::string& strLocalID) {
    return Backup_Service_Dir("drive") + "/" + strTaskID + "/" + strUser + "/" + strLocalID;
}

std::string Shared_Drive_Stored_Copy_Path(const std::string& strTaskID, const std::string& strUUID,
                                          const std::string& strLocalID) {
    return Backup_Service_Dir("shared_drive") + "/" + strTaskID + "/" + strUUID + "/" + strLocalID;
}

// Only a regular file counts; a missing path or a folder gives false.
bool Stored_Copy_Is_There(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Drive_Stored_Copy(const std::string& strTaskID, const std::string& strUser, const std::string& strLocalID,
                       std::string& path) {
    path = Drive_Stored_Copy_Path(strTaskID, strUser, strLocalID);
    return Stored_Copy_Is_There(path);
}

bool Shared_Drive_Stored_Copy(const std::string& strTaskID, const std::string& strUUID,
                              const std::string& strLocalID, std::string& path) {
    path = Shared_Drive_Stored_Copy_Path(strTaskID, strUUID, strLocalID);
    return Stored_Copy_Is_There(path);
}

// Matching is case-blind: "Image/PNG" becomes "image/png" and is kept, while "text/", "foo/bar" or
// any other Google Apps type gives "", and then no mimetype is passed to the tool.
std::string Upload_Mime_Type(const std::string& strCatalogued) {
    std::string t = strCatalogued;
    for (char& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Editor types with an export entry are uploaded as their ODF type.
    if (const EditorExport* e = Editor_Export(t)) return e->odf;
    if (t.rfind("application/vnd.google-apps.", 0) == 0) return "";
    // GAM's check: a registered top-level type before "/", something after it.
    const size_t slash = t.find('/');
    if (slash == std::string::npos || slash + 1 == t.size()) return "";
    static const char* const kTops[] = {"application", "audio", "font",  "image", "message",
                                        "model",       "multipart", "text", "video"};
    for (const char* top : kTops)
        if (t.compare(0, slash, top) == 0 && slash == strlen(top)) return t;
    return "";
}

}  // namespace qlm

namespace {

using qlm::ShellQuote;

bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// A scratch file of this operation, removed when the scope ends (or by an abort's handler).
struct Scratch {
    // Two slots are used, 0 for output or listing and 1 for errors, and each operation holds at
    // most one file per slot.
    int slot;
    std::string path;
    // Registering the path lets the worker's abort handler remove the file if the process is ended
    // mid-command.
    Scratch(int s, std::string p) : slot(s), path(std::move(p)) { qlm::Worker_Scratch_File(slot, path); }
    ~Scratch() {
        // The slot is cleared before the unlink. Copying is deleted, so each file is unlinked
        // once.
        qlm::Worker_Scratch_File(slot, "");
        unlink(path.c_str());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

std::string New_Err_File() {
    // In the worker's private folder, which the next worker sweeps if this one is killed.
    return qlm::Worker_Err_Path();
}

// "<gam> user ACCOUNT create drivefile drivefilename NAME" and what follows.
std::string Create_Head(const char* pszAccount, const char* pszName) {
    // Every variable part is shell-quoted, because the line runs through a shell with
    // redirections.
    return ShellQuote(qlm::Tool_Path("gam")) + " user " + ShellQuote(pszAccount) +
           " create drivefile drivefilename " + ShellQuote(pszName);
}

// A folder named pszName as pszAccount, in pszParent or (nullptr) at the top of the My Drive.
std::string Create_Folder(const char* pszAccount, const char* pszName, const char* pszParent) {
    // The failure record is cleared first, so an early "" does not carry an earlier command's
    // failure.
    qlm::g_lastFailure = {};
    // A null parent means the top of My Drive, but "" is refused. Create_Drive_Folder turns a null
    // parent into "", so only Create_Drive_Folder_Without_ParentID reaches the top.
    if (Empty(pszAccount) || Empty(pszName) || (pszParent != nullptr && pszParent[0] == '\0')) return "";
    const Scratch idScratch(0, qlm::Worker_Listing_Path());
    const Scratch errScratch(1, New_Err_File());
    const std::string &idFile = idScratch.path, &errFile = errScratch.path;
    std::string line = Create_Head(pszAccount, pszName) + " mimetype gfolder";
    if (pszParent != nullptr) line += " parentid " + ShellQuote(pszParent);
    line += " returnidonly >" + ShellQuote(idFile) + " 2>" + ShellQuote(errFile);
    std::string id;
    // The id is the first line the tool wrote; any failure returns "".
    if (qlm::Prepare_Tool_Output(idFile) == 0 && GWS_Run_Restore_Cmd_With_Retry(line, errFile) == 0) {
        std::ifstream in(idFile, std::ios::binary);
        if (in) std::getline(in, id);
    }
    return id;
}

int Upload(const char* pszAccount, const std::string& source, const char* pszName, const char* pszParent,
           const char* pszMimeType) {
    qlm::g_lastFailure = {};
    // An upload always needs a parent folder.
    if (Empty(pszAccount) || Empty(pszName) || Empty(pszParent)) return -161;
    const Scratch errScratch(1, New_Err_File());
    const std::string& errFile = errScratch.path;
    const std::string mime = qlm::Upload_Mime_Type(pszMimeType != nullptr ? pszMimeType : "");
    const std::string line = Create_Head(pszAccount, pszName) + " localfile " + ShellQuote(source) +
                             (mime.empty() ? "" : " mimetype " + ShellQuote(mime)) + " parentid " +
                             ShellQuote(pszParent) + " returnidonly >/dev/null 2>" + ShellQuote(errFile);
    // Every failure, including a lost connection, becomes -161; Last_Restore_Failure and the abort
    // flag tell which it was.
    return GWS_Run_Restore_Cmd_With_Retry(line, errFile) == 0 ? 0 : -161;
}

}  // namespace

namespace qlm {

namespace {

// GAM's statuses for a refusal: one item failed (50); the service refused for the user (73); an
// HTTP refusal that ends the command (9).
constexpr int kGamItemFailed = 50;
constexpr int kGamServiceNotEnabled = 73;

std::string Read_Err_Text(const std::string& path) {
    // At most 16384 bytes are read; a missing file gives "".
    std::ifstream in(path, std::ios::binary);
    std::string text(16384, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// The last line that says something, without GAM's "ERROR: " and the entity it names.
std::string Reason_Of(const std::string& text) {
    // For example, "ERROR: Message: m1, Failed: quota\n\n" gives "quota". The last non-blank line
    // is taken, its "ERROR: " (7 characters) dropped, then everything up to and including "
    // Failed: " (9 characters).
    std::string line;
    const size_t end = text.find_last_not_of(" \r\n\t");
    if (end != std::string::npos) {
        const size_t nl = text.rfind('\n', end);
        const size_t start = nl == std::string::npos ? 0 : nl + 1;
        line = text.substr(start, end + 1 - start);
    }
    if (line.rfind("ERROR: ", 0) == 0) line.erase(0, 7);
    const size_t failed = line.find(" Failed: ");
    if (failed != std::string::npos) line.erase(0, failed + 9);
    return line;
}

bool Has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

}  // namespace

RestoreFailureInfo Classify_Restore_Failure(int status, const std::string& errText) {
    RestoreFailureInfo out;
    out.reason = Reason_Of(errText);
    // The checks run in order, so connection text wins over any status. Account refusals come
    // next; then status 50 with an item error and no rate-limit text ("ateLimit" matches both
    // capitalisations). Anything else is CanPass and is retried.
    if (Has(errText, "ERROR: Connection error") || Has(errText, "ERROR: Unable to find the server at"))
        out.kind = RestoreFailure::ConnectionLost;
    else if (status == kGamServiceNotEnabled || Has(errText, "Service/App not enabled") ||
             Has(errText, "failedPrecondition") || Has(errText, ", Does not exist") ||
             Has(errText, "storage quota has been exceeded"))
        out.kind = RestoreFailure::AccountRefused;
    else if (status == kGamItemFailed && !Has(errText, "ateLimit") &&
             (Has(errText, " Failed: ") || Has(errText, "ERROR: 400") || Has(errText, "ERROR: 403") ||
              Has(errText, "ERROR: 404")))
        out.kind = RestoreFailure::ItemRefused;  // invalid, not allowed, or gone: the same every try
    else
        out.kind = RestoreFailure::CanPass;
    return out;
}

const RestoreFailureInfo& Last_Restore_Failure() { return g_lastFailure; }

}  // namespace qlm

int GWS_Run_Restore_Cmd_With_Retry(const std::string& strCmd, const std::string& strErrFile, int iTimeoutSec) {
    using qlm::RestoreFailure;
    qlm::g_lastFailure = {};
    for (int r = 0; r < 5; ++r) {
        int status = -1;
        // A command that did not run to an exit status classifies with status -1.
        int ret = Execute_Command_Line_Timeout(status, qlm::Tool_Timeout_Sec(iTimeoutSec), "%s", strCmd.c_str());
        const std::string errText = qlm::Read_Err_Text(strErrFile);
        qlm::RestoreFailureInfo f = qlm::Classify_Restore_Failure(ret >= 0 ? status : -1, errText);
        f.ret = ret;
        f.status = status;
        // A lost connection ends at once with no retry, whatever the exit status was.
        if (f.kind == RestoreFailure::ConnectionLost) {
            g_bGwsRestoreConnAbort = true;
            qlm::g_lastFailure = f;
            return -1;
        }
        // Success leaves the failure record empty, as cleared above.
        if (ret >= 0 && status == 0) return 0;
        qlm::g_lastFailure = f;
        if (f.kind != RestoreFailure::CanPass || r == 4) break;  // a refusal is not tried again
        // Waits 1, 2, 4 and then 8 seconds between the five tries; no wait follows the last one.
        qlm::Sleep_Seconds(static_cast<double>(1 << r));
    }
    return -1;
}

int qlm::Run_Restore_Write(const std::function<std::string(const std::string& errFile)>& line) {
    const Scratch errScratch(1, New_Err_File());
    // The builder gets the error path, so its line can redirect into it; an empty line returns -1
    // without running anything.
    const std::string text = line(errScratch.path);
    g_lastFailure = {};
    return text.empty() ? -1 : GWS_Run_Restore_Cmd_With_Retry(text, errScratch.path);
}

int Upload_Gmail_With_Retry(const char* pszTargetAccount, const std::string& strSourceFile,
                            const std::string& strLabel) {
    // Bad input gives 1, counted as a failed message, not as a lost connection.
    if (Empty(pszTargetAccount) || strSourceFile.empty() || strLabel.empty()) return 1;
    // Cleared so that only a lost connection during this insert turns the failure into -1.
    g_bGwsRestoreConnAbort = false;
    const Scratch errScratch(1, New_Err_File());
    const Scratch outScratch(0, qlm::Worker_Out_Path());
    const std::string line = ShellQuote(qlm::Tool_Path("gam")) + " user " + ShellQuote(pszTargetAccount) +
                             " insert messages emlfile " + ShellQuote(strSourceFile) +
                             " charset latin1 deleted false addlabel " + ShellQuote(strLabel) + " >" +
                             ShellQuote(outScratch.path) + " 2>" + ShellQuote(errScratch.path);
    // If the output file cannot be prepared, the insert is not run and 1 is returned.
    if (qlm::Prepare_Tool_Output(outScratch.path) != 0) return 1;
    if (GWS_Run_Restore_Cmd_With_Retry(line, errScratch.path) == 0) return 0;
    return g_bGwsRestoreConnAbort ? -1 : 1;
}

std::string Create_Drive_Folder(const char* pszUserEmail, const char* pszCreateFolderName,
                                const char* pszDriveParentID) {
    // A null parent becomes "", which Create_Folder refuses.
    return Create_Folder(pszUserEmail, pszCreateFolderName, pszDriveParentID ? pszDriveParentID : "");
}

std::string Create_Shared_Drive_Folder(const char* pszUserEmail, const char* pszCreateFolderName,
                                       const char* pszDriveParentID) {
    return Create_Folder(pszUserEmail, pszCreateFolderName, pszDriveParentID ? pszDriveParentID : "");
}

std::string Create_Drive_Folder_Without_ParentID(const char* pszCreateFolderName, const char* pszUserEmail) {
    return Create_Folder(pszUserEmail, pszCreateFolderName, nullptr);
}

int Upload_Drive_File(const char* pszTaskID, const char* pszUserEmail, const char* pszFileName, const char* pszLocalID,
                      const char* pszDriveParentID, const char* pszTargetEmail, const char* pszMimeType) {
    if (Empty(pszTaskID) || Empty(pszUserEmail) || Empty(pszLocalID)) return -161;
    // The stored copy is always read from the source user's store, even when it goes to another
    // account.
    const char* pszAccount = Empty(pszTargetEmail) ? pszUserEmail : pszTargetEmail;
    return Upload(pszAccount, qlm::Drive_Stored_Copy_Path(pszTaskID, pszUserEmail, pszLocalID), pszFileName,
                  pszDriveParentID, pszMimeType);
}

int Upload_Drive_File_Specify(const char* pszTaskID, const char* pszUserEmail, const char* pszTargetAccount,
                              const char* pszFileName, const char* pszLocalID, const char* pszDriveParentID,
                              const char* pszMimeType) {
    // Only the argument order differs from Upload_Drive_File.
    return Upload_Drive_File(pszTaskID, pszUserEmail, pszFileName, pszLocalID, pszDriveParentID, pszTargetAccount,
                             pszMimeType);
}

int Upload_Shared_Drive_File(const char* pszTaskID, const char* pszOwnerEmail, const char* pszSharedDriveUUID,
                             const char* pszFileName, const char* pszLocalID, const char* pszDriveParentID,
                             const char* pszMimeType) {
    if (Empty(pszTaskID) || Empty(pszSharedDriveUUID) || Empty(pszLocalID)) return -161;
    // The owner is not checked here; Upload returns -161 for an empty one.
    return Upload(pszOwnerEmail, qlm::Shared_Drive_Stored_Copy_Path(pszTaskID, pszSharedDriveUUID, pszLocalID),
                  pszFileName, pszDriveParentID, pszMimeType);
}
