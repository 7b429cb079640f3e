// The layout of an archive set: the 80-byte header at the start of every
// volume file and the 92-byte header in front of every member.  Integers
// are little-endian.  Shared by the reader and by the tools that write
// sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr std::size_t VOLUME_HEADER_SIZE = 80;
constexpr std::size_t MEMBER_HEADER_SIZE = 92;
constexpr std::size_t MEMBER_TRAILER_SIZE = 2;
constexpr std::int16_t ARCHIVE_FORMAT_VERSION = 2;

// volume_header fields.
constexpr std::size_t VH_FORMAT_VERSION = 0;   // 2 bytes, signed
constexpr std::size_t VH_DISK_NUMBER = 2;      // 2 bytes, signed, from 1
constexpr std::size_t VH_SLICE_CRC = 4;        // 4 bytes: CRC-32 of the stream bytes after the header
constexpr std::size_t VH_LAST_VOLUME = 8;      // 'Y' on the last volume
constexpr std::size_t VH_CHECKSUM_MARK = 9;    // 5 bytes: CHECKSUM_MARK, or anything else for none
constexpr std::size_t VH_SET_NAME = 14;        // 66 bytes, terminated
constexpr std::size_t VH_SET_NAME_SIZE = 66;

// member_header fields.
constexpr std::size_t MH_NAME = 0;             // 54 bytes, terminated
constexpr std::size_t MH_NAME_SIZE = 54;
constexpr std::size_t MH_ATTRIBUTES = 54;      // 2 bytes, unsigned
constexpr std::size_t MH_MODE = 60;            // 2 bytes; 0x4000 = directory
constexpr std::size_t MH_CONTENT_SIZE = 70;    // 4 bytes, signed
constexpr std::size_t MH_WRITE_TIME = 78;      // 4 bytes, signed, seconds since 1970 UTC
constexpr std::size_t MH_CONTENT_CRC = 82;     // 4 bytes: CRC-32 of the content (0 for a directory)
constexpr std::size_t MH_STORED_LENGTH = 86;   // 4 bytes, signed
constexpr std::size_t MH_COMPRESSED = 90;      // 'Y' = LZW stream

constexpr std::uint16_t MEMBER_MODE_DIRECTORY = 0x4000;

// Checksums travel in bytes that the old readers leave unread (the
// reserved bytes 4-7 and 9-13 of a volume header, 82-85 of a member
// header), so a marked set installs in them exactly as an unmarked one.
// The mark says that this volume's slice CRC and the content CRC of every
// member are filled in; its last byte is the revision of that layout.
constexpr std::size_t CHECKSUM_MARK_SIZE = 5;
constexpr unsigned char CHECKSUM_MARK[CHECKSUM_MARK_SIZE] = {'C', 'K', '3', '2', 0x01};

inline bool volume_is_marked(const unsigned char *volume_header)
{
    return std::memcmp(volume_header + VH_CHECKSUM_MARK, CHECKSUM_MARK, CHECKSUM_MARK_SIZE) == 0;
}

inline std::uint16_t get_le16(const unsigned char *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t get_le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void put_le16(unsigned char *p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put_le32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The fields of a member header, unpacked.
struct member_fields {
    char name[MH_NAME_SIZE];      // need not be terminated in a damaged set
    std::uint16_t attributes;
    std::uint16_t mode;
    std::int32_t content_size;
    std::int32_t write_time;
    std::uint32_t content_crc;    // 0 in a set without checksums
    std::int32_t stored_length;
    char compressed_flag;
};

inline void pack_member_header(unsigned char *h, const member_fields &f)
{
    std::memset(h, 0, MEMBER_HEADER_SIZE);
    std::memcpy(h + MH_NAME, f.name, MH_NAME_SIZE);
    put_le16(h + MH_ATTRIBUTES, f.attributes);
    put_le16(h + MH_MODE, f.mode);
    put_le32(h + MH_CONTENT_SIZE, static_cast<std::uint32_t>(f.content_size));
    put_le32(h + MH_WRITE_TIME, static_cast<std::uint32_t>(f.write_time));
    put_le32(h + MH_CONTENT_CRC, f.content_crc);
    put_le32(h + MH_STORED_LENGTH, static_cast<std::uint32_t>(f.stored_length));
    h[MH_COMPRESSED] = static_cast<unsigned char>(f.compressed_flag);
}

inline member_fields unpack_member_header(const unsigned char *h)
{
    member_fields f;
    std::memcpy(f.name, h + MH_NAME, MH_NAME_SIZE);
    f.attributes = get_le16(h + MH_ATTRIBUTES);
    f.mode = get_le16(h + MH_MODE);
    f.content_size = static_cast<std::int32_t>(get_le32(h + MH_CONTENT_SIZE));
    f.write_time = static_cast<std::int32_t>(get_le32(h + MH_WRITE_TIME));
    f.content_crc = get_le32(h + MH_CONTENT_CRC);
    f.stored_length = static_cast<std::int32_t>(get_le32(h + MH_STORED_LENGTH));
    f.compressed_flag = static_cast<char>(h[MH_COMPRESSED]);
    return f;
}

// set_name may be null or empty (no name); it is cut to 65 characters.
// A marked header carries CHECKSUM_MARK; its slice CRC is filled in once
// the slice is written.
inline void pack_volume_header(unsigned char *h, std::int16_t version, std::int16_t disk, bool last, const char *set_name,
                               bool marked = false)
{
    std::memset(h, 0, VOLUME_HEADER_SIZE);
    put_le16(h + VH_FORMAT_VERSION, static_cast<std::uint16_t>(version));
    put_le16(h + VH_DISK_NUMBER, static_cast<std::uint16_t>(disk));
    h[VH_LAST_VOLUME] = last ? 'Y' : 'N';
    if (set_name)
        std::strncpy(reinterpret_cast<char *>(h + VH_SET_NAME), set_name, VH_SET_NAME_SIZE - 1);
    if (marked)
        std::memcpy(h + VH_CHECKSUM_MARK, CHECKSUM_MARK, CHECKSUM_MARK_SIZE);
}
