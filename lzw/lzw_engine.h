// The decoding engine behind the installer's decoder and the tools: the
// rules of the compress format's reader, made fast.
//
// The rules are those of the plain reader: codes of 9 bits growing to the
// stream's largest width, read in groups of as many bytes as the width;
// the rest of a group is skipped when the width grows and after a clear
// code; a code at or above the next free entry stands for the previous
// string and its first byte; entries are never cleared, a clear code only
// starts the table over; the table stops growing when it is full.
//
// What makes it fast: every entry keeps its string's length and first
// byte, and where in the output its string was last written.  A string is
// then one forward copy out of the output already written (8 bytes at a
// time, over-copying into slack that later output overwrites), not a walk
// of its chain with a stack.  The copy is only taken for an entry whose
// whole chain was defined since the last clear code of this stream (its
// "epoch"): only then is the string fixed.  Everything else, as a corrupt
// stream makes, goes the plain way, chain by chain, so the output is byte
// for byte the plain reader's for every input.
//
// The engine is a template over its input and output, so that the calls of
// its inner loop bind statically:
//   In:  int read_byte();                            0-255, or -1 at the end
//        int read_group(unsigned char *to, int n);   bytes copied, fewer only at the end
//   Out: see lzw_window_output below.
#pragma once

#include <cstdint>
#include <cstring>

enum class lzw_status {
    done,            // the data is used up
    not_compressed,  // the magic bytes are missing
    too_wide,        // more bits than the engine's table holds (width in state.max_width)
    corrupt,         // a string longer than any the table can hold: a looping chain
};

template <int MaxBits>
struct lzw_state {
    static constexpr int table_size = 1 << MaxBits;
    // The longest string of a table: a byte for every entry from 256 up,
    // one for the byte value its chain ends in, and one for the first byte
    // added when a code is the one being defined.
    static constexpr int longest_string = table_size - 256 + 2;

    std::int32_t code_width = 0;
    std::int32_t max_code = 0;
    std::int32_t max_width = 0;
    std::int32_t code_limit = 0;
    std::int32_t block_mode = 0;
    std::int32_t next_code = 0;
    std::int32_t clear_pending = 0;

    std::uint16_t prefix[table_size] = {};
    unsigned char suffix[table_size] = {};
    // The fast path's knowledge of each entry.
    std::uint16_t length[table_size] = {};
    unsigned char first[table_size] = {};
    std::int64_t position[table_size] = {};
    std::uint32_t epoch[table_size] = {};
    std::uint32_t current_epoch = 0;

    unsigned char decode_stack[longest_string] = {};
    // A group is at most MaxBits bytes; 8 more let a code be taken with
    // one 8-byte load wherever it starts.
    unsigned char code_group[MaxBits + 8] = {};
    std::int32_t group_bit_offset = 0;
    std::int32_t group_bit_limit = 0;
};

// An output window: the decoded bytes of one stream, kept long enough
// that strings can be copied out of them, and handed to a writer in chunks
// of exactly Chunk bytes as soon as each is complete (the last, at finish,
// may be shorter).  When the window is full, its last Keep bytes move to
// its front.  Reserve is room for the longest string at the end.  A writer
// is callable as writer(const unsigned char *bytes, int count).
template <int Window, int Keep, int Chunk, int Reserve>
struct lzw_window {
    static_assert(Keep % Chunk == 0 && Window % Chunk == 0 && Keep < Window && Keep >= Chunk);

    static constexpr int chunk = Chunk;

    unsigned char bytes[Window + Reserve + 16];
    std::int64_t base = 0;     // stream offset of bytes[0]
    std::int64_t total = 0;    // bytes decoded
    std::int64_t written = 0;  // bytes handed to the writer

    void start() { base = total = written = 0; }
    std::int64_t position() const { return total; }
    int pending() const { return static_cast<int>(total - written); }

    unsigned char *reserve()
    {
        if (total - base > Window) {
            // Less than a chunk is ever waiting, so what moves out of the
            // window has been written.
            std::int64_t keep_from = total - Keep;
            std::memmove(bytes, bytes + (keep_from - base), Keep);
            base = keep_from;
        }
        return bytes + (total - base);
    }

    // The bytes at stream offset pos, or null when they have left.
    const unsigned char *history(std::int64_t pos) const { return pos >= base ? bytes + (pos - base) : nullptr; }

    template <class Writer>
    void commit(int n, Writer &writer)
    {
        total += n;
        while (total - written >= Chunk) {
            writer(bytes + (written - base), Chunk);
            written += Chunk;
        }
    }

    template <class Writer>
    void finish(Writer &writer)
    {
        if (total > written) {
            int rest = static_cast<int>(total - written);
            writer(bytes + (written - base), rest);
            written += rest;
        }
    }
};

namespace lzw_detail {

// Copies n bytes forward in 8-byte steps.  The source ends at or before
// the destination, so every byte that matters is read before anything
// here overwrites it; the bytes past n are overwritten by later output.
inline void copy_forward(unsigned char *to, const unsigned char *from, int n)
{
    for (int i = 0; i < n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, from + i, 8);
        std::memcpy(to + i, &v, 8);
    }
}

