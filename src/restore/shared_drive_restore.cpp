// The Shared Drive restore: backed-up shared-drive trees rebuilt below a dated restore folder at
// the top of the receiving shared drive, acting as a domain user who may write there (an owner).
#include <string>
#include <vector>

#include "appgenerallib/keystore.h"
#include "common/atomicfile.h"
#include "common/guards.h"
#include "common/reqcheck.h"
#include "common/toolcmd.h"
#include "dbcontrol/shared_drive_db.h"
#include "mission/mission_record.h"
#include "mission/worker.h"
#include "orvenna_task.h"
#include "plat_lock.h"
#include "dbcontrol/copy_digest.h"
#include "restore/restore_cmd.h"
#include "restore/restore_service.h"
#include "restore/tree_restore.h"

namespace qlm {
namespace {

// State one Restore_Shared_Drive call shares across its drives. pState points at the RestoreState
// on that call's stack, and owners is the ordered list that owner indexes in the saved root values
// refer to.
struct SharedRun {
    RestoreLog log;
    std::string strTaskID, strStamp;
    RestoreState* pState = nullptr;
    std::vector<std::string> owners;
    int nMode = 1;
};

// The owners, in the order of the task's cached domain-user listing; entries without a usable
// "Email" are passed over. A task whose listing was never cached (or whose cache cannot be read)
// gets the listing now, from the same call the listing action makes.
std::vector<std::string> Read_Owners(const std::string& strTaskID, const char* pszAdminEmail) {
    std::vector<std::string> owners;
    // The cached listing for this task, read fresh on every call.
    RAIIful_Json cache(Json_Read_Object_File(Task_Listing_Cache_Dir(strTaskID) + "/domain_user"));
    PT_JSON list = nullptr;
    if (!cache || Json_Dict_Find_List(cache.get(), "user_list", list) != 0) {
        // The guard removes the temporary listing file when the function returns.
        UnlinkGuard out = Guard_File(Worker_Listing_Path());
        // Dropped so a cache that read but had no "user_list" cannot be used below.
        cache.reset();
        if (Prepare_Tool_Output(*out) == 0 && Run_Scoutix("-info", Gam_Process_Key_Path(), pszAdminEmail, *out) == 0)
            cache.reset(Json_Read_Object_File(*out));
        // An empty result makes Restore_Shared_Drive write "No domain user available" and return
        // -161.
        if (!cache || Json_Dict_Find_List(cache.get(), "user_list", list) != 0) return owners;
    }
    for (int i = 0, n = Json_List_Size(list); i < n; ++i) {
        const char* email = nullptr;
        if (Json_Dict_Find_Str(Json_List_Child(list, i), "Email", email) == 0 && Is_Single_Path_Component(email) &&
            std::string(email).find('@') != std::string::npos)
            owners.push_back(email);
    }
    return owners;
}

// The root value "<folder id>|<owner index>"; a value without a bar is owner 0.
void Parse_Root_Value(const std::string& value, std::string& folder, long& owner) {
    size_t bar = value.find('|');
    folder = value.substr(0, bar);
    owner = 0;
    if (bar == std::string::npos) return;
    const std::string digits = value.substr(bar + 1);
    char* end = nullptr;
    // For example, "F1|2" gives folder F1 and owner 2, and "F1" gives owner 0. "F1|", "F1|x" and
    // "F1|-3" give -1, which later makes act() try every owner.
    long n = strtol(digits.c_str(), &end, 10);
    owner = !digits.empty() && *end == '\0' && n >= 0 ? n : -1;
}

// 0 done; 1 passed over (never backed up); else the failure (also a drive for which no owner could
// make its restore folder: a whole-domain restore goes on with the next and ends "error").
int Restore_One_Drive(SharedRun& run, const std::string& uuid, const std::string& receiving, PT_JSON ptjLocalList) {
    const char* task = run.strTaskID.c_str();
    // A drive without a catalog is only warned about and returns 1, which the caller passes over
    // without counting it as failed.
    if (!Restore_Catalog_Exists("shared_drive_db", run.strTaskID, uuid)) {
        Restore_Row(run.log, "FAIL", "warn", uuid,
                    Restore_Format("Skipped Shared Drive restore of a shared drive that has no backup. "
                                   "shared_drive_uuid=%s task_id=%s", uuid.c_str(), task));
        return 1;
    }
    RAIIful_Json rows(Json_List_Init());
    if (int rc = Shared_Drive_Get_DB_Data(rows.get(), uuid.c_str(), task)) {
        Restore_Row(run.log, "FAIL", "info", uuid,
                    Restore_Format("Failed to get Shared Drive backup DB data. shared_drive_uuid=%s task_id=%s ret=%d",
                                   uuid.c_str(), task, rc));
        return -161;
    }
    RestoreTree tree;
    Build_Restore_Tree(rows.get(), tree);
    // The rows are freed once the tree holds what it needs.
    rows.reset();
    TreeRestoreOps ops;
    ops.pState = run.pState;
    // Seeding reads the resume state through ops.pState, so that pointer must be set first.
    Seed_From_Resume(ops, tree);

    const RestoreEntry* root = tree.rootPos >= 0 ? &tree.entries[static_cast<size_t>(tree.rootPos)] : nullptr;
    // The key under which the restore folder id and owner index survive between attempts. It is
    // the root entry's id, or uuid + "/" when the tree has no root entry.
    const std::string rootKey = root ? root->id : uuid + "/";
    std::string newRoot;
    long owner = -1;
    bool bCheckOwner = false;  // an owner taken from an earlier attempt may have lost its access since
    // A resumed attempt reuses the saved folder, so no second dated folder is made. An owner index
    // past the end of a now shorter listing becomes -1.
    if (Restore_State_Has(*run.pState, rootKey)) {
        Parse_Root_Value(Restore_State_Get(*run.pState, rootKey), newRoot, owner);
        bCheckOwner = true;
        if (owner >= static_cast<long>(run.owners.size())) owner = -1;
    }
    const char* stamp = run.strStamp.c_str();
    // Runs only when no folder was saved. Owners are tried in listing order, and each failure gets
    // its own row. For example, if owner 0 fails and owner 1 succeeds, "F9|1" is saved under
    // rootKey. A connection abort ends the drive at once.
    for (size_t x = 0; newRoot.empty() && x < run.owners.size(); ++x) {
        std::string id = Create_Shared_Drive_Folder(run.owners[x].c_str(), stamp, receiving.c_str());
        if (g_bGwsRestoreConnAbort) return -161;
        if (id.empty()) {
            Restore_Row(run.log, "FAIL", "info", run.owners[x],
                        Restore_Format("Failed to create Shared Drive root folder during restore. owner_user=%s "
                                       "folder_name=%s shared_drive_id=%s task_id=%s",
                                       run.owners[x].c_str(), stamp, receiving.c_str(), task));
            continue;
        }
        newRoot = id;
        owner = static_cast<long>(x);
        if (int rc = Restore_State_Put(*run.pState, rootKey, id + "|" + std::to_string(x))) return rc;
        Restore_State_Count(*run.pState);
    }
    // Both modes return -161 with a warn row. In whole-domain mode the caller goes on with the
    // next drive and ends "error".
    if (newRoot.empty()) {
        if (run.nMode == 2) {
            Restore_Row(run.log, "FAIL", "warn", uuid,
                        Restore_Format("All owners failed to create root folder, skip shared drive. "
                                       "shared_drive_uuid=%s", uuid.c_str()));
            return -161;
        }
        Restore_Row(run.log, "FAIL", "warn", uuid,
                    Restore_Format("All owners failed to create root folder. shared_drive_uuid=%s restore_mode=%d",
                                   uuid.c_str(), run.nMode));
        return -161;
    }
    Set_Restore_Root(tree, newRoot);

    // Every command acts as the owner. When the owner of an earlier attempt fails its first
    // command (or is no longer listed), the others are tried for it, as for the restore folder,
    // and the first that succeeds acts from then on.
    auto act = [&](const std::function<bool(const std::string&)>& fn) -> bool {
        // Once the chosen owner succeeds, bCheckOwner is cleared. Later failures of that owner
        // then reach the others only when Google refused the account.
        if (owner >= 0 && fn(run.owners[static_cast<size_t>(owner)])) {
            bCheckOwner = false;
            return true;
        }
        // Google refusing the owner for good (suspended, deleted) lets another owner act, too.
        if ((!bCheckOwner && Last_Restore_Failure().kind != RestoreFailure::AccountRefused) ||
            g_bGwsRestoreConnAbort)
            return false;
        bCheckOwner = false;
        // Every other owner is tried in listing order. The first to succeed is saved with the same
        // folder, so a later attempt starts with it.
        for (size_t x = 0; x < run.owners.size(); ++x) {
            if (static_cast<long>(x) == owner) continue;
            if (fn(run.owners[x])) {
                owner = static_cast<long>(x);
                Restore_State_Put(*run.pState, rootKey, newRoot + "|" + std::to_string(x));
                return true;
            }
            if (g_bGwsRestoreConnAbort) return false;
        }
        return false;
    };
    // Empty while no owner index is known, as after a saved value with a bad index.
    auto ownerName = [&]() { return owner >= 0 ? run.owners[static_cast<size_t>(owner)] : std::string(); };
    // Returns "" when no owner could create the folder.
    ops.createFolder = [&](const std::string& name, const std::string& parent) {
        std::string id;
        act([&](const std::string& o) {
            id = Create_Shared_Drive_Folder(o.c_str(), name.c_str(), parent.c_str());
            return !id.empty();
        });
        return id;
    };
    // Returns 0 on success and -161 when no owner could upload.
    ops.upload = [&](const RestoreEntry& e, const std::string& parent) {
        return act([&](const std::string& o) {
                   return Upload_Shared_Drive_File(task, o.c_str(), uuid.c_str(), e.name.c_str(), e.localid.c_str(),
                                                   parent.c_str(), e.mimeType.c_str()) == 0;
               })
                   ? 0
                   : -161;
    };
    ops.storedCopy = [&](const RestoreEntry& e, std::string& path) {
        return Shared_Drive_Stored_Copy(task, uuid, e.localid, path);
    };
    // An account refusal is reported against the owner. Any other refusal is reported against the
    // item and its drive.
    ops.refusedRow = [&](const RestoreEntry& e, const RestoreFailureInfo& f) {
        if (f.kind == RestoreFailure::AccountRefused)
            Restore_Account_Refused_Row(run.log, "Shared Drive", ownerName(), f.reason);
        else
            Restore_Item_Refused_Row(run.log, "Shared Drive", uuid, ownerName(), e.name, f.reason);
    };
    ops.missingRow = [&](const RestoreEntry& e, const std::string& path) {
        Restore_Row(run.log, "FAIL", "info", uuid,
                    Restore_Format("Failed to restore Shared Drive file: its backed-up copy is missing. "
                                   "shared_drive_uuid=%s file_name=%s local_id=%s stored_copy=%s task_id=%s",
                                   uuid.c_str(), e.name.c_str(), e.localid.c_str(), path.c_str(), task));
    };
    // Returns false when the stored copy passes its check. Otherwise it writes a row with the
    // check's reason and returns true.
    ops.copyRefused = [&](const RestoreEntry& e, const std::string& path) {
        std::string reason;
        if (catalog::Check_Stored_Copy({catalog::Kind::SharedDrive, uuid, task, e.id, e.localid,
                                        path},
                                       reason) == 0)
            return false;
        Restore_Row(run.log, "FAIL", "info", uuid,
                    Restore_Format("Failed to restore Shared Drive file during restore: its stored copy failed its "
                                   "check. shared_drive_uuid=%s file_name=%s local_id=%s task_id=%s",
                                   uuid.c_str(), e.name.c_str(), e.localid.c_str(), task) +
                        " " + reason);
        return true;
    };
    // Unlike the other rows, this one is filed under the acting owner, not the drive uuid. Only
    // selection mode (0) calls a SubFolder failure a subfolder.
    ops.failRow = [&](const RestoreEntry& e, const std::string& parent, RestorePlace place) {
        const std::string o = ownerName();
        const char *on = o.c_str(), *n = e.name.c_str(), *p = parent.c_str(), *l = e.localid.c_str(),
                   *u = uuid.c_str();
        std::string text;
        switch (place) {
        case RestorePlace::TopFolder:
            text = Restore_Format("Failed to create Shared Drive folder during restore. owner_user=%s folder_name=%s "
                                  "parent_drive_id=%s task_id=%s", on, n, p, task);
            break;
        case RestorePlace::SubFolder:
            text = Restore_Format(run.nMode == 0 ? "Failed to create Shared Drive subfolder during restore. "
                                                   "owner_user=%s folder_name=%s parent_drive_id=%s task_id=%s"
                                                 : "Failed to create Shared Drive folder during restore. "
                                                   "owner_user=%s folder_name=%s parent_drive_id=%s task_id=%s",
                                  on, n, p, task);
            break;
        case RestorePlace::File:
            text = Restore_Format("Failed to upload Shared Drive file during restore. owner_user=%s "
                                  "shared_drive_uuid=%s file_name=%s local_id=%s parent_drive_id=%s task_id=%s",
                                  on, u, n, l, p, task);
            break;
        case RestorePlace::RootFile:
            text = Restore_Format("Failed to upload Shared Drive root file during restore. owner_user=%s "
                                  "shared_drive_uuid=%s file_name=%s local_id=%s root_drive_id=%s task_id=%s",
                                  on, u, n, l, p, task);
            break;
        }
        Restore_Row(run.log, "FAIL", "info", o, text);
    };
    ops.skipRow = [&](const RestoreEntry& e) {
        Restore_Row(run.log, "FAIL", "warn", uuid,
                    Restore_Format("Skipped Shared Drive item without backed-up content during restore. "
                                   "shared_drive_uuid=%s file_name=%s mime_type=%s task_id=%s",
                                   uuid.c_str(), e.name.c_str(), e.mimeType.c_str(), task));
    };
    ops.orphanRow = [&](const RestoreEntry& e) {
        Restore_Row(run.log, "FAIL", "warn", uuid,
                    Restore_Format("Restored Shared Drive item whose folder was not backed up into the restore "
                                   "folder. shared_drive_uuid=%s file_name=%s parent_drive_id=%s task_id=%s",
                                   uuid.c_str(), e.name.c_str(), e.parent.c_str(), task));
    };
    return Restore_Tree_In_Mode(ops, tree, newRoot, run.nMode, ptjLocalList);
}

}  // namespace
}  // namespace qlm

