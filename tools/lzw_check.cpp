/*
 * Decodes an LZW stream that arrives in pieces and stops at the first damage it finds. Input first
 * fills a three-byte header, then a group buffer; each full group is cut into codes, each code is
 * expanded through the prefix and suffix tables, and the bytes gather in an output buffer for the
 * callback. Status is shared by all these steps, so once damage is recorded no more input is
 * decoded. The caller feeds the pieces in order and then finishes, since a short last group and
 * the buffered output are handled only there.
 */
#include "tools/lzw_check.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned CLEAR_CODE = 256;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;

}  // namespace

lzw_check_decoder::lzw_check_decoder(int widest, lzw_check_output output)
    : widest_(std::clamp(widest, 9, 16)), output_(std::move(output))
{
    std::size_t entries = std::size_t{1} << widest_;
    prefix_.assign(entries, 0);
    suffix_.assign(entries, 0);
    for (unsigned i = 0; i < 256; i++)
        suffix_[i] = static_cast<unsigned char>(i);
    // The longest string a table of this size can hold, and one more byte.
    stack_.assign(entries - 256 + 2, 0);
    if (output_)
        out_.assign(OUTPUT_BUFFER_SIZE, 0);
}

void lzw_check_decoder::fail(lzw_check_status status, std::string damage)
{
    // The first damage found is the one reported; a later call changes nothing.
    if (status_ != lzw_check_status::ok)
        return;
    status_ = status;
    damage_ = std::move(damage);
}

void lzw_check_decoder::start_codes()
{
    // With clear codes in use, 256 is reserved, so the first string entry is 257.
    code_width_ = 9;
    max_code_ = 511;
    next_code_ = block_mode_ ? 257 : 256;
    group_size_ = 9;
    group_fill_ = 0;
    group_start_ = bytes_in_;
}

bool lzw_check_decoder::feed(const unsigned char *data, std::size_t size)
{
    if (finished_ || status_ != lzw_check_status::ok)
        return false;
    std::size_t i = 0;
    // The header may be split over several calls, so its count is kept between them.
    while (header_count_ < 3 && i < size) {
        unsigned char b = data[i++];
        header_[header_count_++] = b;
        bytes_in_++;
        if ((header_count_ == 1 && b != 0x1F) || (header_count_ == 2 && b != 0x9D)) {
            damage_offset_ = bytes_in_ - 1;
            fail(lzw_check_status::not_compressed, "not in compressed format");
            return false;
        }
        if (header_count_ == 3) {
            // The low five bits give the width and the top bit turns on clear codes: 0x8C means 12
            // bits with them.
            max_width_ = b & 0x1F;
            block_mode_ = (b & 0x80) != 0;
            code_limit_ = 1u << max_width_;
            if (max_width_ > widest_) {
                damage_offset_ = 2;
                fail(lzw_check_status::too_wide, "compressed with " + std::to_string(max_width_) +
                                                     " bits, can only handle " + std::to_string(widest_) +
                                                     " bits");
                return false;
            }
            start_codes();
        }
    }
    while (i < size) {
        std::size_t n = std::min(size - i, group_size_ - group_fill_);
        std::memcpy(group_ + group_fill_, data + i, n);
        group_fill_ += n;
        bytes_in_ += n;
        i += n;
        if (group_fill_ == group_size_) {
            take_group(group_size_);
            if (status_ != lzw_check_status::ok)
                return false;
        }
    }
    return true;
}

bool lzw_check_decoder::finish()
{
    if (finished_)
        return status_ == lzw_check_status::ok;
    finished_ = true;
    // What was decoded before the damage is still handed out.
    if (status_ != lzw_check_status::ok) {
        flush();
        return false;
    }
    if (header_count_ < 2) {
        damage_offset_ = bytes_in_;
        fail(lzw_check_status::not_compressed, "not in compressed format");
        return false;
    }
    if (header_count_ == 2) {
        // The missing flags byte reads as all bits set: 31 bits.
        max_width_ = 31;
        damage_offset_ = 2;
        fail(lzw_check_status::too_wide,
             "compressed with 31 bits, can only handle " + std::to_string(widest_) + " bits");
        return false;
    }
    if (group_fill_ > 0)
        take_group(group_fill_);
    flush();
    return status_ == lzw_check_status::ok;
}

