/*
 * Counts the Gmail messages of a domain's users in a detached background job and reports on it
 * through three web actions. The start action checks the task or the auth id, sets up a GAM
 * configuration, reads the user list and makes a locked pid file. It then replies with a fresh
 * mission id and forks the job. The job counts each user into per-user .out and .err files in the
 * work folder and, for a task, stores a sorted result. The list action reads those files, plus
 * whether the pid file's lock is still held, to give each user a status. The stop action writes
 * the stop file and sends SIGTERM to the process group whose leader's pid the pid file holds.
 */
#include "backup/gmail_count_job.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appgenerallib/keystore.h"
#include "backup/gmail_count.h"
#include "common/atomicfile.h"
#include "common/clock.h"
#include "common/cmdrun.h"
#include "common/filehelpers.h"
#include "common/guards.h"
#include "common/nolinks.h"
#include "common/paths.h"
#include "common/procinfo.h"
#include "common/reqcheck.h"
#include "common/toolcmd.h"
#include "orvenna_task.h"
#include "plat_cgi.h"
#include "plat_file.h"
#include "plat_json.h"
#include "plat_lock.h"
#include "plat_string.h"
#include "web/reply.h"
#include "web/request_params.h"

namespace qlm {

namespace {

// Error text for a start, list or stop request that names neither a task nor an auth id.
constexpr const char* kNoIdentity = "task_id or authenticate_id/admin_email";
constexpr const char* kNoUserList = "user_list not found";

// Layout of a job file in Db_Tmp_Dir: AUTH_MID followed by the suffix.
// Remove_Stale_Count_Job_Files parses names back by this same layout, so the two must change
// together.
std::string Job_File(const std::string& auth, const std::string& mid, const char* suffix) {
    return Db_Tmp_Dir() + "/" + auth + "_" + mid + suffix;
}
std::string Pid_File(const std::string& auth, const std::string& mid) {
    return Job_File(auth, mid, ".gmail_user_count.pid");
}
std::string Stop_File(const std::string& auth, const std::string& mid) {
    return Job_File(auth, mid, ".gmail_user_count.stop");
}
// The task's cached user listing: the start writes it, and the list action prefers it, so both see
// the same users.
std::string Domain_User_Cache(const std::string& task) { return Task_Listing_Cache_Dir(task) + "/domain_user"; }

// The string under key, else under other; nullptr when neither holds a string, which lets "Email"
// and "email" both work.
const char* Text_Of(PT_JSON o, const char* key, const char* other) {
    const char* s = nullptr;
    if (Json_Dict_Find_Str(o, key, s) == 0 && s != nullptr) return s;
    if (other != nullptr && Json_Dict_Find_Str(o, other, s) == 0 && s != nullptr) return s;
    return nullptr;
}

// The e-mails of a "user_list", in list order; entries without one are left out.
std::vector<std::string> Emails_Of(PT_JSON list) {
    std::vector<std::string> out;
    for (int i = 0; i < Json_List_Size(list); ++i)
        if (const char* e = Text_Of(Json_List_Child(list, i), "Email", "email")) out.emplace_back(e);
    return out;
}

// The job's GAM folder and the files in it, spelled out before any signal can come, so the
// SIGTERM handler removes the key copy with async-signal-safe calls alone.
char g_szJobGamKey[PATH_MAX];
char g_szJobGamCfg[PATH_MAX];
char g_szJobGamDir[PATH_MAX];
// The job's own files go with it however it ends, a stop included.
char g_szJobPid[PATH_MAX];
char g_szJobStop[PATH_MAX];

// An empty buffer means that path was not set yet and is skipped. rmdir only succeeds once the two
// files above are gone. _exit runs no destructors or exit handlers.
void On_Job_Sigterm(int) {
    if (g_szJobGamKey[0] != '\0') unlink(g_szJobGamKey);
    if (g_szJobGamCfg[0] != '\0') unlink(g_szJobGamCfg);
    if (g_szJobGamDir[0] != '\0') rmdir(g_szJobGamDir);
    if (g_szJobPid[0] != '\0') unlink(g_szJobPid);
    if (g_szJobStop[0] != '\0') unlink(g_szJobStop);
    _exit(0);
}

// The pid file of a job, made before the start replies and locked for the job's whole life: the
// job and its workers hold the lock (they inherit the descriptor), so a pid file nobody holds
// belongs to a job that is over, however it ended. -errno when it cannot be made.
int Make_Job_Pid_File(const std::string& path) {
    // O_EXCL fails if the file already exists and O_NOFOLLOW refuses a link as the last component.
    // O_CLOEXEC closes the descriptor only on exec; forked children still share it and its lock.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    // If the lock cannot be taken, the new file is removed at once: an unlocked pid file would
    // read as a job that is over.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(fd);
        unlink(path.c_str());
        return -e;
    }
    return fd;
}

// True while a job holds its pid file: one still counts.
bool Job_Running(const std::string& pidPath) {
    // A missing or unopenable pid file reads as no job.
    const int fd = open(pidPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // A shared lock is refused with EWOULDBLOCK only while an exclusive lock is held. If the lock
    // is granted, close releases it again. Any other error counts as not running.
    const bool bHeld = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return bHeld;
}

// If open returns 0, 1 or 2 because a standard stream was closed, that descriptor is kept as the
// stream rather than closed.
void Point_Streams_At_Dev_Null() {
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
}

// The result of a task's job: every readable count, fewest messages first.
void Store_Result(const std::string& task, const std::vector<std::string>& users, const std::string& work) {
    const std::string folder = Backup_Service_Dir("gmail_count");
    // Never through a link put in its place: the result would be written where it points.
    if (Ensure_Folder_No_Links(folder, true) != 0) return;
    const std::string path = folder + "/" + task;
    int fd = -1;
    // Waits at most 15000 for the result file's lock and gives up without writing.
    if (Get_File_Lock(path.c_str(), 15000, fd) != 0) return;
    LockGuard lock(&fd);
    std::vector<std::pair<std::string, int64_t>> counts;
    for (const std::string& u : users) {
        std::string who;
        int64_t n = 0;
        // The e-mail becomes a file name, so only a single path component is read. Users without a
        // readable row are left out, and the stored name is the one from the row.
        if (Is_Single_Path_Component(u) && gmailbk::Read_Count_Row(work + u + ".out", who, n)) counts.emplace_back(who, n);
    }
    // Ascending and stable: counts 5, 2, 5 come out as 2, then the two 5s in list order.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    RAIIful_Json list(Json_List_Init());
    for (const auto& [who, n] : counts) {
        PT_JSON o = Json_Dict_Init();
        Json_Dict_Add_Str(o, "User", who.c_str());
        Json_Dict_Add_Int64(o, "messages", n);
        Json_List_Add_Dict(list.get(), o);
    }
    Write_File_Atomic(path, Json_To_String(list.get()));
}

// The detached job: counts every user, stores a task's result, and ends with _exit.
[[noreturn]] void Run_Job(const std::string& task, const std::string& auth, const std::string& mid,
                          const std::string& parentGamDir, const std::vector<std::string>& users, int pidFd,
                          bool bDebug) {
    // In debug the streams stay, so DBG output remains visible.
    if (!bDebug) Point_Streams_At_Dev_Null();
    // The job becomes leader of a new session and process group. kill(0, ...) below and the stop
    // action's kill(-pid, ...) reach it and its workers through that group, and the stop action
    // checks that pgrp equals pid.
    if (setsid() < 0) _exit(1);
    // The set-up's folder is named after the process that made it, which ends now: the job takes
    // it over under its own name, so no sweep of gone processes' folders removes it under the job.
    const std::string gamDir = Gam_Process_Dir();
    if (rename(parentGamDir.c_str(), gamDir.c_str()) != 0) _exit(1);
    // All five paths are filled in before sigaction, so the handler never sees a half-written
    // buffer.
    snprintf(g_szJobGamDir, sizeof g_szJobGamDir, "%s", gamDir.c_str());
    snprintf(g_szJobGamKey, sizeof g_szJobGamKey, "%s/oauth2service.json", gamDir.c_str());
    snprintf(g_szJobGamCfg, sizeof g_szJobGamCfg, "%s/gam.cfg", gamDir.c_str());
    const std::string pidPath = Pid_File(auth, mid), stopPath = Stop_File(auth, mid);
    snprintf(g_szJobPid, sizeof g_szJobPid, "%s", pidPath.c_str());
    snprintf(g_szJobStop, sizeof g_szJobStop, "%s", stopPath.c_str());
    // sa_flags stays zero, so no SA_RESTART or other flag is set.
    struct sigaction sa {};
    sa.sa_handler = On_Job_Sigterm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);

    // The pid goes into the locked descriptor inherited from the start, and the stop action reads
    // it from there. A failed write is only logged.
    const std::string pidText = std::to_string(getpid()) + "\n";
    if (write(pidFd, pidText.data(), pidText.size()) < 0) DBG(bDebug, "pid file not written");
    DBG(bDebug, "count job of %zu users", users.size());
    const std::string work = gmailbk::Count_Work_Folder(auth, mid);
    // Whenever the workers run this check and find the stop file, SIGTERM goes to the whole group,
    // the job included. Its handler then removes the job's files and exits.
    gmailbk::Run_Count_Workers(users, work, [&stopPath]() {
        if (access(stopPath.c_str(), F_OK) == 0) kill(0, SIGTERM);
    });
    // Only a task's job stores a result; an auth-only job leaves just the .out files for the list
    // action.
    if (!task.empty()) Store_Result(task, users, work);
    // The work folder stays after a normal end, because the list action reads it.
    unlink(pidPath.c_str());
    unlink(stopPath.c_str());
    Remove_Folder_Tree(gamDir.c_str(), 0, nullptr);
    _exit(0);
}

// The auth id of a list or stop request: from the task, else from auth_id. 0, or non-zero after
// the reply.
int Request_Auth(O_APP_CGI_AGENT* agent, GWSTask& task, std::string& auth) {
    // A task_id, when given, takes precedence over auth_id.
    const char* pszTask = agent->Get_Param("task_id");
    if (pszTask != nullptr && pszTask[0] != '\0') {
        if (Load_Valid_Request_Task(agent, task) != 0) return -1;
        auth = task.Get_Auth_ID();
        return 0;
    }
    const char* pszAuth = agent->Get_Param("auth_id");
    if (pszAuth == nullptr || pszAuth[0] == '\0') {
        Reply_Error(kReplyMissingParam, kNoIdentity);
        return -1;
    }
    // The auth id becomes part of file names, so it must have the id form.
    if (!Is_Id_Form(pszAuth)) {
        Reply_Error(kReplyBadParam, "auth_id");
        return -1;
    }
    auth = pszAuth;
    return 0;
}

// The mission id of a list or stop request; nullptr after the reply.
const char* Request_Mission(O_APP_CGI_AGENT* agent) {
    const char* mid = agent->Get_Param("mission_id");
    if (mid == nullptr || mid[0] == '\0') {
        Reply_Error(kReplyMissingParam, "mission_id");
        return nullptr;
    }
    if (!Is_Id_Form(mid)) {
        Reply_Error(kReplyBadParam, "mission_id");
        return nullptr;
    }
    return mid;
}

// The last "Got N Messages" of a GAM progress text ("Got 1 Message" for one); false when there is
// none.
bool Last_Progress(const std::string& text, int64_t& count) {
    bool found = false;
    // Each "Got " is tried in turn and a later match overwrites count, so the last one wins: "Got
    // 10 Messages … Got 25 Messages" gives 25. %8s fits tail, and "Messages" is exactly 8
    // characters.
    for (size_t at = text.find("Got "); at != std::string::npos; at = text.find("Got ", at + 4)) {
        long long n = 0;
        char tail[9] = {0};
        if (sscanf(text.c_str() + at, "Got %lld %8s", &n, tail) == 2 &&
            (strcmp(tail, "Messages") == 0 || strcmp(tail, "Message") == 0)) {
            count = n;
            found = true;
        }
    }
    return found;
}

}  // namespace

