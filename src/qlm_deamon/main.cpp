#include <sys/stat.h>

#include "qlm_deamon/scheduler.h"

int main(int argc, char** argv) {
    // Before any file is made, whatever umask the page or shell that started us had.
    umask(077);
    return qlm::Daemon_Main(argc, argv);
}
