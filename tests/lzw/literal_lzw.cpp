/*
 * Turns a compressed stream into its bytes by fetching codes one by one and walking a chain of
 * table entries for each. decode checks the header, sets the widths and then loops; read_code
 * refills its bit group and returns -1 at the end of the data, which ends decoding without an
 * error. The two share the read position, the next free entry and the clear flag, so an entry
 * added by decode can widen the next code read.
 */
#include "tests/lzw/literal_lzw.h"

#include <cstdio>

int literal_lzw::read_code()
{
    // Starting a new group drops what is left of the old one: after a widening or a clear the next
    // code begins at a fresh byte.
    if (clear_pending_ > 0 || group_bit_offset_ >= group_bit_limit_ || next_code_ > max_code_) {
        if (next_code_ > max_code_) {
            code_width_++;
            // With 12 bits the last limit is 4096, which next_code_ never passes, so the width
            // stops growing there.
            max_code_ = code_width_ == max_width_ ? code_limit_ : (1 << code_width_) - 1;
        }
        // Must follow the widening above, so that a clear wins and the width goes back to 9.
        if (clear_pending_ > 0) {
            code_width_ = 9;
            max_code_ = 511;
            clear_pending_ = 0;
        }
        int got = 0;
        while (got < code_width_ && position_ < data_->size())
            group_[got++] = static_cast<unsigned char>((*data_)[position_++]);
        group_bit_offset_ = 0;
        if (got == 0) {
            group_bit_limit_ = 0;
            return -1;
        }
        // Offsets below this limit leave room for a whole code: 9 bytes at width 9 give 72 - 8 =
        // 64, so codes start at bits 0 to 63, eight in all.
        group_bit_limit_ = got * 8 - (code_width_ - 1);
    }
    int code = 0;
    for (int i = 0; i < code_width_; i++) {
        int bit = group_bit_offset_ + i;
        // Codes lie low bit first: at width 9 the bytes 0x01 0x03 give 1 + 256 = 257, and the next
        // code starts at bit 1 of the second byte.
        code |= ((group_[bit / 8] >> (bit % 8)) & 1) << i;
    }
    group_bit_offset_ += code_width_;
    return code;
}

literal_result literal_lzw::decode(const std::string &member_data)
{
    literal_result r;
    data_ = &member_data;
    position_ = 0;
    auto read_byte = [&]() -> int {
        return position_ < data_->size() ? static_cast<unsigned char>((*data_)[position_++]) : -1;
    };
    clear_pending_ = 0;
    if (read_byte() != 0x1f || read_byte() != 0x9d) {
        r.error = "file not in compressed format\n";
        r.exit_status = 1;
        return r;
    }
    // The low five bits are the greatest width and the top bit turns clear codes on: 0x8c means 12
    // bits with clears, 0x0c the same without.
    int flags = read_byte();
    max_width_ = flags & 0x1f;
    block_mode_ = flags & 0x80;
    if (max_width_ > 12) {
        char message[80];
        std::snprintf(message, sizeof message, "file compressed with %d bits, can only handle %d bits\n", max_width_, 12);
        r.error = message;
        r.exit_status = 1;
        return r;
    }
    code_limit_ = 1 << max_width_;
    code_width_ = 9;
    max_code_ = 511;
    // Only the single bytes are set again; higher entries keep what an earlier stream left, and a
    // damaged stream can reach them.
    for (int c = 255; c >= 0; c--) {
        prefix_[c] = 0;
        suffix_[c] = static_cast<unsigned char>(c);
    }
    next_code_ = block_mode_ ? 257 : 256;

    int code = read_code();
    if (code == -1)
        return r;
    int previous_code = code;
    int first_byte = code & 0xff;
    r.output += static_cast<char>(first_byte);
    std::string stack;
    for (;;) {
        code = read_code();
        if (code == -1)
            return r;
        if (code == 256 && block_mode_) {
            clear_pending_ = 1;
            // Not 257: the code after a clear still adds an entry, which takes up 256, so the
            // first usable one is 257.
            next_code_ = 256;
            code = read_code();
            if (code == -1)
                return r;
        }
        int incoming_code = code;
        stack.clear();
        if (code > next_code_) {
            r.error = "corrupt input\n";
            r.exit_status = 1;
            return r;
        }
        // The code names the entry about to be defined, which is the previous string plus its own
        // first byte: after 97, code 257 gives "aa".
        if (code == next_code_) {
            stack += static_cast<char>(first_byte);
            code = previous_code;
        }
        while (code >= 256) {
            // The installer's stack holds the longest string a table of
            // 4096 entries can make, and refuses anything longer.
            if (stack.size() >= 4096 - 256 + 1) {
                r.error = "corrupt input\n";
                r.exit_status = 1;
                return r;
            }
            stack += static_cast<char>(suffix_[code]);
            code = prefix_[code];
        }
        first_byte = code;
        stack += static_cast<char>(code);
        r.output.append(stack.rbegin(), stack.rend());
        if (next_code_ < code_limit_) {
            prefix_[next_code_] = static_cast<unsigned short>(previous_code);
            suffix_[next_code_] = static_cast<unsigned char>(first_byte);
            next_code_++;
        }
        // The walk has reduced code to a single byte, so the code as read is what the next entry
        // needs as its prefix.
        previous_code = incoming_code;
    }
}

// The texts must equal those decode puts in its error, since the tests compare the two as strings.
std::string status_message(lzw_status status, int width)
{
    switch (status) {
    case lzw_status::done:
        return "";
    case lzw_status::not_compressed:
        return "file not in compressed format\n";
    case lzw_status::too_wide: {
        char buffer[80];
        std::snprintf(buffer, sizeof buffer, "file compressed with %d bits, can only handle 12 bits\n", width);
        return buffer;
    }
    case lzw_status::corrupt:
        return "corrupt input\n";
    }
    return "?";
}
