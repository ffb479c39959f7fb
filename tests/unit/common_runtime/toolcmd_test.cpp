// Tool output files are made by us before the shell writes into them.
#include "common/toolcmd.h"
#include "../platform_testdir.h"
#include "common/paths.h"
#include "common/proctmp.h"
#include "plat_string.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

TEST(ToolOutput, FreshPrivateFileNeverThroughAPlantedLink) {
    plattest::TempDir dir;
    const std::string victim = dir / "victim";
    plattest::Write_File(victim, "keep me");
    const std::string out = dir / "tnq_1234";

    // A link planted under the predictable name is replaced, its target left alone.
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    ASSERT_EQ(qlm::Prepare_Tool_Output(out), 0);
    struct stat st;
    ASSERT_EQ(lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(plattest::Read_File(victim), "keep me");

    // An old result of the same name is replaced by an empty file.
    plattest::Write_File(out, "stale listing");
    ASSERT_EQ(qlm::Prepare_Tool_Output(out), 0);
    EXPECT_EQ(plattest::Read_File(out), "");

    EXPECT_LT(qlm::Prepare_Tool_Output(dir / "no/such/folder/x"), 0);
}

std::set<std::string> Names_In(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
}

// Runs body in a child that ends with code; the child's exit status.
template <typename F>
int In_Child(F body) {
    const pid_t child = fork();
    if (child == 0) body();
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every tool file lies in the process's own folder, which the shared folder's other users can
// neither enter nor predict: a name they planted in the shared folder is never written or removed.
TEST(ToolOutput, EveryToolFileLiesInAPrivateFolderOfTheProcessAndItGoesWithIt) {
    plattest::TempDir dir;
    plattest::ScopedEnv root("QLM_ROOT", dir.path());
    const std::string tmp = qlm::Tmp_Dir();
    std::filesystem::create_directories(tmp);
    chmod(tmp.c_str(), 01777);  // as on the NAS
    // What another user put at the names the tools had in the shared folder itself.
    const std::string victim = dir / "victim";
    plattest::Write_File(victim, "keep me");
    const std::string planted = tmp + "/tnq_" + std::to_string(getpid() + 1);
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);

    EXPECT_EQ(In_Child([&] {
                  const std::string mine = qlm::Process_Tmp_Dir();
                  struct stat st;
                  if (mine.empty() || lstat(mine.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                      (st.st_mode & 07777) != 0700 || st.st_uid != geteuid())
                      _exit(2);
                  if (std::filesystem::path(mine).parent_path() != tmp) _exit(3);
                  if (qlm::Process_Tmp_Dir() != mine) _exit(4);  // one per process
                  const std::string result = qlm::Tool_Result_Path(std::to_string(getpid()));
                  for (const std::string& p : {result, qlm::Worker_Listing_Path(), qlm::Worker_Out_Path(),
                                               qlm::Worker_Err_Path()})
                      if (std::filesystem::path(p).parent_path() != mine || qlm::Prepare_Tool_Output(p) != 0) _exit(5);
                  // A forked child gets a folder of its own; its parent's stays.
                  const int sub = In_Child([&] {
                      const std::string own = qlm::Process_Tmp_Dir();
                      _exit(own.empty() || own == mine ? 1 : 0);
                  });
                  if (sub != 0 || access(result.c_str(), F_OK) != 0) _exit(6);
                  exit(0);  // an ordinary end removes the folder with all it holds
              }),
              0);
    EXPECT_EQ(plattest::Read_File(victim), "keep me");
    // Left: the planted link, and the folder of the grandchild, which ended by _exit.
    std::set<std::string> left = Names_In(tmp);
    EXPECT_EQ(left.count("tnq_" + std::to_string(getpid() + 1)), 1u);
    EXPECT_EQ(left.size(), 2u);
}

// A shared folder that others may write without the sticky bit would let them move a private
// folder away and put theirs at its name; a link as the shared folder could lead anywhere.
TEST(ToolOutput, NoPrivateFolderInASharedFolderOthersCouldRearrange) {
    const struct {
        const char* name;
        mode_t mode;
        bool bLink;
        bool bMade;
    } cases[] = {
        {"sticky and open to all, as on the NAS", 01777, false, true},
        {"root's alone", 0700, false, true},
        {"open to all without the sticky bit", 0777, false, false},
        {"writable by the group without the sticky bit", 0775, false, false},
        {"a link to a folder", 01777, true, false},
    };
    for (const auto& c : cases) {
        plattest::TempDir dir;
        plattest::ScopedEnv root("QLM_ROOT", dir.path());
        const std::string tmp = qlm::Tmp_Dir();
        const std::string real = c.bLink ? dir / "elsewhere" : tmp;
        std::filesystem::create_directories(real);
        chmod(real.c_str(), c.mode);
        if (c.bLink) {
            std::filesystem::create_directories(std::filesystem::path(tmp).parent_path());
            ASSERT_EQ(symlink(real.c_str(), tmp.c_str()), 0);
        }
        EXPECT_EQ(In_Child([] {
                      const std::string mine = qlm::Process_Tmp_Dir();
                      _exit(mine.empty() ? 1 : qlm::Prepare_Tool_Output(qlm::Worker_Err_Path()) == 0 ? 0 : 2);
                  }),
                  c.bMade ? 0 : 1)
            << c.name;
        EXPECT_EQ(Names_In(real).size(), c.bMade ? 1u : 0u) << c.name;  // the child ended by _exit
    }
}

TEST(ToolOutput, TheSweepRemovesThePrivateFoldersOfProcessesThatAreGoneAndNothingElse) {
    plattest::TempDir dir;
    plattest::ScopedEnv root("QLM_ROOT", dir.path());
    const std::string tmp = qlm::Tmp_Dir();
    std::filesystem::create_directories(tmp);
    chmod(tmp.c_str(), 01777);

    // A worker ended by SIGTERM leaves through _exit: its folder and files stay.
    std::string gone;
    ASSERT_EQ(In_Child([] {
                  plattest::Write_File(qlm::Worker_Err_Path(), "ERROR: Connection error");
                  _exit(0);
              }),
              0);
    ASSERT_EQ(Names_In(tmp).size(), 1u);
    gone = *Names_In(tmp).begin();
    const std::string dead = gone.substr(std::string("quillmere_").size(), gone.find('_', 10) - 10);

    const std::string mine = qlm::Process_Tmp_Dir();
    plattest::Write_File(qlm::Worker_Listing_Path(), "a listing");
    const std::string id = smbbackup::Create_New_ID(), live = std::to_string(getppid());
    const std::string outside = dir / "outside";
    std::filesystem::create_directories(outside);
    plattest::Write_File(outside + "/keep", "x");
    // Entries at names of the same form that this process did not make are never entered.
    const std::string link = tmp + "/quillmere_" + dead + "_" + smbbackup::Create_New_ID();
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    const std::string file = tmp + "/quillmere_" + dead + "_" + smbbackup::Create_New_ID();
    plattest::Write_File(file, "x");
    const std::string open = tmp + "/quillmere_" + dead + "_" + smbbackup::Create_New_ID();
    std::filesystem::create_directories(open + "/inside");
    chmod(open.c_str(), 0777);  // not private: not one this app made
    const std::string other = tmp + "/quillmere_" + dead + "_" + smbbackup::Create_New_ID();
    std::filesystem::create_directories(other + "/inside");
    chmod(other.c_str(), 0700);
    const bool bChowned = chown(other.c_str(), 65534, 65534) == 0;  // another user's, where we may
    const std::string liveOnes = tmp + "/quillmere_" + live + "_" + id;
    std::filesystem::create_directories(liveOnes);
    chmod(liveOnes.c_str(), 0700);

    qlm::Remove_Stale_Tool_Files();
    std::set<std::string> expected = Names_In(tmp);
    EXPECT_EQ(expected.count(gone), 0u);
    EXPECT_TRUE(std::filesystem::exists(mine + "/"));
    for (const std::string& p : {link, file, open, liveOnes}) EXPECT_EQ(expected.count(std::filesystem::path(p).filename()), 1u) << p;
    EXPECT_EQ(expected.count(std::filesystem::path(other).filename()), bChowned ? 1u : 0u);
    EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
    EXPECT_TRUE(std::filesystem::exists(open + "/inside"));
}

}  // namespace
