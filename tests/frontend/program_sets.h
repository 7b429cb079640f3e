// Members, contents and volumes of the sets that the program tests
// install: each test gives its own times and volume options.
#pragma once

#include "tools/set_writer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// n bytes that do not compress, the same for the same seed.
std::string noise(std::size_t n, unsigned seed);
// n bytes of lines "line N of the <what>\r\n", the same for the same seed.
std::string text_lines(std::size_t n, unsigned seed, const std::string &what);

set_member member_file(const std::string &name, std::string content, std::int32_t time,
                       std::uint16_t attributes = 0x20, bool compress = false);
set_member member_directory(const std::string &name, std::int32_t time);

// The members' stream, with each file's CRC in its header when
// options.checksums, cut into volumes of n stream bytes (n = 0: one).
std::vector<std::string> cut_set(const std::vector<set_member> &members, std::size_t n,
                                 const volume_options &options = {});
