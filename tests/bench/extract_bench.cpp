// The time the installer's extraction takes for a set of one volume, in
// a scratch installation as the tests make it (the recording window
// backend, no disk prompt): the volume is put in place, then
// extract_archive alone is timed, RUNS times.  With TOC_FILE the set's
// table of contents is read first (not timed) and every piece of the
// volume is held against it, as the installer does for a set with one.
// Prints each run's seconds on a line.  Not a test: run by scripts/bench.
//
//   extract_bench VOLUME_FILE [RUNS [TOC_FILE]]
#include "archive/volume_check.h"
#include "tests/support/install_harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Links the volume in place, as the harness would copy it.
bool put_volume(const std::string &volume, const std::string &source_dir)
{
    std::string target = source_dir + "/INSTALL.ARC";
    if (link(volume.c_str(), target.c_str()) == 0)
        return true;
    std::string command = "cp '" + volume + "' '" + target + "'";
    return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: extract_bench VOLUME_FILE [RUNS]\n");
        return 2;
    }
    const std::string volume = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    set_toc toc;
    if (argc > 3) {
        std::string bytes = read_host_file(argv[3]);
        std::string why;
        if (!toc_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &toc, &why)) {
            std::fprintf(stderr, "extract_bench: the table of contents %s cannot be read: %s\n", argv[3], why.c_str());
            return 1;
        }
        use_set_table(&toc);
    }
    for (int i = 0; i < runs; i++) {
        install_harness h;
        if (!put_volume(volume, h.source_dir)) {
            std::fprintf(stderr, "extract_bench: cannot put %s in place\n", volume.c_str());
            return 1;
        }
        auto start = std::chrono::steady_clock::now();
        std::int16_t result = h.run();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result != 0) {
            std::fprintf(stderr, "extract_bench: the extraction ended with %d: %s\n", result, h.last_status().c_str());
            return 1;
        }
        std::printf("%.6f\n", seconds);
    }
    return 0;
}