void Gmail_Users_Get_Count_Start_Impl(const char* pszTaskID, const char* pszAuthID, const char* pszAdminEmail,
                                      bool bDebug) {
    const std::string mid = smbbackup::Create_New_ID();
    GWSTask task;
    std::string strTask, auth;
    // The guard is made first, so every early return removes the GAM folder.
    DirGuard gam = Guard_Gam_Process_Dir();
    if (pszTaskID != nullptr && pszTaskID[0] != '\0') {
        // The id form is checked before the id is used to load a task file.
        if (!Is_Id_Form(pszTaskID) || task.Load_Task_Data(pszTaskID) != 0) return Reply_Error(kReplyBadParam, "task_id");
        if (task.Validate_Task_Data() != 0) return Reply_Error(kReplyFailed, "task_id");
        strTask = pszTaskID;
        auth = task.Get_Auth_ID();
        if (Initial_GAM_Conf(task.Get_Auth_ID(), task.Get_Admin_Email()) != 0)
            return Reply_Error(kReplyFailed, "task_id");
    } else if (pszAuthID != nullptr && pszAuthID[0] != '\0' && pszAdminEmail != nullptr && pszAdminEmail[0] != '\0') {
        if (!Is_Id_Form(pszAuthID)) return Reply_Error(kReplyBadParam, "auth_id");
        auth = pszAuthID;
        if (TMP_Initial_GAM_Conf(pszAuthID, pszAdminEmail) != 0) return Reply_Error(kReplyFailed, "task_id");
    } else {
        return Reply_Error(kReplyMissingParam, kNoIdentity);
    }

    const std::string work = gmailbk::Count_Work_Folder(auth, mid);
    // A work folder already present is cleared with Remove_Folder_Tree; otherwise it is made with
    // mode 0700.
    if (Is_Folder(work.c_str()) == 1)
        Remove_Folder_Tree(work.c_str(), 1, nullptr);
    else
        smbbackup::Create_Path(work.c_str(), 0700);

    std::string listPath = User_List_Path(auth);
    UnlinkGuard fresh;
    if (!strTask.empty()) {
        listPath = Domain_User_Cache(strTask);
        // Without a cached listing, Scoutix writes a fresh one to a tool result file that the
        // guard removes; that file is then read instead.
        if (access(listPath.c_str(), F_OK) != 0) {
            smbbackup::Create_Path(Task_Listing_Cache_Dir(strTask).c_str(), 0700);
            fresh = Guard_File(Tool_Result_Path(smbbackup::Create_New_ID()));
            if (Run_Scoutix("-info", Gam_Process_Key_Path(), task.Get_Admin_Email(), *fresh) != 0)
                return Reply_Error(kReplyFailed, "get user list fail.");
            listPath = *fresh;
        }
    }
    RAIIful_Json listing(Json_Read_Object_File(listPath));
    if (!listing) return Reply_Error(kReplyFailed, "user list file not found");
    // The listing just read becomes the task's cache, so later starts and the list action use the
    // same users.
    if (!strTask.empty()) Json_Write_File(Domain_User_Cache(strTask), listing.get());
    PT_JSON list = nullptr;
    if (Json_Dict_Find_List(listing.get(), "user_list", list) != 0) return Reply_Error(kReplyFailed, kNoUserList);
    const std::vector<std::string> users = Emails_Of(list);

    // Stale files are swept before the new pid file is made. A still-held pid file of another
    // mission is kept.
    Remove_Stale_Count_Job_Files(auth);
    const std::string pidPath = Pid_File(auth, mid);
    // The pid file exists and is locked before the reply, so a list request sent right after the
    // reply already sees the job running.
    const int pidFd = Make_Job_Pid_File(pidPath);
    if (pidFd < 0) return Reply_Error(kReplyFailed, "task_id");
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.get(), "success", true);
    Json_Dict_Add_Str(reply.get(), "mission_id", mid.c_str());
    Reply_Json(reply.get());
    // Both streams are flushed before fork, so the child does not print buffered text a second
    // time.
    fflush(stdout);
    fflush(stderr);
    const std::string gamDir = *gam;
    const pid_t pid = fork();
    // Run_Job never returns.
    if (pid == 0) Run_Job(strTask, auth, mid, gamDir, users, pidFd, bDebug);
    // The job owns the GAM folder and the pid file's lock now; without a job both go here.
    if (pid > 0)
        Disarm(gam);
    else
        unlink(pidPath.c_str());
    // Closing the parent's copy leaves the lock held only through the child's inherited
    // descriptor. The lock then ends when the job and its workers end.
    close(pidFd);
}

