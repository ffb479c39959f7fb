// Folders of the app's own tree reached without following a symbolic link. Someone tidying the
// NAS by hand may put a link where a store or catalog folder was; writing through it would put
// backup files (or remove files) in a folder that is not the app's. Every component below the
// app's folder is opened with O_NOFOLLOW, one at a time, from the app's folder down.
#pragma once

#include <string>

namespace qlm {

// Opens the folder path, which lies below the app's folder, walking each component below it with
// openat(O_DIRECTORY | O_NOFOLLOW); with bMake, a missing component is made (mode 0700).
// The folder's descriptor (close-on-exec, the caller's to close); otherwise a negative errno:
// -ELOOP when a component is a symbolic link, -ENOTDIR when something else than a folder has a
// component's name, -EINVAL for a path outside the app's folder, or the error of mkdirat/openat
// (-EROFS, -ENOSPC, -EACCES...). pWhere, when given, gets the path of the component that failed.
int Open_Folder_No_Links(const std::string& path, bool bMake, std::string* pWhere = nullptr);

// Open_Folder_No_Links for callers that only need the folder made or found: 0 or the negative errno.
int Ensure_Folder_No_Links(const std::string& path, bool bMake, std::string* pWhere = nullptr);

}  // namespace qlm
