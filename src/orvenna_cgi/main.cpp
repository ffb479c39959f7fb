#include <sys/stat.h>

#include <csignal>

#include "common/proctmp.h"
#include "orvenna_cgi/entry.h"

namespace {

// The web server ends a request whose browser went away with SIGTERM, often while the request is
// already past its reply: its private folder goes with it instead of waiting for the next sweep.
// Workers and downloads install their own handlers over this one.
void End_By_Signal(int sig) {
    qlm::Remove_Process_Tmp_Dir_In_Handler();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any file is made: nothing is readable or writable by others unless it is set so on
    // purpose (a page may start us, or the daemon, with any umask at all).
    umask(077);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) signal(sig, End_By_Signal);
    return qlm::Orvenna_Main(argc, argv);
}
