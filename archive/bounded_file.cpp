// A small file read whole, with a bound on its length.
#include "archive/bounded_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool read_bounded_file(const std::string &path, std::size_t max, std::string *out, std::string *why)
{
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        *why = "not a file";
    // The bytes go straight into *out, a piece at a time: the file may
    // grow while it is read, so its size decides nothing but the refusal
    // of one already too long.
    else if (static_cast<unsigned long long>(st.st_size) > max) {
        *why = "longer than " + std::to_string(max) + " bytes";
        ok = false;
    }
    while (ok) {
        std::size_t have = out->size();
        std::size_t room = max - have + 1;
        std::size_t piece = room < 65536 ? room : 65536;
        out->resize(have + piece);
        ssize_t n = read(fd, out->data() + have, piece);
        out->resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (out->size() > max) {
            *why = "longer than " + std::to_string(max) + " bytes";
            ok = false;
        }
    }
    close(fd);
    if (!ok)
        out->clear();
    return ok;
}