void Remove_Stale_Count_Job_Files(const std::string& auth) {
    // These suffixes must match those used by Pid_File and Stop_File.
    static const std::string kPid = ".gmail_user_count.pid", kStop = ".gmail_user_count.stop";
    const std::string dir = Db_Tmp_Dir(), head = auth + "_";
    std::vector<std::string> names;
    GetFolderList(names, dir.c_str());
    // The name must be strictly longer than the suffix, so a name that is the bare suffix is
    // skipped.
    auto endsWith = [](const std::string& n, const std::string& tail) {
        return n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const std::string& n : names) {
        if (n.compare(0, head.size(), head) != 0) continue;
        std::string pidPath;
        if (endsWith(n, kPid))
            pidPath = dir + "/" + n;
        else if (endsWith(n, kStop))
            pidPath = dir + "/" + n.substr(0, n.size() - kStop.size()) + kPid;
        else
            continue;
        // The mission id lies between dir/AUTH_ and the pid suffix. For dir "/d", head "a1_" and
        // pidPath "/d/a1_m2.gmail_user_count.pid" (29 characters), it starts at offset 6 and has
        // length 29−6−21 = 2, giving "m2".
        const std::string mid = pidPath.substr(dir.size() + 1 + head.size(),
                                               pidPath.size() - (dir.size() + 1 + head.size()) - kPid.size());
        // Names whose middle is not of the id form are skipped, and so are running jobs.
        if (!Is_Id_Form(mid.c_str()) || Job_Running(pidPath)) continue;
        // A job that is over: its stop file first, so a pid file never stays without the other.
        unlink(Stop_File(auth, mid).c_str());
        unlink(pidPath.c_str());
    }
}

