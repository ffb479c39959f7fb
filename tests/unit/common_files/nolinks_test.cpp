/*
 * Tests the folder helpers used for the app's store. Each test runs under a temporary QLM_ROOT. A
 * missing path is refused unless creation is asked for, and a symlink or a file anywhere on the
 * path stops the walk with a negative errno that names the offending path.
 */
#include "common/nolinks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "../platform_testdir.h"
#include "common/paths.h"

namespace fs = std::filesystem;

namespace {

class NoLinks : public ::testing::Test {
protected:
    // Points QLM_ROOT at a fresh temporary folder for each test and makes the app folder under it,
    // so the folders the test builds stay in that tree.
    void SetUp() override {
        env_ = std::make_unique<plattest::ScopedEnv>("QLM_ROOT", root_.path());
        fs::create_directories(qlm::App_Dir());
    }
    // elsewhere_ is the target the symlinks point at; it must stay empty for the whole test.
    plattest::TempDir root_, elsewhere_;
    std::unique_ptr<plattest::ScopedEnv> env_;
};

TEST_F(NoLinks, MakesMissingFoldersAndRefusesALinkOrAFileAnywhereOnTheWay) {
    const std::string store = qlm::Backup_Service_Dir("drive") + "/task/alice";
    std::string where;
    // Without permission to create, a missing folder gives -ENOENT.
    ASSERT_EQ(qlm::Ensure_Folder_No_Links(store, false, &where), -ENOENT);
    ASSERT_EQ(qlm::Ensure_Folder_No_Links(store, true), 0);
    EXPECT_TRUE(fs::is_directory(store));
    // Created folders get 0700, the owner's bits only.
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_all);

    // A link in place of the account's folder, of the task's, of the service's: never entered,
    // never made through, and the link is named.
    for (const std::string& linked : {store, fs::path(store).parent_path().string(),
                                      qlm::Backup_Service_Dir("drive")}) {
        SCOPED_TRACE(linked);
        const std::string real = linked + ".real";
        // The real folder is moved aside and a symlink takes its name; both are restored at the
        // end of the round, so the next round starts from the intact tree.
        fs::rename(linked, real);
        fs::create_directory_symlink(elsewhere_.path(), linked);
        where.clear();
        // The walk meets the link before it reaches store/sub, so it stops with -ELOOP and reports
        // the link's own path.
        EXPECT_EQ(qlm::Ensure_Folder_No_Links(store + "/sub", true, &where), -ELOOP);
        EXPECT_EQ(where, linked);
        EXPECT_TRUE(fs::is_empty(elsewhere_.path())) << "nothing made through the link";
        fs::remove(linked);
        fs::rename(real, linked);
    }
    // A file in the way is no folder.
    fs::remove_all(store);
    { std::ofstream(store) << "x"; }
    // A regular file where a folder belongs gives -ENOTDIR and is named.
    EXPECT_EQ(qlm::Ensure_Folder_No_Links(store, true, &where), -ENOTDIR);
    EXPECT_EQ(where, store);
    // Only the app's own tree is walked.
    EXPECT_EQ(qlm::Ensure_Folder_No_Links(elsewhere_.path(), true), -EINVAL);
    // A path that climbs out with .. is refused even though it starts with the app folder.
    EXPECT_EQ(qlm::Ensure_Folder_No_Links(qlm::App_Dir() + "/../x", true), -EINVAL);
    // For an existing folder, Open_Folder_No_Links returns a descriptor, which is closed here.
    const int fd = qlm::Open_Folder_No_Links(qlm::App_Dir(), false);
    ASSERT_GE(fd, 0);
    close(fd);
}

}  // namespace
