// A module that another local user might plant where the installer could
// look for its window module: loading it runs its constructor, which
// leaves a mark in the file named by PLANTED_MODULE_MARK.
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_a_mark()
{
    if (const char *mark = std::getenv("PLANTED_MODULE_MARK")) {
        int fd = open(mark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0)
            close(fd);
    }
}
