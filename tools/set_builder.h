// Turns the members of a source tree into the archive stream of a set:
// for each its member header, then for a file its data and the two
// trailer bytes.  Files are streamed: each is compressed into a spool
// (memory up to a limit, then a temporary file) and the smaller of the
// compressed and the plain form goes into the stream, so memory stays
// bounded whatever the size of the set.
#pragma once

#include "tools/source_tree.h"
#include "tools/volume_writer.h"

#include <cstdint>
#include <string>
#include <vector>

struct member_options {
    int bits = 12;            // largest code width, 9 to 12 for the installer
    bool block_mode = true;
    bool store = false;       // store every file as it is
    bool progress = false;    // show progress on standard error
    bool checksums = true;    // each file's content CRC in its member header
};

struct build_summary {
    std::uint64_t files = 0;
    std::uint64_t directories = 0;
    std::uint64_t compressed = 0;      // files stored compressed
    std::uint64_t content_bytes = 0;
    std::uint64_t stored_bytes = 0;    // data bytes in the stream
};

// Writes the members in order through writer (not finished here).
// Returns true; false with the reason in *error when a file cannot be
// read, is no longer what the scan found (its size changed), or a write
// fails.
bool write_members(const std::vector<source_entry> &entries, const member_options &options, volume_writer *writer,
                   build_summary *summary, std::string *error);
