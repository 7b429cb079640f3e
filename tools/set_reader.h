// Reads a set on the host as the installer would: its volume files in disk
// order, their headers, and the one archive stream their slices make,
// member by member.  Every departure from what the installer relies on is
// reported as damage with the volume and the offset in its file.
#pragma once

#include "archive/archive_format.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct volume_file {
    std::string path;    // on the host
    std::string shown;   // as reports name it: relative to the set's directory
    std::uint64_t file_size = 0;
    bool header_complete = false;
    std::int16_t format_version = 0;
    std::int16_t disk_number = 0;
    bool last = false;
    bool set_name_terminated = false;
    std::string set_name;              // code page 437
    bool marked = false;               // carries the checksum mark
    std::uint32_t slice_crc = 0;       // as its header holds it
    std::uint64_t stream_start = 0;    // stream position of its first stream byte
    std::uint64_t stream_bytes = 0;
};

struct archive_set {
    // The volumes the installer reads: from disk 1 to the first marked
    // last (or every one found when none is).
    std::vector<volume_file> volumes;
    // Volume files found after the one marked last; the installer never
    // asks for them.
    std::vector<std::string> extra_volumes;
    std::uint64_t stream_size = 0;
    // For a set of floppy images: the directory that holds the volume
    // files copied out of them, removed with the last copy of the set.
    std::shared_ptr<const std::string> image_copies;
    // The table of contents beside the first volume (its stem with .TOC),
    // when there is one: on the host (copied out of DISK1's image), and as
    // reports name it.
    std::string toc_path;
    std::string toc_shown;

    // The set carries checksums when its first volume bears the mark, as
    // the installer decides.
    bool marked() const { return !volumes.empty() && volumes.front().marked; }
};

// Finds and opens the set named by path: a directory holding DISK1,
// DISK2, ... each with its volume file, a directory holding the floppy
// images DISK1.IMG, DISK2.IMG, ... (or .IMA, .VFD), whose volume files are
// read through mtools, or one volume file; when that
// file lies in a directory DISKn, the set is the one around it.  Names are
// compared without regard to case; in a disk directory the volume file is
// INSTALL.ARC, or else the one file whose name ends in ".ARC".  Returns
// false with the reason in *error when no set is found there or a volume
// file cannot be read.
bool open_set(const std::string &path, archive_set *set, std::string *error);

struct set_damage {
    std::size_t volume = 0;     // index into archive_set::volumes
    std::uint64_t offset = 0;   // in that volume's file
    std::string member;         // code page 437; empty for damage of a volume
    std::string text;
    // A mismatch of a checksum: the diskette named by volume is the one to
    // replace, and the report says so first.
    bool checksum = false;
};

// "volume 2 (DISK2/INSTALL.ARC) offset 30720, member BIN\TOOL.EXE: text",
// in UTF-8; a checksum mismatch begins with "DISK2 is damaged: ".
std::string describe_damage(const archive_set &set, const set_damage &damage);

// Checks every volume header and the sizes the reader relies on.  Calls
// on_damage for each fault; returns how many there were.
using damage_sink = std::function<void(const set_damage &)>;
std::size_t check_volumes(const archive_set &set, const damage_sink &on_damage);

// For a marked set, each marked volume's slice against the CRC in its
// header (every byte of the file after the header is read).  Returns, for
// each volume, whether its slice is known to be whole: false only for a
// mismatch.
std::vector<bool> check_slices(const archive_set &set, const damage_sink &on_damage);

// The warnings that do not keep the set from being installed: later
// volumes that name a set where disk 1 names none, volume files after the
// last.
std::vector<std::string> volume_warnings(const archive_set &set);

struct member_record {
    member_fields fields;             // as read; for a directory, stored_length and
                                      // compressed_flag as the installer takes them (0, 'N')
    std::string name;                 // code page 437, up to its terminator
    bool directory = false;
    std::uint64_t header_position = 0;  // in the stream
    bool decoded = false;             // its data was decoded
    std::uint64_t decoded_size = 0;
};

struct walk_totals {
    std::uint64_t members = 0, files = 0, directories = 0, compressed = 0;
    std::uint64_t content_bytes = 0, stored_bytes = 0;
    bool complete = false;   // the stream ended where a member header would begin
};

// Reads the members of the stream in order and hands each, after its
// data, to on_member.  With decode set the data of each compressed member
// is decoded under the installer's rules and its decoded size compared
// with content_size, and in a marked set every file's content is held
// against the CRC in its header (when the header lies on a marked
// volume).  A mismatch names the first volume under the member whose
// slice is not whole by slices_whole (from check_slices), else the one
// that holds its header.  Each damage goes to on_damage; the walk ends early
// where the stream can no longer be followed (a cut or damaged header,
// data running past the end of the set).  Returns the totals; complete
// only when the walk reached the end of the stream at a member boundary.
walk_totals walk_members(const archive_set &set, bool decode, const std::function<void(const member_record &)> &on_member,
                         const damage_sink &on_damage, const std::vector<bool> &slices_whole = {});

// Locates a stream position: the volume index and the offset in its file.
void locate_position(const archive_set &set, std::uint64_t position, std::size_t *volume, std::uint64_t *offset);

// Holds every volume against the set's table of contents (its size, the
// SHA-256 of the whole file and of each piece), when the set has one.
// Reports a table that cannot be read, and each volume that differs, as
// a damage that names the diskette; returns how many there were.  *toc,
// when given, receives the table.
struct set_toc;
std::size_t check_against_toc(const archive_set &set, const damage_sink &on_damage, set_toc *toc = nullptr,
                              bool *has_toc = nullptr);
