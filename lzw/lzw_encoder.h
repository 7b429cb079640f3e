// The encoder: writes a stream that the classic compress writer would
// write, so that every reader of the format takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct lzw_encoder_options {
    int max_bits = 12;        // 9 to 16 by the format; the installer reads up to 12
    bool block_mode = true;   // clear codes when the ratio falls after the table has filled
};

// Encodes size bytes at data into a complete stream (header included).
std::vector<unsigned char> lzw_encode(const unsigned char *data, std::size_t size, const lzw_encoder_options &options);