int Gmail_Users_Get_Count_Start(O_APP_CGI_AGENT* agent) {
    bool bRefused = false;
    const char* admin = Get_Admin_Email_Param(agent, bRefused);
    // An admin_email that Get_Admin_Email_Param refuses ends the request before anything starts.
    if (bRefused) {
        Reply_Error(kReplyBadParam, "admin_email");
        return 0;
    }
    Gmail_Users_Get_Count_Start_Impl(agent->Get_Param("task_id"), agent->Get_Param("auth_id"), admin, false);
    return 0;
}

int Gmail_Users_Get_Count_List(O_APP_CGI_AGENT* agent) {
    const char* mid = Request_Mission(agent);
    if (mid == nullptr) return 0;
    GWSTask task;
    std::string auth;
    if (Request_Auth(agent, task, auth) != 0) return 0;
    const std::string work = gmailbk::Count_Work_Folder(auth, mid);
    // No work folder for this auth id and mission means no such job.
    if (Is_Folder(work.c_str()) != 1) {
        Reply_Error(kReplyBadParam, "auth_id");
        return 0;
    }
    RAIIful_Json listing;
    // The task's cache comes first, with the auth id's user list as the fallback, the same sources
    // the start used.
    if (task.Get_Task_ID()[0] != '\0') listing.reset(Json_Read_Object_File(Domain_User_Cache(task.Get_Task_ID())));
    if (!listing) listing.reset(Json_Read_Object_File(User_List_Path(auth)));
    PT_JSON list = nullptr;
    if (!listing || Json_Dict_Find_List(listing.get(), "user_list", list) != 0) {
        Reply_Error(kReplyFailed, kNoUserList);
        return 0;
    }
    struct Entry {
        std::string email, id, status;
        int64_t count = 0;
    };
    std::vector<Entry> entries;
    // Once no job holds its pid file, nothing counts any more: a count not finished has failed.
    const bool bCounting = Job_Running(Pid_File(auth, mid));
    for (int i = 0; i < Json_List_Size(list); ++i) {
        PT_JSON u = Json_List_Child(list, i);
        const char* email = Text_Of(u, "Email", "email");
        const char* id = Text_Of(u, "iD", "ID");
        // Entries lacking an e-mail or an id are left out here, although Emails_Of gave the job
        // every entry with an e-mail.
        if (email == nullptr || id == nullptr) continue;
        Entry e{email, id, "pending", 0};
        std::string who, err;
        // A readable .out row always means finished. While the job runs, no or an empty .err means
        // pending, and a .err with progress that has not ended means running, with the progress as
        // a partial count. Anything else is failed: after the job ends, a .err holding "Got 40
        // Messages" without an .out gives failed with count 0.
        if (Is_Single_Path_Component(e.email) && gmailbk::Read_Count_Row(work + e.email + ".out", who, e.count)) {
            e.status = "finished";
        } else if (bCounting && (!Is_Single_Path_Component(e.email) || !Read_Small_File(work + e.email + ".err", err) ||
                                 err.empty())) {
            e.count = 0;
        } else if (bCounting && !gmailbk::Count_Ended_Without_Result(err) && Last_Progress(err, e.count)) {
            e.status = "running";
        } else {
            e.status = "failed";
            e.count = 0;
        }
        entries.push_back(std::move(e));
    }
    // Descending and stable, so equal counts keep the list order. A running user's count is only
    // its latest progress.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.count > b.count; });
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.get(), "success", true);
    Json_Dict_Add_Str(reply.get(), "mission_id", mid);
    PT_JSON out = Json_List_Init();
    for (const Entry& e : entries) {
        PT_JSON o = Json_Dict_Init();
        Json_Dict_Add_Str(o, "Email", e.email.c_str());
        Json_Dict_Add_Str(o, "iD", e.id.c_str());
        Json_Dict_Add_Str(o, "status", e.status.c_str());
        Json_Dict_Add_Int64(o, "count", e.count);
        Json_List_Add_Dict(out, o);
    }
    Json_Dict_Add_List(reply.get(), "user_list", out);
    Reply_Json(reply.get());
    return 0;
}

