#include <sys/stat.h>

#include "orvenna_cgi/entry.h"

int main(int argc, char** argv) {
    // Before any file is made: nothing is readable or writable by others unless it is set so on
    // purpose (a page may start us, or the daemon, with any umask at all).
    umask(077);
    return qlm::Orvenna_Main(argc, argv);
}
