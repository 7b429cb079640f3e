// The install record: what an installation put in place in its target
// directory, so that it can be taken back (INSTALL --uninstall) and
// finished after an interruption without writing again what is whole.
//
// The record is a text file in the target directory under RECORD_NAME, a
// name that no member can have: it holds characters outside code page
// 437, which no old-form path can name.  Its format, version 1, is
// documented in INSTALL-record(5): a first line "INSTALL RECORD 1", then
// one line each for the set name, the set identity, the time of the run
// and the count of entries, one line per entry, and "end".  The reader
// takes nothing on trust: every field is bounded, the count must match
// the entries, and a path must be one that stays beneath the target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The host names (UTF-8) of the record and of its temporary file while it
// is being replaced.
extern const char *const RECORD_NAME;
extern const char *const RECORD_TEMPORARY_PREFIX;
// The host name of the copy of the installer that an installation from
// diskettes keeps beside its record, so that it can be taken back without
// them; its window module's copy is WINDOW_MODULE_KEPT_FILE
// (platform/window_module.h).
extern const char *const RECORD_INSTALLER_NAME;

// Bounds of the reader: a record file larger than this is refused, and so
// is one with more entries.
constexpr std::size_t RECORD_MAX_BYTES = 64u << 20;
constexpr std::size_t RECORD_MAX_ENTRIES = 1000000;
// Longest path of an entry: a member name, which holds 53 characters.
constexpr std::size_t RECORD_MAX_PATH = 53;

struct record_entry {
    std::string path;  // code page 437, relative to the target, '\' between components
    bool directory = false;
    // A file: its size, the CRC-32 of its content, its last-write time
    // (seconds since 1970, as the file system keeps it) and its attribute
    // word as the installation left them; replaced when a file stood
    // under its name before the first installation that put it there.
    std::int64_t size = 0;
    std::uint32_t crc = 0;
    std::int64_t time = 0;
    std::uint16_t attributes = 0;
    bool replaced = false;
    // A directory: made by an installation of this record (not there
    // before it).  Its attributes are kept in attributes too.
    bool made = false;
};

struct install_record {
    std::string set_name;      // code page 437, of the set's first diskette; may be empty
    std::string set_identity;  // 32 lower-case hexadecimal digits, or empty for a set without one
    std::int64_t run_time = 0; // seconds since 1970 at the start of the latest run
    std::vector<record_entry> entries;
};

// The record as text, in the format above.
std::string format_record(const install_record &record);

// Parses text as a record.  Returns true and fills *out; false with a
// short reason in *why (for a message) when the text is not a whole,
// valid record of a version this program reads.
bool parse_record(const std::string &text, install_record *out, std::string *why);

// Whether path may stand in a record: 1 to 53 bytes, no control byte, no
// drive, not absolute, no empty, "." or ".." component, '\' between
// components.
bool record_path_is_valid(const std::string &path);

// The key under which a path is found: its letters in upper case, as the
// target's file system compares names.
std::string record_path_key(const std::string &path);

// The entry whose path is path, ignoring case as the target's file system
// does, or null.
const record_entry *find_entry(const install_record &record, const std::string &path);

// Takes newer's entries into into, as an upgrade of the product does: an
// entry of a path already listed replaces it but keeps its replaced flag
// (what stood there before the first installation) and, for a directory,
// its made flag when either says made; new paths are added at the end.
// The set name, identity and time of the run become newer's.
void merge_record(install_record *into, const install_record &newer);
