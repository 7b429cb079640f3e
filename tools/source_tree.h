// The members of a set made from a host directory: every directory before
// what it holds, the entries of each directory in the bytewise order of
// their member names, names relative to the source with '\' between
// components, in code page 437.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// The longest member name the installer takes (its 54-byte field holds a
// terminator), and the largest file: content_size and stored_length are
// signed 32-bit.
constexpr std::size_t MAX_MEMBER_NAME = 53;
constexpr std::uint64_t MAX_MEMBER_SIZE = 0x7FFFFFFF;

struct source_entry {
    std::string host_path;    // the file or directory on the host
    std::string relative_path;  // host_path below the source, for messages
    std::string member_name;  // code page 437
    bool directory = false;
    std::uint16_t attributes = 0;
    std::uint16_t mode = 0;
    std::int32_t write_time = 0;
    std::uint64_t size = 0;   // 0 for a directory
};

struct source_scan {
    std::vector<source_entry> entries;  // in the order of the set
    std::vector<std::string> problems;  // each a reason to refuse the source
    std::vector<std::string> warnings;  // entries left out
};

struct host_file_id {
    dev_t device;
    ino_t inode;
};

// Walks the directory root (which must exist), leaving out the entries in
// skip (an output directory inside the source, say) and whatever is
// neither a plain file nor a directory, symbolic links included.  Returns
// the members with every problem found: a name the installer cannot take
// (longer than 53 characters, not in code page 437, holding '\', ':' or a
// control character), two names that are the same without regard to
// case, a file of 2 GiB or more, a modification time outside the format's
// 32 bits, an entry that cannot be read.
source_scan scan_source_tree(const std::string &root, const std::vector<host_file_id> &skip = {});

// Returns true and the member name in *out when the UTF-8 name of one
// directory entry can stand in a member name; otherwise false, with the
// reason in *why.
bool member_component(const std::string &host_name, std::string *out, std::string *why);
