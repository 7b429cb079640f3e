// Writes the sample set as two diskettes: DIR/disk1/INSTALL.ARC and
// DIR/disk2/INSTALL.ARC.
#include "tests/frontend/sample_set.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

// Each volume from sample_volumes() goes to its own folder; the first failed write ends the run
// with status 1, leaving earlier disks in place.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_sample_set DIR\n");
        return 2;
    }
    std::vector<std::string> volumes = sample_volumes();
    std::string root = argv[1];
    // An existing folder will do, so mkdir's result is ignored; other failures surface at the
    // write below.
    mkdir(root.c_str(), 0755);
    for (std::size_t i = 0; i < volumes.size(); i++) {
        // Disks count from 1: volumes[0] goes to disk1.
        std::string disk = root + "/disk" + std::to_string(i + 1);
        mkdir(disk.c_str(), 0755);
        if (!write_host_file(disk + "/INSTALL.ARC", volumes[i])) {
            std::fprintf(stderr, "make_sample_set: cannot write %s/INSTALL.ARC\n", disk.c_str());
            return 1;
        }
    }
    return 0;
}
