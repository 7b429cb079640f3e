// The LZW decoder for compressed members.
#include "lzw/lzw_decoder.h"

#include "lzw/staging.h"
#include "platform/process.h"

#include <cstdio>

namespace {

std::int32_t code_width;
std::int32_t max_code;
std::int32_t max_width;
std::int32_t code_limit;
std::int32_t block_mode;
std::int32_t next_code;
std::int32_t clear_pending;

std::uint16_t prefix_table[LZW_TABLE_SIZE];
unsigned char suffix_table[LZW_TABLE_SIZE];

// The longest string a table of 4096 entries can hold: one byte for each
// entry from 256 to 4095, one for the byte value its chain ends in, and
// one for the first byte pushed when a code is the one being defined.
constexpr int DECODE_STACK_SIZE = LZW_TABLE_SIZE - 256 + 2;
unsigned char decode_stack[DECODE_STACK_SIZE];

unsigned char code_group[LZW_MAX_BITS];
std::int32_t group_bit_offset;
std::int32_t group_bit_limit;

[[noreturn]] void refuse(const char *message)
{
    error_output(message);
    process_exit(1);
}

}  // namespace

void lzw_reset()
{
    clear_pending = 0;
    max_width = LZW_MAX_BITS;
    code_limit = LZW_TABLE_SIZE;
    block_mode = 0x80;
    code_width = 0;
    max_code = 0;
    next_code = 0;
}

int lzw_read_code()
{
    if (clear_pending > 0 || group_bit_offset >= group_bit_limit || next_code > max_code) {
        // Whatever codes are left in the group are skipped when the width
        // changes or after a clear code: the writer padded the group out
        // before it switched, since a reader only learns of the change
        // after it has taken the whole group.
        if (next_code > max_code) {
            code_width++;
            max_code = code_width == max_width ? code_limit : (1 << code_width) - 1;
        }
        if (clear_pending > 0) {
            code_width = 9;
            max_code = 511;
            clear_pending = 0;
        }
        int got = read_group(code_group, code_width);
        group_bit_offset = 0;
        // The end of the data leaves no group pending, so the next stream
        // starts on a fresh group even when this one ended at a width
        // change or on a clear code.
        if (got <= 0) {
            group_bit_limit = 0;
            return -1;
        }
        group_bit_limit = got * 8 - (code_width - 1);
    }

    // A code spans at most three bytes of the group at widths up to 12.
    int byte = group_bit_offset >> 3;
    int shift = group_bit_offset & 7;
    std::uint32_t bits = code_group[byte];
    if (byte + 1 < LZW_MAX_BITS)
        bits |= static_cast<std::uint32_t>(code_group[byte + 1]) << 8;
    if (byte + 2 < LZW_MAX_BITS)
        bits |= static_cast<std::uint32_t>(code_group[byte + 2]) << 16;
    int code = static_cast<int>((bits >> shift) & ((1u << code_width) - 1));
    group_bit_offset += code_width;
    return code;
}

void lzw_decode()
{
    lzw_reset();

    if (read_byte() != 0x1f || read_byte() != 0x9d)
        refuse("file not in compressed format\n");
    int flags = read_byte();  // the end of the data reads as all bits set
    max_width = flags & 0x1f;
    block_mode = flags & 0x80;
    if (max_width > LZW_MAX_BITS) {
        char message[80];
        std::snprintf(message, sizeof message, "file compressed with %d bits, can only handle %d bits\n", max_width,
                      LZW_MAX_BITS);
        refuse(message);
    }
    code_limit = 1 << max_width;

    code_width = 9;
    max_code = 511;
    for (int c = 255; c >= 0; c--) {
        prefix_table[c] = 0;
        suffix_table[c] = static_cast<unsigned char>(c);
    }
    next_code = block_mode ? 257 : 256;

    int code = lzw_read_code();
    if (code == -1)
        return;
    int previous_code = code;
    int first_byte = code & 0xff;
    write_byte(first_byte);

    for (;;) {
        code = lzw_read_code();
        if (code == -1)
            return;
        if (code == LZW_CLEAR && block_mode) {
            clear_pending = 1;
            next_code = 256;
            code = lzw_read_code();
            if (code == -1)
                return;
        }
        int incoming_code = code;
        int depth = 0;
        if (code >= next_code) {
            decode_stack[depth++] = static_cast<unsigned char>(first_byte);
            code = previous_code;
        }
        // A corrupt stream can make a chain loop or run longer than any
        // string of the table; it is refused before the stack overflows.
        while (code >= 256) {
            if (depth >= DECODE_STACK_SIZE - 1)
                refuse("corrupt input\n");
            decode_stack[depth++] = suffix_table[code];
            code = prefix_table[code];
        }
        first_byte = code;
        decode_stack[depth++] = static_cast<unsigned char>(code);
        while (depth > 0)
            write_byte(decode_stack[--depth]);

        if (next_code < code_limit) {
            prefix_table[next_code] = static_cast<std::uint16_t>(previous_code);
            suffix_table[next_code] = static_cast<unsigned char>(first_byte);
            next_code++;
        }
        previous_code = incoming_code;
    }
}