// Used as the Shared Drive entry of kRestoreServices. A source uuid is restored into the target
// drive, or into its own drive, and whole-domain mode restores every mapped drive into itself.
// Returns 0, 1-free codes of failure, or kRcConnectionLost for the retry wrapper.
int Restore_Shared_Drive(GWSTask* pTask, const char* pszSharedDriveUUID, const char* pszTargetSharedDriveID,
                         PT_JSON ptjLocalList, std::string strMissionPath, int nRestoreMode, sqlite3* sqlDatabase) {
    using namespace qlm;
    // Cleared so an abort from an earlier attempt does not stop this one.
    g_bGwsRestoreConnAbort = false;
    if (pTask == nullptr) return -161;
    SharedRun run;
    run.strTaskID = pTask->Get_Task_ID();
    run.log = RestoreLog{sqlDatabase, run.strTaskID, pTask->Get_Admin_Email()};
    run.nMode = nRestoreMode;
    const std::string uuid = pszSharedDriveUUID ? pszSharedDriveUUID : "";
    const bool bTarget = pszTargetSharedDriveID != nullptr && pszTargetSharedDriveID[0] != '\0';

    int fd = -1;
    // When the per-task lock cannot be had, a busy row is written and -1 is returned without
    // touching the resume state.
    if (Get_File_Lock(Shared_Drive_Task_Lock_Path(run.strTaskID).c_str(), 0, fd) != 0) {
        Restore_Store_Busy_Row(run.log, "Shared Drive", uuid);
        return -1;
    }
    // Releases the lock on every return below.
    LockGuard lock(&fd);
    RestoreState state;
    // The resume state lives in the mission record and counts progress under the Shared Drive
    // counter key. A failure to open it is returned as is.
    if (int rc = Restore_State_Begin(state, strMissionPath, kKeySharedDriveCurrent)) return rc;
    run.pState = &state;
    const std::string args =
        Restore_Format("source_shared_drive_uuid=%s target_shared_drive_id=%s task_id=%s restore_mode=%d", uuid.c_str(),
                       bTarget ? pszTargetSharedDriveID : uuid.c_str(), run.strTaskID.c_str(), nRestoreMode);
    Restore_Row(run.log, "SUCCESS", "info", uuid, "Start Shared Drive restore process. " + args);
    run.owners = Read_Owners(run.strTaskID, pTask->Get_Admin_Email());
    if (run.owners.empty()) {
        Restore_Row(run.log, "FAIL", "warn", uuid,
                    Restore_Format("No domain user available for Shared Drive restore. shared_drive_uuid=%s "
                                   "task_id=%s restore_mode=%d",
                                   uuid.c_str(), run.strTaskID.c_str(), nRestoreMode));
        return -161;
    }
    // Read from the mission record under its own key and used as the restore folder's name on
    // every drive.
    run.strStamp = Restore_Stamp(strMissionPath, kKeyRestoreStampSharedDrive);

    RAIIful_Json mapping(Json_List_Init());
    if (Shared_Drive_Get_Mapping_UUID_DB_Data(mapping.get(), run.strTaskID.c_str()) != 0)
        mapping.reset(Json_List_Init());  // a mapping that cannot be read restores nothing
    int rc = 0;
    bool bFailed = false;
    // The loop stops at the first rc that is kept: a connection loss, or any failure while the
    // abort flag is set.
    for (int i = 0, n = Json_List_Size(mapping.get()); rc == 0 && i < n; ++i) {
        PT_JSON row = Json_List_Child(mapping.get(), i);
        const char *rowUUID = nullptr, *googleID = nullptr;
        if (Json_Dict_Find_Str(row, "shared_drive_uuid", rowUUID) != 0 ||
            Json_Dict_Find_Str(row, "shared_drive_id", googleID) != 0)
            continue;
        if (nRestoreMode != 2 && uuid != rowUUID) continue;
        // A target is used only in single-drive modes. In whole-domain mode each drive goes back
        // into its own Google id.
        const std::string receiving = nRestoreMode != 2 && bTarget ? pszTargetSharedDriveID : googleID;
        int one = Restore_One_Drive(run, rowUUID, receiving, ptjLocalList);
        if (one == 1) continue;
        if (one != 0 && one != kRcConnectionLost && !g_bGwsRestoreConnAbort) {
            bFailed = true;  // this drive's failures have their rows; the others go on
            continue;
        }
        rc = one;
    }
    // For example, if the second of three drives fails with -161 and the others succeed, all three
    // are tried and -161 is returned.
    if (rc == 0 && bFailed) rc = -161;
    if (rc != 0 && g_bGwsRestoreConnAbort) rc = kRcConnectionLost;  // the wrapper tries again later
    // Flushed on failure too, so the next attempt resumes from what this one finished.
    Restore_State_Flush(state);
    if (rc != 0) return rc;
    Restore_Row(run.log, "SUCCESS", "info", uuid, "Finished Shared Drive restore process. " + args);
    return 0;
}
