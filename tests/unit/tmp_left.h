// What tool runs left behind in the shared temporary folder.
#pragma once

#include <string>
#include <vector>

#include "common/filehelpers.h"
#include "common/paths.h"
#include "common/proctmp.h"

namespace plattest {

// Every entry of the shared temporary folder but this process's private folder, then every entry
// inside that folder ("<folder>/<name>"): empty when the runs left nothing.
inline std::vector<std::string> Tmp_Left() {
    const std::string mine = qlm::Process_Tmp_Dir();
    std::vector<std::string> names, left;
    GetFolderList(names, qlm::Tmp_Dir().c_str());
    for (const std::string& n : names)
        if (qlm::Tmp_Dir() + "/" + n != mine) left.push_back(n);
    names.clear();
    GetFolderList(names, mine.c_str());
    for (const std::string& n : names) left.push_back("<own>/" + n);
    return left;
}

}  // namespace plattest
