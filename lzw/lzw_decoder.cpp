// The decoder's state for compressed members, and the words of its
// refusals.
#include "lzw/lzw_decoder.h"

#include <cstdio>

lzw_state<LZW_MAX_BITS> lzw_decoder_state;

// Sets only the fields named here and leaves the table's entries as the last stream left them;
// lzw_forget_table replaces the whole state.
void lzw_reset()
{
    lzw_state<LZW_MAX_BITS> &s = lzw_decoder_state;
    s.clear_pending = 0;
    s.max_width = LZW_MAX_BITS;
    s.code_limit = LZW_TABLE_SIZE;
    // The same bit that the encoder sets in the stream's third byte for block mode.
    s.block_mode = 0x80;
    s.code_width = s.max_code = s.next_code = 0;
}

void lzw_refusal(lzw_status status, char *message, std::size_t size)
{
    switch (status) {
    case lzw_status::done:
        std::snprintf(message, size, "%s", "");
        return;
    case lzw_status::not_compressed:
        std::snprintf(message, size, "file not in compressed format\n");
        return;
    case lzw_status::too_wide:
        // The width comes from the shared state, so ask for this message before lzw_reset puts
        // max_width back to 12.
        std::snprintf(message, size, "file compressed with %d bits, can only handle %d bits\n",
                      lzw_decoder_state.max_width, LZW_MAX_BITS);
        return;
    case lzw_status::corrupt:
        std::snprintf(message, size, "corrupt input\n");
        return;
    }
}

void lzw_forget_table()
{
    static const lzw_state<LZW_MAX_BITS> fresh{};
    lzw_decoder_state = fresh;
}
