// Writes archive sets: the member stream with its headers and trailers,
// cut into volume files at chosen stream offsets.  The tests build their
// sets with it, damaged ones included, so every field can be overridden.
#pragma once

#include "archive/archive_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct set_member {
    std::string name;                 // code page 437, as stored
    bool directory = false;
    std::uint16_t attributes = 0x20;
    std::int32_t write_time = 788832058;  // 1994-12-30 23:20:58 UTC: a local time in every zone
    std::string content;              // the file's bytes
    // The data is an LZW stream: content encoded with `bits`, or stored_data
    // as given (a stream of another writer, or a damaged one).
    bool compress = false;
    int bits = 12;
    // Overrides for damaged or hand-made members.
    std::optional<std::string> stored_data;   // the data bytes as they stand in the stream
    std::optional<std::int32_t> content_size;
    std::optional<std::int32_t> stored_length;
    std::optional<std::uint32_t> content_crc;  // in a stream with checksums; else the CRC of content
    std::optional<char> compressed_flag;
    std::optional<std::string> raw_name;      // all 54 name bytes, unterminated if wanted
    std::string trailer = std::string(2, '\0');
};

// Members for the common cases; every field can be changed afterwards.
set_member file_member(const std::string &name, const std::string &content, bool compress = false,
                       std::uint16_t attributes = 0x20);
set_member directory_member(const std::string &name, std::uint16_t attributes = 0x10);

// The member stream: for each member its 92-byte header, then for a file
// its data and 2-byte trailer.  With checksums each file's header carries
// the CRC-32 of its content; without, those bytes are 0.
std::string build_member_stream(const std::vector<set_member> &members, bool checksums = false);

// The stream offsets at which cut_volumes may cut a stream so that every
// volume but the last holds at least as many stream bytes as the reader's
// first read of a volume asks for.
constexpr std::size_t MIN_VOLUME_STREAM_BYTES = 15 * 2048 - VOLUME_HEADER_SIZE;

struct volume_options {
    const char *set_name = "";
    std::int16_t format_version = ARCHIVE_FORMAT_VERSION;
    std::int16_t first_disk = 1;
    bool checksums = false;   // the mark and each slice's CRC in every volume header
};

// Cuts the stream after each offset in cuts (ascending) and puts a volume
// header in front of each slice; the last volume is marked with 'Y'.
// Returns the bytes of each volume file.
std::vector<std::string> cut_volumes(const std::string &stream, const std::vector<std::size_t> &cuts,
                                     const volume_options &options = {});

// Writes bytes to a host file; returns false on failure.
bool write_host_file(const std::string &path, const std::string &bytes);
