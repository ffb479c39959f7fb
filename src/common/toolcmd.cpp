/*
 * Names the files of the app's tools inside this process's private temporary folder, and runs
 * scoutix with every text quoted for the shell and its output file made beforehand. An empty
 * private folder gives empty paths, which the callers must check.
 */
#include "common/toolcmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/cmdrun.h"
#include "common/filehelpers.h"
#include "common/paths.h"
#include "common/proctmp.h"
#include "common/procinfo.h"
#include "common/reqcheck.h"
#include "common/shellquote.h"
#include "plat_proc.h"
#include "plat_string.h"

namespace qlm {

namespace {

// name in this process's private folder; empty when there is none, so that no tool ever writes
// into the shared folder itself.
std::string In_Process_Tmp(const std::string& name) {
    const std::string dir = Process_Tmp_Dir();
    return dir.empty() ? std::string() : dir + "/" + name;
}

// A fresh id, then the pid, so two names made by one process still differ.
std::string Id_And_Pid() { return smbbackup::Create_New_ID() + "_" + std::to_string(getpid()); }

}  // namespace

std::string Tool_Result_Path(const std::string& strSuffix) { return In_Process_Tmp("tnq_" + strSuffix); }
std::string Worker_Listing_Path() { return In_Process_Tmp("tnq_" + Id_And_Pid()); }
std::string Worker_Out_Path() { return In_Process_Tmp(Id_And_Pid() + "_out"); }
std::string Worker_Err_Path() { return In_Process_Tmp(Id_And_Pid() + "_err"); }

void Remove_Stale_Tool_Files() { Remove_Stale_Process_Tmp_Dirs(); }

int Prepare_Tool_Output(const std::string& path) {
    // The old name is unlinked first so that O_EXCL can succeed; unlinking a link removes only the
    // link, never what it points to.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -errno;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    close(fd);
    return 0;
}

int Run_Scoutix(const char* pszOption, const std::string& strKeyPath, const char* pszAdminEmail,
                const std::string& strOutPath) {
    // A failure to prepare the output and a failed or non-zero run all give the same -161.
    if (Prepare_Tool_Output(strOutPath) != 0) return -161;
    // A null admin email becomes an empty shell word, so scoutix always gets its arguments in the
    // same positions.
    std::string line = ShellQuote(Tool_Path("scoutix")) + " " + pszOption + " " + ShellQuote(strKeyPath) + " " +
                       ShellQuote(pszAdminEmail ? pszAdminEmail : "") + " >" + ShellQuote(strOutPath) + " 2>" +
                       ShellQuote("/dev/null");
    int status = -1;
    if (Execute_Tool_Line(status, "%s", line.c_str()) != 0 || status != 0) return -161;
    return 0;
}

}  // namespace qlm
