// The decoder for compressed members: the engine, bound to the staging.
#include "lzw/lzw_decoder.h"

#include "lzw/staging.h"
#include "frontend/status_line.h"

#include <cstdio>
#include <cstring>

lzw_state<LZW_MAX_BITS> lzw_decoder_state;

namespace {

struct staging_input {
    int read_byte() { return ::read_byte(); }
    // A group that the input buffer holds whole is one 16-byte move; the
    // bytes past the group are never read as codes.
    int read_group(unsigned char *destination, int count)
    {
        if (count <= in_count - in_pos) {
            std::memcpy(destination, in_buffer + in_pos, 16);
            in_pos += count;
            return count;
        }
        return ::read_group(destination, count);
    }
};

[[noreturn]] void refuse(const char *message) { fatal_end(message, 1); }

}  // namespace

void lzw_reset()
{
    lzw_state<LZW_MAX_BITS> &s = lzw_decoder_state;
    s.clear_pending = 0;
    s.max_width = LZW_MAX_BITS;
    s.code_limit = LZW_TABLE_SIZE;
    s.block_mode = 0x80;
    s.code_width = s.max_code = s.next_code = 0;
}

void lzw_decode()
{
    lzw_reset();
    staging_input input;
    output_writer writer;
    lzw_status status = lzw_engine_decode(lzw_decoder_state, input, out_window, writer);
    // Data cut by a disk change that did not happen is not a damaged
    // stream.
    if (decode_cut)
        return;
    switch (status) {
    case lzw_status::done:
        return;
    case lzw_status::not_compressed:
        refuse("file not in compressed format\n");
    case lzw_status::too_wide: {
        char message[80];
        std::snprintf(message, sizeof message, "file compressed with %d bits, can only handle %d bits\n",
                      lzw_decoder_state.max_width, LZW_MAX_BITS);
        refuse(message);
    }
    case lzw_status::corrupt:
        refuse("corrupt input\n");
    }
}

void lzw_forget_table()
{
    static const lzw_state<LZW_MAX_BITS> fresh{};
    lzw_decoder_state = fresh;
}
