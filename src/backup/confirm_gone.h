// Before a backup removes an item because a listing no longer holds it, it asks Google about that
// very item. A listing can come back whole as CSV and still short (the same way on every call), and
// by the listing alone a backup cannot tell that from deletions: only GAM's answer for the id, "Does
// not exist" (or, for Drive, trashed), lets an item leave the backup. Any other answer keeps it.
//
// The lookups are GAM's commands by id, many ids a call, run through the checked runner of the
// listings: an answer counts only when every id asked has one and GAM's exit status agrees (50 when
// an id does not exist, 0 otherwise); an answer cut short or garbled confirms nothing.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "backup/drive_backup_common.h"

namespace qlm::gone {

enum class Kind {
    DriveFile,     // gam user U show fileinfo ids ID,... fields id,trashed,driveid (My Drive and shared drives)
    Message,       // gam user U show messages ids ID,...
    Event,         // gam calendar U info events id ID id ID ...
    Contact,       // gam user U info contacts people/ID,...
    ContactGroup,  // gam user U info contactgroups contactGroups/ID,...
};

// How many ids go into one lookup call.
inline constexpr size_t kIdsPerCall = 100;

// The command line of one lookup of ids as account.
std::string Lookup_Line(Kind kind, const std::string& account, const std::vector<std::string>& ids);

// GAM's answer to one lookup, read from its standard output and error. gone: ids GAM says do not
// exist, or (Drive) are trashed or no longer in the drive the listing selects (drive: the shared
// drive's id, empty for My Drive), or (Calendar) are cancelled; there: ids that exist. The problem is
// empty when the answer is whole: every id asked has an answer, and the exit status is 50 exactly
// when some id does not exist.
struct Answer {
    std::set<std::string> gone, there;
};
std::string Read_Answer(Kind kind, const std::vector<std::string>& ids, const std::string& out,
                        const std::string& err, int status, Answer& answer, const std::string& drive = "");

// Keeps in `gone` (ids of an account's backed-up items its listing lacks) only those Google
// confirms gone, asking as actAs (for Drive items, about the drive with id `drive`, empty for My
// Drive). A FAIL row names the listing (what) and the account or shared
// drive (who) when items are kept: "<what> of <who> was short: ... N items ... are kept ...", and
// when lookups failed. Lost when a lookup lost the connection (gone is then empty). An empty `gone`
// asks nothing.
drivebk::RunResult Confirm_Gone(const drivebk::LogCtx& ctx, Kind kind, const std::string& actAs,
                                const std::string& what, const std::string& who, const std::string& errPath,
                                std::vector<std::string>& gone, const std::string& drive = "");

}  // namespace qlm::gone
