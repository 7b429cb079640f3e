// CRC-32 as gzip and zip compute it (reflected polynomial 0xEDB88320,
// initial and final XOR 0xFFFFFFFF), which a marked set carries for every
// volume slice and every member's content, so that anyone can check a
// member with zlib.
//
// One function, two libraries behind it: ISA-L's crc32_gzip_refl when
// libisal.so.2 can be loaded at run time (on the development machine it
// is about fifteen times as fast as zlib's, see README.md), else zlib's
// crc32, linked statically so that the installer needs nothing beyond the
// C and C++ run time.  Both give the same values.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of data continued from crc, the CRC of the bytes before it (0
// for none): crc32_update(crc32_update(0, a, n), b, m) is the CRC of a
// followed by b.
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char *data, std::size_t size);

// Which library crc32_update uses: "ISA-L" or "zlib".
const char *crc32_library();

// The two libraries themselves, for the tests that hold them to the same
// values; crc32_isal is null when libisal.so.2 cannot be loaded.
std::uint32_t crc32_zlib(std::uint32_t crc, const unsigned char *data, std::size_t size);
using crc32_function = std::uint32_t (*)(std::uint32_t crc, const unsigned char *data, std::size_t size);
crc32_function crc32_isal();
