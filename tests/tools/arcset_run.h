// Runs the built arcset as a child process, and builds the source trees
// and reads the sets that the arcset tests share.
#pragma once

#include "tests/support/install_harness.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct arcset_result {
    int status = -1;   // exit status; -1 when it did not exit normally
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs arcset with args, input on its standard input and the environment
// of this process with env's NAME=VALUE entries put over it.
arcset_result run_arcset(const std::vector<std::string> &args, const std::string &input = "",
                         const std::vector<std::pair<std::string, std::string>> &env = {});

// A temporary directory for one test, removed with everything in it.
struct scratch {
    scratch() : root(make_temp_dir()) {}
    ~scratch() { remove_tree(root); }
    std::string operator/(const std::string &relative) const { return root + "/" + relative; }
    std::string root;
};

// A file of a source tree; the path is relative, '/' between components.
struct tree_file {
    std::string path;
    std::string content;
    std::int64_t mtime = 788832058;
    bool read_only = false;
    bool executable = false;  // mode 0755 (0555 read-only), else 0644 (0444)
};

// Creates the files under root in the order given, each directory on
// their way with it (mode 0755, modification time dir_mtime).
void make_tree(const std::string &root, const std::vector<tree_file> &files, std::int64_t dir_mtime = 788832000);

// The bytes of OUT_DIR/DISK1/NAME, OUT_DIR/DISK2/NAME, ... while they exist.
std::vector<std::string> read_volumes(const std::string &out_dir, const std::string &name = "INSTALL.ARC");

bool host_exists(const std::string &path);
