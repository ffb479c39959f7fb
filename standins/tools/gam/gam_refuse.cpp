// What Google answers, through GAM, to a restore write it refuses for good (the domain states of
// gwssim/refusals.h), in the shapes GAM 7 prints them:
//  - an account Google refuses (suspended, deleted): GAM has no case of its own; the service is
//    refused for the user, "User: <email>, <Service> Service/App not enabled" (exit 73); a Gmail
//    insert is refused as a failed precondition, "ERROR: 400: failedPrecondition - Precondition
//    check failed." (exit 9), and the command stops;
//  - an upload into a My Drive over its storage quota: "User: <email>, Drive File: <name>, Create
//    Failed: The user's Drive storage quota has been exceeded." (exit 50);
//  - an item rejected as invalid: the same per-item form with Google's reason (exit 50).
#include "gam.h"

#include <gwssim/refusals.h>

#include <cstdio>

namespace {

constexpr int kGamServiceNotEnabled = 73;

int Say(const std::string& line, int status) {
    fprintf(stderr, "%s\n", line.c_str());
    return status;
}

}  // namespace

int Gam_Restore_Refusal(const GamCmd& cmd, GamCtx& ctx) {
    GwsRefusals r;
    if (Gwssim_Load_Refusals(ctx.root, r) != 0) return Gam_Error("500: backendError: the domain cannot be read");
    const std::string& user = ctx.user->email;
    if (Gwssim_Account_Refusal(r, user) == "suspended") {
        switch (cmd.op) {
        case GamOp::InsertMessage: return Gam_Error("400: failedPrecondition - Precondition check failed.", kGamHttp);
        case GamOp::ImportEvent: return Say("User: " + user + ", Calendar Service/App not enabled", kGamServiceNotEnabled);
        case GamOp::CreateContact: return Say("User: " + user + ", People Service/App not enabled", kGamServiceNotEnabled);
        default: return Say("User: " + user + ", Drive Service/App not enabled", kGamServiceNotEnabled);
        }
    }
    const char* reason = "Invalid Value";
    switch (cmd.op) {
    case GamOp::CreateFolder:
    case GamOp::UploadFile:
        if (Gwssim_Item_Invalid(r, cmd.name))
            return Say("User: " + user + ", Drive File: " + cmd.name + ", Create Failed: " + reason, kGamActionFailed);
        break;
    case GamOp::InsertMessage: {
        std::string eml;
        if (Gwssim_Read_File(cmd.eml_file, eml) == 0 && Gwssim_Item_Invalid(r, eml))
            return Say("User: " + user + ", Message: " + cmd.eml_file + ", Insert Failed: Invalid argument",
                       kGamActionFailed);
        break;
    }
    case GamOp::ImportEvent:
        if (Gwssim_Item_Invalid(r, cmd.summary))
            return Say("User: " + user + ", Calendar: " + user + ", Event iCalUID: " + cmd.ical_uid +
                           ", Import Failed: " + reason,
                       kGamActionFailed);
        break;
    case GamOp::CreateContact:
        if (Gwssim_Item_Invalid(r, cmd.given_name) || Gwssim_Item_Invalid(r, cmd.family_name))
            return Say("User: " + user + ", Contact: , Create Failed: " + reason, kGamActionFailed);
        break;
    default: break;
    }
    return 0;
}

int Gam_Quota_Refusal(const GamCmd& cmd, GamCtx& ctx) {
    GwsRefusals r;
    if (Gwssim_Load_Refusals(ctx.root, r) != 0) return Gam_Error("500: backendError: the domain cannot be read");
    if (Gwssim_Account_Refusal(r, ctx.user->email) != "over_quota") return 0;
    return Say("User: " + ctx.user->email + ", Drive File: " + cmd.name +
                   ", Create Failed: The user's Drive storage quota has been exceeded.",
               kGamActionFailed);
}