int Gmail_Users_Get_Count_Stop(O_APP_CGI_AGENT* agent) {
    const char* mid = Request_Mission(agent);
    if (mid == nullptr) return 0;
    GWSTask task;
    std::string auth;
    if (Request_Auth(agent, task, auth) != 0) return 0;
    const std::string pidPath = Pid_File(auth, mid), stopPath = Stop_File(auth, mid);
    // The stop file is written first. Even if the signal below is never sent, the job's own check
    // finds the file and stops the group.
    Write_File_Atomic(stopPath, "stop\n");
    RAIIful_Json reply(Json_Dict_Init());
    auto answer = [&](bool ok, const char* status) {
        Json_Dict_Add_Bool(reply.get(), "success", ok);
        Json_Dict_Add_Str(reply.get(), "mission_id", mid);
        Json_Dict_Add_Str(reply.get(), "status", status);
        Reply_Json(reply.get());
        return 0;
    };
    std::string text;
    // Without a pid file there is no job to signal, and the stop file just written is removed
    // again.
    if (access(pidPath.c_str(), F_OK) != 0) {
        unlink(pidPath.c_str());
        unlink(stopPath.c_str());
        return answer(false, "pid_file_not_found");
    }
    int pid = 0;
    if (!Read_Small_File(pidPath, text) || sscanf(text.c_str(), "%d", &pid) != 1) return answer(false, "pid_file_read_failed");
    if (pid <= 0) return answer(false, "invalid_pid");
    // Only a group that one of this system's processes leads: a stale pid file may name anyone now.
    Proc_Stat st;
    // The group must exist, its leader must be one of this system's workers, and that process must
    // lead its own group, as the job does after setsid.
    if (kill(-pid, 0) != 0 || !Is_Own_Worker(pid) || Read_Proc_Stat(pid, st) != 0 || st.pgrp != pid)
        return answer(false, "process_group_not_found");
    // SIGTERM to the whole group, job and workers alike. The job's handler removes its GAM key
    // copy and its own files.
    const bool ok = kill(-pid, SIGTERM) == 0;
    Json_Dict_Add_Bool(reply.get(), "success", ok);
    Json_Dict_Add_Str(reply.get(), "mission_id", mid);
    Json_Dict_Add_Int(reply.get(), "pid", pid);
    Json_Dict_Add_Str(reply.get(), "status", ok ? "stopping" : "kill_failed");
    // After a one-second pause both files are removed here as well, covering a job whose handler
    // did not remove them.
    Sleep_Seconds(1.0);
    unlink(pidPath.c_str());
    unlink(stopPath.c_str());
    Reply_Json(reply.get());
    return 0;
}

}  // namespace qlm
