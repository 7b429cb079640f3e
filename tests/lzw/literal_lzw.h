// A plain decoder that follows the format's rules to the letter, one
// code, one table walk and one byte at a time: the oracle against which
// the installer's fast decoder is checked.  Its table outlives a stream,
// as the installer's does, so streams must be given in the same order.
#pragma once

#include "lzw/lzw_engine.h"

#include <algorithm>
#include <cstring>
#include <string>

struct literal_result {
    std::string output;
    std::string error;    // what the installer writes to standard error
    int exit_status = 0;  // the process status it ends with; 0 when it goes on
};

class literal_lzw {
public:
    // Decodes the data of one compressed member (exactly its stored bytes).
    literal_result decode(const std::string &member_data);

private:
    int read_code();

    const std::string *data_ = nullptr;
    std::size_t position_ = 0;
    int code_width_ = 0, max_code_ = 0, max_width_ = 0, code_limit_ = 0, block_mode_ = 0, next_code_ = 0,
        clear_pending_ = 0;
    unsigned short prefix_[4096] = {};
    unsigned char suffix_[4096] = {};
    unsigned char group_[12] = {};
    int group_bit_offset_ = 0, group_bit_limit_ = 0;
};

// The engine's input from a string in memory, for comparisons with the
// oracle.
struct string_input {
    const std::string &data;
    std::size_t position = 0;
    int read_byte() { return position < data.size() ? static_cast<unsigned char>(data[position++]) : -1; }
    int read_group(unsigned char *to, int count)
    {
        int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(count), data.size() - position));
        std::memcpy(to, data.data() + position, static_cast<std::size_t>(n));
        position += static_cast<std::size_t>(n);
        return n;
    }
};

// What the installer writes to standard error for an engine status, as the
// oracle's error holds it (width: the stream's, for a stream too wide).
std::string status_message(lzw_status status, int width);
