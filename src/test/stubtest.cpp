// The third deliverable: does nothing and always succeeds.
#include <sys/stat.h>

int main() {
    umask(077);  // as every program of the app: no file it could make is open to others
    return 0;
}
