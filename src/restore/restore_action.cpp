/*
 * Handles a restore request from the web interface. It checks the task, the parameters and the
 * service permissions, resolves the source, fills a RestoreRequest, then forks a worker that runs
 * the restore while the parent replies at once with the new mission id. The checks run in a fixed
 * order: task id, task file, source parameter, service switches, parameter forms, source kind
 * against service, service availability, service key, permissions, shared-drive mapping, item list
 * and target shared drive. Each failed check writes an error reply and returns 0. Rows go to the
 * action log through Row, using the Action bundle.
 */
#include "restore/restore_action.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appgenerallib/keystore.h"
#include "common/dlnames.h"
#include "common/guards.h"
#include "common/paths.h"
#include "common/proctmp.h"
#include "common/reqcheck.h"
#include "common/toolcmd.h"
#include "dbcontrol/shared_drive_db.h"
#include "log/log_db.h"
#include "mission/worker.h"
#include "orvenna_task.h"
#include "plat_cgi.h"
#include "plat_file.h"
#include "plat_json.h"
#include "plat_string.h"
#include "restore/restore_worker.h"
#include "web/action_log.h"
#include "web/reply.h"

namespace qlm {

namespace {

// Everything Row needs to write an action-log row for this request.
struct Action {
    O_APP_CGI_AGENT* agent;
    sqlite3* db;
    GWSTask* pTask;
    const char* pszTaskID;
};

void Row(const Action& a, const char* pszStatus, const std::string& text, const char* pszDomain = nullptr) {
    // The domain column defaults to the task's admin email, or "" when there is no task or email.
    const char* admin = a.pTask ? a.pTask->Get_Admin_Email() : "";
    Sql_Log_Insert_Data(a.db, "Orvenna", a.pszTaskID, pszDomain ? pszDomain : (admin ? admin : ""),
                        a.agent->m_szUser, pszStatus, "restore", "info", text.c_str());
}

// The forms of the request's texts, checked before any file, lock or command is touched: the
// name of the first bad parameter, or nullptr. The selection holds catalog indexes (Drive, Shared
// Drive) or local ids (the other services).
const char* Bad_Param(O_APP_CGI_AGENT* agent, const char* pszUser, const char* pszSharedDrive) {
    if (pszUser != nullptr && !Is_Account_Form(pszUser)) return "domain_user_email";
    // The shared drive id is checked only when no user is given, matching how Restore reads it.
    if (pszUser == nullptr && pszSharedDrive != nullptr && !Is_Id_Form(pszSharedDrive)) return "shared_drive_id";
    const char* target = agent->Get_Param("target_account");
    if (target != nullptr && target[0] != '\0' && !Is_Account_Form(target)) return "target_account";
    const char* targetSD = agent->Get_Param("target_shared_drive_id");
    if (targetSD != nullptr && targetSD[0] != '\0' && !Is_Google_Id_Form(targetSD)) return "target_shared_drive_id";
    const char* list = agent->Get_Param("localid_list");
    // A missing list, or "ALL" or "ALL_DOMAIN", needs no item check.
    if (list == nullptr || strcmp(list, "ALL") == 0 || strcmp(list, "ALL_DOMAIN") == 0) return nullptr;
    // The comma-separated list is turned into a JSON array; anything that does not parse to an
    // array is rejected.
    RAIIful_Json items(Json_From_String(smbbackup::Parse_Separated_Data_To_Json_String(list, ",", 0).c_str()));
    if (!items || !json_object_is_type(items.get(), json_type_array)) return "localid_list";
    for (int i = 0, n = Json_List_Size(items.get()); i < n; ++i) {
        const char* item = Json_Get_String(Json_List_Child(items.get(), i));
        // Each item must have the form of a catalog index or of an id; a non-string item fails.
        if (item == nullptr || !(Is_Index_Form(item) || Is_Id_Form(item))) return "localid_list";
    }
    return nullptr;
}

// The texts of a list, each once: the worker counts and restores an item listed many times once.
PT_JSON Distinct_Json_Texts(PT_JSON list) {
    std::vector<std::string> items;
    for (int i = 0, n = Json_List_Size(list); i < n; ++i)
        if (const char* item = Json_Get_String(Json_List_Child(list, i))) items.emplace_back(item);
    PT_JSON out = Json_List_Init();
    for (const std::string& item : Distinct_Items(items)) Json_List_Add_Str(out, item.c_str());
    return out;
}

// The receiving shared drive must be one of the domain's: 0, or the reply's code.
int Check_Target_Shared_Drive(const GWSTask& task, const std::string& strFind) {
    DirGuard gam = Guard_Gam_Process_Dir();
    // GAM is set up with the task's auth and admin inside a guarded process folder before the
    // drive listing is taken.
    if (Initial_GAM_Conf(task.Get_Auth_ID(), task.Get_Admin_Email()) != 0) return kReplyFailed;
    // The listing file is removed by the guard when this function returns.
    UnlinkGuard out = Guard_File(Tool_Result_Path(smbbackup::Create_New_ID()));
    // A tool failure gives kReplyFailed; an unreadable listing, or one without the id, gives
    // kReplyNoSharedDrive.
    if (Run_Scoutix("-shared", Gam_Process_Key_Path(), task.Get_Admin_Email(), *out) != 0) return kReplyFailed;
    RAIIful_Json listing(Json_From_File(out->c_str()));
    PT_JSON drives = nullptr;
    if (listing && Json_Dict_Find_List(listing.get(), "shared_drive_list", drives) == 0)
        for (int i = 0, n = Json_List_Size(drives); i < n; ++i) {
            const char* id = nullptr;
            if (Json_Dict_Find_Str(Json_List_Child(drives, i), "id", id) == 0 && strFind == id) return 0;
        }
    return kReplyNoSharedDrive;
}

}  // namespace

int Restore(O_APP_CGI_AGENT* agent) {
    Log_Db db;
    // If the action log cannot be opened, Restore returns 0 without writing a reply.
    if (Open_Action_Log(db) != 0) return 0;
    RestoreRequest req;
    // A fresh mission id is made for each request and handed back in the reply so the caller can
    // follow the worker.
    req.strMissionID = smbbackup::Create_New_ID();
    req.strLoginUser = agent->m_szUser;
    const char* pszTaskID = agent->Get_Param("task_id");
    if (pszTaskID == nullptr) {
        Reply_Error(kReplyMissingParam, "task_id");
        return 0;
    }
    GWSTask task;
    Action a{agent, db.get(), &task, pszTaskID};
    const std::string corrupt = "Error occurred while restoring all accounts in domain ";
    // Only a text of the id form names a task file.
    if (!Is_Id_Form(pszTaskID) || task.Load_Task_Data(pszTaskID) != 0) {
        Row(a, "FAIL", corrupt + task.Get_Admin_Email() + ": Configuration file corruption.");
        Reply_Error(kReplyBadParam, "task_id");
        return 0;
    }
    if (task.Validate_Task_Data() != 0) {
        Row(a, "FAIL", corrupt + task.Get_Admin_Email() + ": Configuration file corruption.");
        Reply_Error(kReplyFailed, "task_id");
        return 0;
    }
    const char* pszUser = agent->Get_Param("domain_user_email");
    const char* pszSharedDrive = pszUser == nullptr ? agent->Get_Param("shared_drive_id") : nullptr;
    if (pszUser == nullptr && pszSharedDrive == nullptr) {
        Reply_Error(kReplyMissingParam, "domain_user_email");
        return 0;
    }
    int sw[kRestoreServiceCount];
    bool bAnySwitch = false;
    // Each switch starts at -1, so -1 means not given. Any switch given, even false, counts, and
    // nService takes the first switch set to 1.
    for (int i = 0; i < kRestoreServiceCount; ++i) {
        sw[i] = -1;
        agent->Get_Boolean_Param(kRestoreServices[i].pszSwitch, sw[i]);
        bAnySwitch = bAnySwitch || sw[i] != -1;
        if (sw[i] == 1 && req.nService < 0) req.nService = i;
    }
    if (!bAnySwitch) {
        Reply_Error(kReplyMissingParam, "drive_enable");
        return 0;
    }
    if (const char* bad = Bad_Param(agent, pszUser, pszSharedDrive)) {
        Reply_Error(kReplyBadParam, bad);
        return 0;
    }
    // A service is restored from a source of its kind only.
    const bool bSharedDrive = req.nService == 1;
    if (req.nService >= 0 && bSharedDrive && pszSharedDrive == nullptr) {
        Reply_Error(kReplyMissingParam, "shared_drive_id");
        return 0;
    }
    if (req.nService >= 0 && !bSharedDrive && pszUser == nullptr) {
        Reply_Error(kReplyMissingParam, "domain_user_email");
        return 0;
    }
    // A service whose table entry has no function is refused before any key or permission work.
    if (req.nService >= 0 && kRestoreServices[req.nService].fn == nullptr) {
        const std::string text = std::string(kRestoreServices[req.nService].pszName) + " restore is not available.";
        Reply_Error(kReplyFailed, text.c_str());
        return 0;
    }

    std::string strKeyPath;
    if (Get_Encrypt_Service_Account_Key(strKeyPath, task.Get_Auth_ID()) != 0) {
        Reply_Error(kReplyFailed, "Failed to get encrypted service account key.");
        return 0;
    }
    // The switches are passed in Service_Switches' field order, which takes table indexes 2 and 3
    // in swapped order.
    Service_Switches switches{sw[0], sw[1], sw[3], sw[2], sw[4]};
    int failed = Run_Permission_Checks(task, switches, strKeyPath, "Restore",
                                       [&](const std::string& row) { Row(a, "FAIL", row); });
    // A non-negative result indexes the failed check's text in kPermissionFail.
    if (failed >= 0) {
        Reply_Error(kReplyPermissionCheckFailed, kPermissionFail[failed]);
        return 0;
    }
    const std::string name = req.nService >= 0 ? kRestoreServices[req.nService].pszName : "";
    const std::string started = "Started restoring " + name + " data for ";
    // This mode is used only for the start row's text; req.nMode is read from the same parameter
    // later.
    const int nAskedMode = Restore_Mode_Of(agent->Get_Param("localid_list"));
    std::string strMapSharedDriveID;
    if (pszUser == nullptr) {
        RAIIful_Json mapping(Json_List_Init());
        Shared_Drive_Get_Mapping_UUID_DB_Data(mapping.get(), task.Get_Task_ID());
        bool bFound = false;
        // The loop stops at the first mapping row whose uuid matches; its drive id becomes the
        // default target below.
        for (int i = 0, n = Json_List_Size(mapping.get()); i < n && !bFound; ++i) {
            PT_JSON row = Json_List_Child(mapping.get(), i);
            const char *uuid = nullptr, *id = "", *sdName = "";
            // Rows without a uuid are skipped. A missing id or name keeps its "" default.
            if (Json_Dict_Find_Str(row, "shared_drive_uuid", uuid) != 0 || strcmp(uuid, pszSharedDrive) != 0) continue;
            Json_Dict_Find_Str(row, "shared_drive_id", id);
            Json_Dict_Find_Str(row, "shared_drive_name", sdName);
            strMapSharedDriveID = id;
            req.strSharedDriveName = sdName;
            bFound = true;
        }
        // A uuid with no mapping row is refused as a bad shared_drive_id.
        if (!bFound) {
            Reply_Error(kReplyBadParam, "shared_drive_id");
            return 0;
        }
        Row(a, "SUCCESS",
            started + Restore_Scope_Text(nAskedMode, req.strSharedDriveName.c_str(), task.Get_Admin_Email(), true) +
                ".",
            req.strSharedDriveName.c_str());
        req.strSource = pszSharedDrive;
        req.bSharedDriveSource = true;
    } else {
        Row(a, "SUCCESS", started + Restore_Scope_Text(nAskedMode, pszUser, task.Get_Admin_Email()) + ".", pszUser);
        req.strSource = pszUser;
    }

    const char* pszTargetAccount = agent->Get_Param("target_account");
    const char* pszTargetSD = agent->Get_Param("target_shared_drive_id");
    const char* pszList = agent->Get_Param("localid_list");
    if (pszList == nullptr) {
        Reply_Error(kReplyMissingParam, "localid_list");
        return 0;
    }
    RAIIful_Json localList;
    req.nMode = Restore_Mode_Of(pszList);
    // Only mode 0 carries a list. A list that does not parse leaves localList null, and the worker
    // gets no list.
    if (req.nMode == 0) {
        localList.reset(Json_From_String(smbbackup::Parse_Separated_Data_To_Json_String(pszList, ",", 0).c_str()));
        if (localList) localList.reset(Distinct_Json_Texts(localList.get()));
    }
    // localList is owned by this frame; the forked worker uses its own copy of it.
    req.ptjLocalList = localList.get();
    const char* pszTarget = bSharedDrive ? pszTargetSD : pszTargetAccount;
    // A target given as "" still counts as given here; Restore_Gmail treats an empty target as
    // none.
    req.bTargetGiven = pszTarget != nullptr;
    req.strTarget = pszTarget ? pszTarget : "";

    if (bSharedDrive) {
        // With no target given, the mapped source drive is the one checked.
        if (int code = Check_Target_Shared_Drive(task, pszTargetSD ? std::string(pszTargetSD) : strMapSharedDriveID)) {
            Reply_Error(code, "task_id");
            return 0;
        }
    }

    req.pTask = &task;
    req.strTaskID = pszTaskID;
    // The mission folder is created with owner-only access before the worker writes into it.
    smbbackup::Create_Path(Mission_Dir().c_str(), 0700);
    Ensure_Reply_Header();
    fflush(stdout);  // nothing buffered may be printed twice
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        Reply_Error(kReplyFailed, "Failed to start restore process.");
        return 0;
    }
    if (pid == 0) {
        // Only the child runs the restore. It ends with _exit and never returns into the request
        // code.
        Become_Worker(true);
        // SQLite handles do not cross fork: the worker logs through its own.
        sqlite3* childDb = nullptr;
        // If the worker's own database cannot be opened, it runs with a null handle.
        if (Sql_Open_Datebase(&childDb) != 0 || Sql_Log_Create_Table(childDb) != 0) childDb = nullptr;
        Run_Restore_Worker(req, childDb);
        Remove_Process_Tmp_Dir();  // _exit runs no exit handler
        _exit(0);
    }
    // The parent replies success as soon as the fork succeeds, before the restore has done
    // anything.
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.get(), "success", true);
    Json_Dict_Add_Str(reply.get(), "mission_id", req.strMissionID.c_str());
    Reply_Json(reply.get());
    fflush(stdout);
    return 0;
}

}  // namespace qlm
