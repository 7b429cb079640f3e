// The table of contents of an archive set: a file beside the first volume
// on disk 1 (INSTALL.TOC beside INSTALL.ARC) that tells the installer, from
// the first diskette, what the whole set holds and how to recognise each
// of its volumes exactly.  The volumes themselves are the same with or
// without it; a reader that knows nothing of it never notices it.
//
// The file, all integers little-endian, every field at a fixed place:
//
//   header, 144 bytes
//     0    8  magic 0x89 'A' 'T' 'O' 'C' '\r' '\n' 0x1A
//     8    2  version, 1
//     10   2  flags: bit 0 the set carries checksums; the others 0
//     12   4  length of the whole file, the final digest included
//     16   4  piece size: a power of two from 4096 to 1048576
//     20   2  volumes, 1 to 9999
//     22   2  0
//     24   4  members
//     28   4  files
//     32   4  directories
//     36   4  0
//     40   8  content bytes of all members
//     48   8  stored bytes: the sum of the members' stored lengths
//     56  16  set identity
//     72  66  set name, terminated, the bytes after the terminator 0
//     138  6  0
//   for each volume, in disk order
//     0    4  size of the volume file in bytes, at least 80
//     4    4  0
//     8   32  SHA-256 of the whole volume file
//     40  32  SHA-256 of each piece: bytes [i*piece, (i+1)*piece) of the
//             file, the last piece what is left; ceil(size / piece) of them
//   for each member, in stream order, 76 bytes
//     0   54  name as in its member header, terminated, then 0
//     54   1  kind: 'D' directory, 'S' stored file, 'Z' compressed file
//     55   1  0
//     56   2  the disk on which its member header starts
//     58   4  offset of that header in the disk's volume file
//     62   4  content size
//     66   4  stored length (0 for a directory)
//     70   4  CRC-32 of the content (0 in a set without checksums)
//     74   2  0
//   32  SHA-256 of every byte before it
//
// The set identity is the first 16 bytes of the SHA-256 of the text
// "arcset set identity 1", the volume count (2 bytes) and each volume's
// size (4 bytes) and SHA-256: it follows from every byte of the set, so
// the same source gives the same identity and two sets that differ in
// any byte never share one.  There is one way only to write a table for a
// set (every padding and reserved byte 0), so the same set always gives
// the same bytes, and a detached signature over the file (INSTALL.TOC.minisig)
// covers the whole set.
//
// The reader trusts no count and no length: every one is held against the
// file's length, the others and the final digest before anything is used.
#pragma once

#include "archive/sha256.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t TOC_HEADER_SIZE = 144;
constexpr std::size_t TOC_VOLUME_FIXED_SIZE = 40;
constexpr std::size_t TOC_MEMBER_SIZE = 76;
constexpr std::uint16_t TOC_VERSION = 1;
constexpr std::uint32_t TOC_PIECE_SIZE = 65536;   // what arcset writes
constexpr std::uint32_t TOC_MIN_PIECE = 4096;
constexpr std::uint32_t TOC_MAX_PIECE = 1048576;
constexpr std::size_t TOC_MAX_VOLUMES = 9999;
// Larger than any table a set of the installer's limits needs (a member
// takes 76 bytes); a larger file is refused unread.
constexpr std::size_t TOC_MAX_SIZE = 64u << 20;
constexpr std::size_t SET_IDENTITY_SIZE = 16;
constexpr std::uint16_t TOC_FLAG_CHECKSUMS = 1;

using sha256_digest = std::array<unsigned char, SHA256_SIZE>;

struct toc_volume {
    std::uint32_t size = 0;
    sha256_digest digest{};
    std::vector<sha256_digest> pieces;
};

struct toc_member {
    std::string name;            // code page 437, as in the member header
    char kind = 'S';             // 'D', 'S' or 'Z'
    std::uint16_t start_disk = 1;
    std::uint32_t header_offset = 0;
    std::uint32_t content_size = 0;
    std::uint32_t stored_length = 0;
    std::uint32_t crc = 0;
};

struct set_toc {
    std::string set_name;        // code page 437, at most 65 characters
    bool checksums = false;
    std::uint32_t piece_size = TOC_PIECE_SIZE;
    std::array<unsigned char, SET_IDENTITY_SIZE> identity{};
    std::vector<toc_volume> volumes;
    std::vector<toc_member> members;
    std::uint32_t files = 0;
    std::uint32_t directories = 0;
    std::uint64_t content_bytes = 0;
    std::uint64_t stored_bytes = 0;
};

// The name of the table beside a volume file: its stem with ".TOC"
// (INSTALL.ARC gives INSTALL.TOC).
std::string toc_name_for_volume(const std::string &volume_name);

// The identity that the volumes' sizes and digests give.
std::array<unsigned char, SET_IDENTITY_SIZE> set_identity_of(const std::vector<toc_volume> &volumes);

// The number of pieces of a volume of that size.
std::size_t toc_piece_count(std::uint64_t volume_size, std::uint32_t piece_size);

// The size of the table of a set with these volume sizes and this many
// members, before it is written.
std::uint64_t toc_size(const std::vector<std::uint64_t> &volume_sizes, std::size_t members, std::uint32_t piece_size);

// The bytes of the table.  The totals and the identity are taken as they
// stand in toc; toc_fill_totals and set_identity_of give them.
std::string toc_serialize(const set_toc &toc);

// Sets files, directories, content_bytes, stored_bytes and the identity
// from the members and volumes.
void toc_fill_totals(set_toc *toc);

// Reads a table.  Returns true with *toc filled; false with the reason in
// *why (a short text in English) when the bytes are not a whole table of
// a version this program reads.
bool toc_parse(const unsigned char *data, std::size_t size, set_toc *toc, std::string *why);

// The bytes as lower-case hexadecimal digits, two a byte: a digest (64
// digits), a set identity (32).
std::string hex_digest(const unsigned char *digest, std::size_t size);