void lzw_check_decoder::take_group(std::size_t bytes)
{
    // A code is read only if all its bits are present. Nine bytes at 9 bits give a limit of 64,
    // hence eight codes; a last group of two bytes gives 8, hence one code, and its other 7 bits
    // are dropped.
    long limit = static_cast<long>(8 * bytes) - (code_width_ - 1);
    long offset = 0;
    unsigned mask = (1u << code_width_) - 1;
    // The rest of a group is skipped when the width grows or after a clear
    // code: the next code is the first of a group of the new width.
    while (!clear_pending_ && next_code_ <= max_code_ && offset < limit) {
        const unsigned char *p = group_ + (offset >> 3);
        // Three bytes suffice: a code has at most 16 bits and starts at most 7 bits into its first
        // byte.
        unsigned window = p[0] | p[1] << 8 | p[2] << 16;
        unsigned code = window >> (offset & 7) & mask;
        long at = offset;
        offset += code_width_;
        if (!take_code(code)) {
            damage_offset_ = group_start_ + static_cast<std::uint64_t>(at >> 3);
            return;
        }
    }
    if (next_code_ > max_code_) {
        code_width_++;
        // At the widest width the limit is one past the last entry: at 12 bits it is 4096, where
        // next_code_ stops, so the width stays.
        max_code_ = code_width_ == max_width_ ? code_limit_ : (1u << code_width_) - 1;
    }
    if (clear_pending_) {
        code_width_ = 9;
        max_code_ = 511;
        clear_pending_ = false;
    }
    group_size_ = static_cast<std::size_t>(code_width_);
    group_fill_ = 0;
    group_start_ = bytes_in_;
}

bool lzw_check_decoder::take_code(unsigned code)
{
    if (first_code_) {
        if (code > 255) {
            fail(lzw_check_status::bad_code, "first code " + std::to_string(code) + " is not a byte");
            return false;
        }
        first_code_ = false;
        previous_code_ = code;
        first_byte_ = static_cast<unsigned char>(code);
        emit(&first_byte_, 1);
        return true;
    }
    // The code after a clear code is never taken as another clear code.
    if (code == CLEAR_CODE && block_mode_ && !after_clear_) {
        clear_pending_ = true;
        after_clear_ = true;
        // The code after a clear still adds an entry, which lands in slot 256; later ones start at
        // 257.
        next_code_ = 256;
        return true;
    }
    after_clear_ = false;

    unsigned incoming = code;
    std::size_t sp = stack_.size();
    // A code equal to next_code_ names the entry about to be made: the previous string plus its
    // own first byte. After 97, code 257 gives "aa". With the table full no entry would follow, so
    // that is damage.
    if (code >= next_code_) {
        if (code > next_code_ || next_code_ >= code_limit_) {
            fail(lzw_check_status::bad_code,
                 "code " + std::to_string(code) + " above the next table entry " + std::to_string(next_code_));
            return false;
        }
        stack_[--sp] = first_byte_;
        code = previous_code_;
    }
    // The chain yields the last byte first, so the stack is filled from its end downwards. One
    // slot stays free for the final byte.
    while (code >= 256) {
        if (sp == 1) {
            fail(lzw_check_status::bad_code, "a string longer than the table can hold");
            return false;
        }
        stack_[--sp] = suffix_[code];
        code = prefix_[code];
    }
    first_byte_ = static_cast<unsigned char>(code);
    stack_[--sp] = first_byte_;
    emit(stack_.data() + sp, stack_.size() - sp);

    // A full table is kept as it is and decoding goes on with it.
    if (next_code_ < code_limit_) {
        prefix_[next_code_] = static_cast<std::uint16_t>(previous_code_);
        suffix_[next_code_] = first_byte_;
        next_code_++;
    }
    // By now code has been walked down to a single byte, so the code as read is kept.
    previous_code_ = incoming;
    return true;
}

void lzw_check_decoder::emit(const unsigned char *data, std::size_t size)
{
    // Bytes are counted even when there is no callback.
    bytes_out_ += size;
    if (!output_)
        return;
    while (size > 0) {
        std::size_t n = std::min(size, out_.size() - out_fill_);
        std::memcpy(out_.data() + out_fill_, data, n);
        out_fill_ += n;
        data += n;
        size -= n;
        if (out_fill_ == out_.size())
            flush();
    }
}

void lzw_check_decoder::flush()
{
    if (output_ && out_fill_ > 0)
        output_(out_.data(), out_fill_);
    out_fill_ = 0;
}
