#include "common/proctmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/guards.h"
#include "common/paths.h"
#include "common/procinfo.h"
#include "common/reqcheck.h"
#include "plat_file.h"
#include "plat_string.h"

namespace qlm {

namespace {

constexpr char kPrefix[] = "quillmere_";
constexpr int kTries = 16;

// The folder made by the process g_owner; empty when it has made none. Threads of a process (a
// pool that analyses mails) share it: g_mutex guards the three.
std::mutex g_mutex;
std::string g_dir;
pid_t g_owner = 0;
bool g_atexit = false;
// The same for a signal handler, which may neither lock nor allocate.
char g_szDir[PATH_MAX];
volatile sig_atomic_t g_nDirOwner = 0;

// Removes everything in the folder dirFd, with async-signal-safe calls alone: folders down to a
// few levels (the app's own go no deeper), never following a link. Closes dirFd.
void Empty_Folder_Fd(int dirFd, int depth) {
    alignas(8) char buf[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dirFd, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
            at += d->d_reclen;
            const char* name = d->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            if (unlinkat(dirFd, name, 0) == 0 || errno != EISDIR || depth <= 0) continue;
            const int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            Empty_Folder_Fd(sub, depth - 1);
            unlinkat(dirFd, name, AT_REMOVEDIR);
        }
    }
    close(dirFd);
}

void Remove_At_Exit() { Remove_Process_Tmp_Dir(); }

// The pid of "quillmere_<pid>_<id>"; 0 for any other name.
pid_t Owner_Of(const std::string& name) {
    const size_t head = sizeof kPrefix - 1;
    if (name.compare(0, head, kPrefix) != 0) return 0;
    const size_t us = name.find('_', head);
    if (us == std::string::npos || us == head || us - head > 9) return 0;
    const std::string digits = name.substr(head, us - head);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    if (!Is_Id_Form(name.c_str() + us + 1)) return 0;
    return static_cast<pid_t>(std::stol(digits));
}

// True when path is a real folder (no link) of this user that no one else may enter.
bool Is_Own_Private_Folder(const std::string& path) {
    FdGuard fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    return fd.fd >= 0 && fstat(fd.fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::string Process_Tmp_Dir() {
    const std::lock_guard<std::mutex> hold(g_mutex);
    if (g_owner == getpid() && !g_dir.empty()) return g_dir;
    g_dir.clear();  // a forked child never uses its parent's
    g_owner = getpid();
    const std::string tmp = Tmp_Dir();
    if (access(tmp.c_str(), F_OK) != 0) smbbackup::Create_Path(tmp.c_str(), 0700);
    // Others may write the shared folder only with the sticky bit set, which keeps them from
    // moving our folder away and putting something of theirs at its name.
    struct stat shared;
    if (lstat(tmp.c_str(), &shared) != 0 || !S_ISDIR(shared.st_mode) ||
        ((shared.st_mode & 022) != 0 && (shared.st_mode & S_ISVTX) == 0))
        return "";
    for (int i = 0; i < kTries; ++i) {
        const std::string dir =
            tmp + "/" + kPrefix + std::to_string(getpid()) + "_" + smbbackup::Create_New_ID();
        // mkdir makes the name or fails on anything there, a link included: a taken name is passed over.
        if (mkdir(dir.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return "";
        }
        FdGuard fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        // Set again past the umask; a folder that is not the one just made is never used.
        if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || st.st_uid != geteuid() || fchmod(fd.fd, 0700) != 0) continue;
        g_dir = dir;
        g_nDirOwner = 0;
        if (dir.size() < sizeof g_szDir) {
            memcpy(g_szDir, dir.c_str(), dir.size() + 1);
            g_nDirOwner = getpid();
        }
        if (!g_atexit) g_atexit = atexit(Remove_At_Exit) == 0;
        return g_dir;
    }
    return "";
}

void Remove_Process_Tmp_Dir() {
    const std::lock_guard<std::mutex> hold(g_mutex);
    if (g_owner != getpid() || g_dir.empty()) return;
    g_nDirOwner = 0;
    if (Is_Own_Private_Folder(g_dir)) Remove_Folder_Tree(g_dir.c_str(), 0, nullptr);
    g_dir.clear();
}

void Remove_Process_Tmp_Dir_In_Handler() {
    if (g_nDirOwner != getpid()) return;
    const int fd = open(g_szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    Empty_Folder_Fd(fd, 4);
    rmdir(g_szDir);
}

void Remove_Stale_Process_Tmp_Dirs() {
    Remove_Files_Of_Gone_Processes(Tmp_Dir(), Owner_Of, [](const std::string& path) {
        if (Is_Own_Private_Folder(path)) Remove_Folder_Tree(path.c_str(), 0, nullptr);
    });
}

}  // namespace qlm
