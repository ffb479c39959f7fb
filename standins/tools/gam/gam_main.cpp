// gam: the Google Workspace administration tool as the system calls it, answering from the
// simulated domain. Every call runs inside the gwssim tool frame (call log, fault rules).
#include "gam.h"
#include "gam_cfg.h"

#include <gwssim/toolrun.h>

#include <unistd.h>

#include <cstdio>

namespace {

// The grant a command needs from the service-account key.
const char* Needed_Grant(GamOp op) {
    // Each of the four Gmail ops needs "gmail", the three calendar ops need "calendar", and the
    // contact and group ops need "contacts"; every other op falls to "drive", including the Drive
    // ops and None.
    switch (op) {
    case GamOp::CountMessages:
    case GamOp::ExportMessage:
    case GamOp::InsertMessage:
    case GamOp::ShowMessages:
        return "gmail";
    case GamOp::PrintEvents:
    case GamOp::ImportEvent:
    case GamOp::InfoEvents:
        return "calendar";
    case GamOp::PrintGroups:
    case GamOp::PrintContacts:
    case GamOp::CreateContact:
    case GamOp::InfoContacts:
    case GamOp::InfoGroups:
        return "contacts";
    default:
        return "drive";
    }
}

// gam.cfg must name the simulated domain (primary domain, customer id, an admin) with domain-wide
// delegation on, and oauth2service.json must be a key registered for that domain with the grant.
int Authorize(const GamCmd& cmd, GamCtx& ctx) {
    // The checks run in a fixed order, and the first one that fails decides the status: config 13,
    // no domain 3, unknown domain, customer or admin 9, key 16, and key not allowed 12. Each
    // failure prints one ERROR line.
    std::string dir = Gam_Cfg_Dir(), err;
    GamCfg cfg;
    auto refuse = [](const std::string& text, int status) { return Gam_Error(text, status); };
    if (Gam_Read_Cfg(dir, cfg, err) != 0) return refuse(err, kGamConfig);
    if (!cfg.enable_dasa) return refuse("enable_dasa is not true in " + dir + "/gam.cfg", kGamConfig);
    if (cfg.domain.empty() || cfg.admin_email.empty() || cfg.customer_id.empty())
        return refuse("domain, admin_email and customer_id must be set in " + dir + "/gam.cfg", kGamConfig);
    // The key file's path decides which simulated root the later loads read, so ctx.root must be
    // set before the domain is loaded.
    ctx.root = Gwssim_Key_Root(Gwssim_Root(), dir + "/oauth2service.json");
    // An empty list of domains counts as no domain answering, which also keeps domains[0] on the
    // next line in range.
    if (Gwssim_Load_Domain(ctx.root, ctx.domain) != 0 || ctx.domain.domains.empty())
        return Gam_Error("Connection error: no Workspace domain answers at " + ctx.root, kGamSocket);
    // Only the first domain of the list is compared, so a gam.cfg naming any later domain of the
    // list is refused.
    if (cfg.domain != ctx.domain.domains[0]) return refuse("401: Domain " + cfg.domain + " is not known", kGamHttp);
    if (cfg.customer_id != ctx.domain.customer_id)
        return refuse("401: Customer id " + cfg.customer_id + " does not belong to " + cfg.domain, kGamHttp);
    const GwsUser* admin = Gwssim_Find_User(ctx.domain, cfg.admin_email);
    if (!admin || !admin->admin)
        return refuse("401: " + cfg.admin_email + " is not an admin of " + cfg.domain, kGamHttp);
    GwsKey key;
    int rc = Gwssim_Load_Key_File(ctx.root, dir + "/oauth2service.json", key);
    // A result of -2 marks a missing key file and gets its own message; any other failure reads as
    // an unknown key, with the same status.
    if (rc == -2) return refuse("Service account file " + dir + "/oauth2service.json does not exist", kGamKeyInvalid);
    if (rc != 0) return refuse("401: invalid_client: the service account key is not known", kGamKeyInvalid);
    if (!key.enabled) return refuse("401: invalid_grant: the service account key has been disabled", kGamKeyInvalid);
    if (!Gwssim_Key_In_Domain(ctx.domain, key))
        return refuse("API access Denied: unauthorized_client: the key is not authorized for " + cfg.domain,
                      kGamApiDenied);
    const char* grant = Needed_Grant(cmd.op);
    if (!Gwssim_Key_Has_Grant(key, grant))
        return refuse(std::string("API access Denied: 403: insufficient scopes: ") + grant +
                          " is not granted to the service account",
                      kGamApiDenied);
    // ctx.user is set last and only on success, so a command may use ctx.user->email only when
    // Authorize has returned 0. An unknown user gets the default status of Gam_Error.
    ctx.user = Gwssim_Find_User(ctx.domain, cmd.user);
    // An unknown account fails the action on that one entity.
    if (!ctx.user) return Gam_Error("User: " + cmd.user + ", Does not exist");
    return 0;
}

// These ops write to the domain, so Run asks Gam_Restore_Refusal first, and a nonzero answer stops
// the command before any write.
bool Is_Restore_Write(GamOp op) {
    return op == GamOp::CreateFolder || op == GamOp::UploadFile || op == GamOp::InsertMessage ||
           op == GamOp::ImportEvent || op == GamOp::CreateContact;
}

int Run(const GamCmd& cmd, GamCtx& ctx) {
    if (Is_Restore_Write(cmd.op))
        if (int rc = Gam_Restore_Refusal(cmd, ctx)) return rc;
    switch (cmd.op) {
    case GamOp::FileList: return Gam_File_List(cmd, ctx);
    case GamOp::FileTree: return Gam_File_Tree(cmd, ctx);
    case GamOp::ShowAcls: return Gam_Show_Acls(cmd, ctx);
    case GamOp::GetFile: return Gam_Get_File(cmd, ctx);
    case GamOp::CreateFolder:
    case GamOp::UploadFile: return Gam_Create_Drive_File(cmd, ctx);
    case GamOp::CountMessages: return Gam_Count_Messages(cmd, ctx);
    case GamOp::ExportMessage: return Gam_Export_Message(cmd, ctx);
    case GamOp::InsertMessage: return Gam_Insert_Message(cmd, ctx);
    case GamOp::PrintEvents: return Gam_Print_Events(cmd, ctx);
    case GamOp::ImportEvent: return Gam_Import_Event(cmd, ctx);
    case GamOp::PrintGroups: return Gam_Print_Groups(cmd, ctx);
    case GamOp::PrintContacts: return Gam_Print_Contacts(cmd, ctx);
    case GamOp::CreateContact: return Gam_Create_Contact(cmd, ctx);
    case GamOp::ShowFileInfo: return Gam_Show_File_Info(cmd, ctx);
    case GamOp::ShowMessages: return Gam_Show_Messages(cmd, ctx);
    case GamOp::InfoEvents: return Gam_Info_Events(cmd, ctx);
    case GamOp::InfoContacts: return Gam_Info_Contacts(cmd, ctx);
    case GamOp::InfoGroups: return Gam_Info_Groups(cmd, ctx);
    // An op not handled above also ends here with a usage error.
    case GamOp::None: break;
    }
    return Gam_Error("Nothing to do", kGamUsage);
}

// A write may take fewer bytes than asked, so the loop continues from where it stopped; a return
// of zero or less ends with false.
bool Write_Out(const std::string& out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t w = write(1, out.data() + done, out.size() - done);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

int Gam_Body(int argc, char** argv) {
    GamCmd cmd;
    std::string err;
    if (Gam_Parse(argc, argv, cmd, err) != 0) return Gam_Error(err, kGamUsage);
    // A command line with no op only writes a default configuration: status 0, or kGamFileError
    // when that fails.
    if (cmd.op == GamOp::None)
        return Gam_Make_Default_Cfg(Gam_Cfg_Dir(), err) == 0 ? 0 : Gam_Error(err, kGamFileError);
    GamCtx ctx;
    int status = Authorize(cmd, ctx);
    if (status != 0) return status;
    status = Run(cmd, ctx);
    // An empty listing still prints its header line; a lookup prints what it found even when
    // some of its ids failed.
    const bool bLookup = cmd.op == GamOp::ShowFileInfo || cmd.op == GamOp::ShowMessages ||
                         cmd.op == GamOp::InfoEvents || cmd.op == GamOp::InfoContacts || cmd.op == GamOp::InfoGroups;
    // Output is written only for 0, kGamNoEntities, or kGamActionFailed on a lookup. For example,
    // ShowMessages with one unknown id returns 50 and still prints its lines, while a failed
    // insert returns without output.
    if (status != kGamOk && status != kGamNoEntities && !(bLookup && status == kGamActionFailed)) return status;
    // A failed write replaces even a success with kGamFileError.
    return Write_Out(ctx.out) ? status : Gam_Error("Cannot write the output", kGamFileError);
}

}  // namespace

// Prints the ERROR line on standard error and hands the status back, so a caller can return the
// call as it stands.
int Gam_Error(const std::string& text, int status) {
    fprintf(stderr, "ERROR: %s\n", text.c_str());
    return status;
}

int main(int argc, char** argv) { return Gwssim_Tool_Main("gam", argc, argv, Gam_Body); }
