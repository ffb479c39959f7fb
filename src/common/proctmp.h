// Each process's private folder in the shared temporary folder. That folder (Tmp_Dir()) is
// writable by every local user of the NAS, so nothing the app makes lies in it directly: a process
// makes one folder of its own there, mode 0700 and a name no one can guess, and puts every tool
// output, listing and download folder inside it, where no other user can plant or read anything.
#pragma once

#include <string>

namespace qlm {

// This process's folder, "<tmp>/quillmere_<pid>_<fresh id>": made on first use (and again in a
// forked child, which gets one of its own), checked to be a real folder of this user with mode
// 0700, and removed with all it holds when the process ends by exit. A name that is taken is
// passed over for a fresh one. Empty when no folder can be made, and when the shared folder is a
// link or others may write it without its sticky bit.
std::string Process_Tmp_Dir();

// Removes this process's folder now, with everything in it (a forked child about to _exit).
void Remove_Process_Tmp_Dir();

// The same from a signal handler (async-signal-safe calls alone), for a worker that an abort ends
// through _exit: what it holds goes, down to a few levels of folders.
void Remove_Process_Tmp_Dir_In_Handler();

// Removes the folders of processes that are gone (killed before they could): only real folders
// of this user, never a link or another user's entry, never a live process's.
void Remove_Stale_Process_Tmp_Dirs();

}  // namespace qlm
