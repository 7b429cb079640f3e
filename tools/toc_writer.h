// The table of contents that arcset create writes beside the first
// volume: made from the volume files as written, read back once, so that
// it says what the set holds and nothing else.
#pragma once

#include "archive/set_toc.h"

#include <cstdint>
#include <string>
#include <vector>

// Reads the volume files (in disk order) and fills *toc: each volume's
// size, digest and piece digests, each member from its header, the totals
// and the identity.  Returns false with the reason in *error when a file
// cannot be read or does not hold a whole stream of members.
bool toc_from_volumes(const std::vector<std::string> &volume_paths, const std::string &set_name, bool checksums,
                      set_toc *toc, std::string *error);

// An upper bound of the table's size for a set whose stream holds at most
// stream_bytes, cut into volumes of volume_size bytes with a first volume
// of first_volume_size (the table's own room already taken from it), and
// with this many members.
std::uint64_t toc_size_bound(std::uint64_t stream_bytes, std::uint64_t volume_size, std::uint64_t first_volume_size,
                             std::size_t members);

// Writes the table to path under a partial name first, then renames it.
bool write_toc_file(const std::string &path, const set_toc &toc, std::string *error);
