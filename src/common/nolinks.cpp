/*
 * Opens a folder below the app's folder one component at a time, each with openat from the
 * descriptor of the one above and with O_NOFOLLOW, so no symbolic link below the app's folder is
 * followed. The descriptor is handed from step to step through one FdGuard, which closes each
 * parent as its child replaces it. Ensure_Folder_No_Links runs the same walk and closes the
 * result.
 */
#include "common/nolinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/guards.h"
#include "common/paths.h"

namespace qlm {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Why openat refused name in dirFd: a link is ELOOP whatever the kernel answered (O_DIRECTORY
// may make it ENOTDIR).
int Refusal(int dirFd, const char* name, int err) {
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return err;
}

}  // namespace

int Open_Folder_No_Links(const std::string& path, bool bMake, std::string* pWhere) {
    const std::string app = App_Dir();
    auto where = [&](size_t end) {
        if (pWhere != nullptr) *pWhere = path.substr(0, end);
    };
    // Only the app's folder itself or a path that continues it with '/' is accepted; "/x/appdir2"
    // is refused for app "/x/appdir".
    if (path.compare(0, app.size(), app) != 0 || (path.size() > app.size() && path[app.size()] != '/')) {
        where(path.size());
        return -EINVAL;
    }
    FdGuard dir(open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        const int err = errno;
        where(app.size());
        return -err;
    }
    size_t pos = app.size();
    // Repeated slashes are skipped, so "app/a//b/" walks a, then b.
    while (pos < path.size()) {
        if (path[pos] == '/') {
            ++pos;
            continue;
        }
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(pos, end - pos);
        if (name == "." || name == "..") {
            where(end);
            return -EINVAL;
        }
        int next = openat(dir.fd, name.c_str(), kDirFlags);
        if (next < 0 && errno == ENOENT && bMake) {
            // EEXIST is let through so that a folder made by someone else in the meantime is
            // opened like any other, and still checked against links.
            if (mkdirat(dir.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
                const int err = errno;
                where(end);
                return -err;
            }
            next = openat(dir.fd, name.c_str(), kDirFlags);
        }
        if (next < 0) {
            const int err = Refusal(dir.fd, name.c_str(), errno);
            where(end);
            return -err;
        }
        dir.Reset(next);
        pos = end;
    }
    // Clearing dir.fd keeps the guard from closing the descriptor handed to the caller; a path
    // equal to the app's folder returns the app's folder itself.
    const int fd = dir.fd;
    dir.fd = -1;
    return fd;
}

int Ensure_Folder_No_Links(const std::string& path, bool bMake, std::string* pWhere) {
    const int fd = Open_Folder_No_Links(path, bMake, pWhere);
    if (fd < 0) return fd;
    close(fd);
    return 0;
}

}  // namespace qlm
