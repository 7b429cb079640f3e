// How long the file layer takes for what an installation does most: make
// many new files in one directory (each a miss of the search that ignores
// case) and find existing ones under another case.  Not a test: run it by
// hand, optionally with the file count as the argument.
#include "platform/files.h"
#include "tests/platform/scratch_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    scratch_dir scratch;
    std::string c = scratch / "c";
    mkdir(c.c_str(), 0755);
    drive_map_init(scratch.path.c_str(), ("C=" + c).c_str());
    DosCreateDir("C:\\MANY", nullptr);

    char path[64];
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        std::snprintf(path, sizeof path, "C:\\MANY\\FILE%05d.DAT", i);
        int h = file_create(path);
        if (h < 0 || file_write(h, "x", 1) != 1 || file_close(h) != 0) {
            std::fprintf(stderr, "failed at %s\n", path);
            return 1;
        }
    }
    double create = seconds_since(start);

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++) {
        std::snprintf(path, sizeof path, "C:\\many\\file%05d.dat", i);
        int h = file_open_read(path);
        if (h < 0 || file_close(h) != 0) {
            std::fprintf(stderr, "failed at %s\n", path);
            return 1;
        }
    }
    double reopen = seconds_since(start);

    std::printf("%d new files: %.3f s (%.1f us each)\n", count, create, create * 1e6 / count);
    std::printf("%d opened in another case: %.3f s (%.1f us each)\n", count, reopen, reopen * 1e6 / count);
    return 0;
}