template <int MaxBits, class In>
inline int read_code(lzw_state<MaxBits> &s, In &in)
{
    if (s.clear_pending > 0 || s.group_bit_offset >= s.group_bit_limit || s.next_code > s.max_code) {
        // The rest of a group is skipped when the width changes and after a
        // clear code: the writer padded the group out before it switched,
        // since a reader only learns of the change after taking the group.
        if (s.next_code > s.max_code) {
            s.code_width++;
            s.max_code = s.code_width == s.max_width ? s.code_limit : (1 << s.code_width) - 1;
        }
        if (s.clear_pending > 0) {
            s.code_width = 9;
            s.max_code = 511;
            s.clear_pending = 0;
        }
        int got = in.read_group(s.code_group, s.code_width);
        s.group_bit_offset = 0;
        // The end of the data leaves no group pending, so the next stream
        // starts on a fresh group even when this one ended at a width
        // change or on a clear code.
        if (got <= 0) {
            s.group_bit_limit = 0;
            return -1;
        }
        s.group_bit_limit = got * 8 - (s.code_width - 1);
    }
    std::uint64_t bits;
    std::memcpy(&bits, s.code_group + (s.group_bit_offset >> 3), 8);
    int code = static_cast<int>((bits >> (s.group_bit_offset & 7)) & ((1u << s.code_width) - 1));
    s.group_bit_offset += s.code_width;
    return code;
}

}  // namespace lzw_detail

// Decodes one complete stream from in into window, handing every chunk to
// writer.  Returns done when the data is used up, or the reason it stopped:
// then nothing more is read, and the window holds what was decoded.
template <int MaxBits, class In, class Window, class Writer>
lzw_status lzw_engine_decode(lzw_state<MaxBits> &s, In &in, Window &out, Writer &writer)
{
    using lzw_detail::copy_forward;
    using lzw_detail::read_code;
    constexpr int table_size = lzw_state<MaxBits>::table_size;

    s.clear_pending = 0;
    s.max_width = MaxBits;
    s.code_limit = table_size;
    s.block_mode = 0x80;
    s.code_width = s.max_code = s.next_code = 0;
    out.start();

    if (in.read_byte() != 0x1f || in.read_byte() != 0x9d)
        return lzw_status::not_compressed;
    int flags = in.read_byte();  // the end of the data reads as all bits set
    s.max_width = flags & 0x1f;
    s.block_mode = flags & 0x80;
    if (s.max_width > MaxBits)
        return lzw_status::too_wide;
    s.code_limit = 1 << s.max_width;

    s.code_width = 9;
    s.max_code = 511;
    for (int c = 255; c >= 0; c--) {
        s.prefix[c] = 0;
        s.suffix[c] = static_cast<unsigned char>(c);
    }
    s.next_code = s.block_mode ? 257 : 256;
    std::uint32_t live = ++s.current_epoch;  // the table's epoch: this stream, since its last clear code

    int code = read_code(s, in);
    if (code == -1)
        return lzw_status::done;
    int previous_code = code;
    int first_byte = code & 0xff;
    std::int64_t previous_position = out.position();
    *out.reserve() = static_cast<unsigned char>(first_byte);
    out.commit(1, writer);

    for (;;) {
        code = read_code(s, in);
        if (code == -1)
            return lzw_status::done;
        if (code == 256 && s.block_mode) {
            s.clear_pending = 1;
            s.next_code = 256;
            live = ++s.current_epoch;
            code = read_code(s, in);
            if (code == -1)
                return lzw_status::done;
        }
        const int incoming_code = code;
        unsigned char *to = out.reserve();
        const std::int64_t here = out.position();
        int n;
        // Whether previous_code's string is fixed: a byte, or an entry whose
        // chain was all defined since the last clear.
        const bool previous_fixed = previous_code < 256 || s.epoch[previous_code] == live;

        if (code >= s.next_code && previous_fixed) {
            // The entry being defined: the previous string, which was just
            // written, and its own first byte.
            int len = previous_code < 256 ? 1 : s.length[previous_code];
            copy_forward(to, out.history(previous_position), len);
            to[len] = static_cast<unsigned char>(first_byte);
            n = len + 1;
            first_byte = previous_code < 256 ? previous_code : s.first[previous_code];
        } else if (code < 256) {
            to[0] = static_cast<unsigned char>(code);
            n = 1;
            first_byte = code;
        } else if (code < s.next_code && s.epoch[code] == live && out.history(s.position[code])) {
            n = s.length[code];
            copy_forward(to, out.history(s.position[code]), n);
            first_byte = s.first[code];
            s.position[code] = here;
        } else {
            // The plain way: push the chain, last byte first, and write it
            // out in forward order.
            int depth = 0;
            if (code >= s.next_code) {
                s.decode_stack[depth++] = static_cast<unsigned char>(first_byte);
                code = previous_code;
            }
            while (code >= 256) {
                if (depth >= lzw_state<MaxBits>::longest_string - 1)
                    return lzw_status::corrupt;
                s.decode_stack[depth++] = s.suffix[code];
                code = s.prefix[code];
            }
            first_byte = code;
            s.decode_stack[depth++] = static_cast<unsigned char>(code);
            n = depth;
            for (int i = 0; i < n; i++)
                to[i] = s.decode_stack[n - 1 - i];
        }

        if (s.next_code < s.code_limit) {
            const int k = s.next_code;
            s.prefix[k] = static_cast<std::uint16_t>(previous_code);
            s.suffix[k] = static_cast<unsigned char>(first_byte);
            if (previous_fixed) {
                // Its string is the previous string and this string's first
                // byte, which stand side by side in the output.
                s.epoch[k] = live;
                s.length[k] = static_cast<std::uint16_t>((previous_code < 256 ? 1 : s.length[previous_code]) + 1);
                s.first[k] = static_cast<unsigned char>(previous_code < 256 ? previous_code : s.first[previous_code]);
                s.position[k] = previous_position;
            } else {
                s.epoch[k] = 0;
            }
            s.next_code++;
        }
        previous_code = incoming_code;
        previous_position = here;
        out.commit(n, writer);
    }
}
