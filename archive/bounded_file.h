// A small file read whole, with a bound on its length: key files,
// signatures and tables of contents, which are outside input.
#pragma once

#include <cstddef>
#include <string>

// Reads the regular file at host path into *out when it holds at most max
// bytes.  False with the reason in *why (without the path) when it cannot
// be opened or read, is not a regular file (a FIFO is never waited on), or
// is longer; no more than max + 1 bytes of it are read.
bool read_bounded_file(const std::string &path, std::size_t max, std::string *out, std::string *why);
