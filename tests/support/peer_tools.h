// The real compress and gzip as peers of the LZW format, run as child
// processes, and the corpora the codec tests share.
#pragma once

#include <string>
#include <vector>

// Runs a shell command with input on its standard input; returns what it
// wrote to standard output, and its exit status in *status.
std::string run_filter(const std::string &command, const std::string &input, int *status = nullptr);

// Text of about n bytes from the machine's licence files (real prose), and
// n bytes of seeded random data.
std::string text_corpus(std::size_t n);
std::string random_corpus(std::size_t n, unsigned seed = 12345);

// Packs codes of the given width least significant bit first, as the
// format's groups hold them (no padding between groups).
std::string pack_codes(const std::vector<int> &codes, int width);
