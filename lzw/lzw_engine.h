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

    // An entry: what the plain walk needs (prefix and suffix), and what
    // the copy needs (where in the output window its string was last
    // written, negative once it has left, its length and first byte, and
    // the epoch in which it is fixed).  A byte value's position lies beyond
    // every window, and one more entry takes the re-anchoring store of a
    // byte value.  Sixteen bytes, so that the table stays small.
    struct entry {
        std::int32_t position;
        std::uint32_t epoch;
        std::uint16_t length;
        std::uint16_t prefix;
        unsigned char first;
        unsigned char suffix;
    };
    entry table[table_size + 1] = {};
    std::uint32_t current_epoch = 0;

    unsigned char decode_stack[longest_string] = {};
    // A group is at most MaxBits bytes; 8 more let a code be taken with
    // one 8-byte load wherever it starts, and 8 more let an input copy a
    // group in one 16-byte move.
    unsigned char code_group[MaxBits + 16] = {};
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
    static constexpr int keep_bytes = Keep;
    static constexpr int reserve_bytes = Reserve;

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

// Copies n bytes forward, 16 at a time, the first 16 whatever n is: most
// strings are short, and one move without a loop serves them.  The source
// ends at or before the destination, so every byte that matters is read
// before anything here overwrites it; the bytes past n are overwritten by
// later output.
inline void copy_forward(unsigned char *to, const unsigned char *from, int n)
{
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + 8, &b, 8);
    for (int i = 16; i < n; i += 16) [[unlikely]] {
        std::memcpy(&a, from + i, 8);
        std::memcpy(&b, from + i + 8, 8);
        std::memcpy(to + i, &a, 8);
        std::memcpy(to + i + 8, &b, 8);
    }
}

}  // namespace lzw_detail

// Decodes one complete stream from in into out (an lzw_window), handing
// every complete chunk to writer.  Returns done when the data is used up,
// or the reason it stopped: then nothing more is read, and out holds what
// was decoded before it.
//
// The hot values live in locals for the loop: the table's byte arrays may
// alias anything, and the compiler would reload every one of them after
// each byte stored.  They go back to the state before each group is read
// and when the stream ends.
template <int MaxBits, class In, class Window, class Writer>
lzw_status lzw_engine_decode(lzw_state<MaxBits> &s, In &in, Window &out, Writer &writer)
{
    using lzw_detail::copy_forward;
    using entry = typename lzw_state<MaxBits>::entry;
    constexpr int table_size = lzw_state<MaxBits>::table_size;
    entry *const table = s.table;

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
    // Every fixed entry carries the current epoch; the byte values are
    // fixed in every epoch.
    std::uint32_t live = ++s.current_epoch;
    for (int c = 255; c >= 0; c--)
        table[c] = entry{INT32_MAX, live, 1, 0, static_cast<unsigned char>(c), static_cast<unsigned char>(c)};
    s.next_code = s.block_mode ? 257 : 256;

    // The bytes themselves, for the copy of a one-byte string.
    static const auto byte_values = [] {
        struct bytes { unsigned char v[256 + 16]; } t{};  // room for the 16-byte copy
        for (int c = 0; c < 256; c++)
            t.v[c] = static_cast<unsigned char>(c);
        return t;
    }();

    int width = s.code_width, max_code = s.max_code, next_code = s.next_code;
    const int code_limit = s.code_limit;
    const int clear_code = s.block_mode ? 256 : -1;
    bool clear_pending = false;
    int bit_offset = s.group_bit_offset, bit_limit = s.group_bit_limit;
    std::uint32_t mask = (1u << width) - 1;

    // The output: base is the stream offset of window[0], fill the bytes
    // in the window, written the stream offset up to which chunks are out.
    std::int64_t base = 0, written = 0;
    std::int32_t fill = 0;
    unsigned char *const window = out.bytes;
    constexpr std::int64_t window_size = sizeof(out.bytes) - Window::reserve_bytes - 16;
    constexpr std::int64_t keep = Window::keep_bytes;
    constexpr int chunk = Window::chunk;
    static_assert(Window::reserve_bytes >= 8 * lzw_state<MaxBits>::longest_string + 8,
                  "the reserve holds the strings of a whole group");

    auto finish = [&](lzw_status status) {
        s.code_width = width;
        s.max_code = max_code;
        s.next_code = next_code;
        s.clear_pending = clear_pending;
        s.group_bit_offset = bit_offset;
        s.group_bit_limit = bit_limit;
        out.base = base;
        out.total = base + fill;
        out.written = written;
        return status;
    };

    // Makes codes available: a new group is read when one is asked for
    // after a clear code, when the group is used up, or when the table has
    // outgrown the width.  The rest of a group is skipped in the first and
    // last cases: the writer padded the group out before it switched, since
    // a reader only learns of the change after taking the whole group.
    // Returns 0 when codes are left in the group, 1 for a new group, -1 at
    // the end of the data, which leaves no group pending, so the next
    // stream starts on a fresh group even when this one ended at a width
    // change or on a clear code.
    auto codes_ready = [&]() -> int {
        if (!(clear_pending | (bit_offset >= bit_limit) | (next_code > max_code)))
            return 0;
        if (next_code > max_code) {
            width++;
            max_code = width == s.max_width ? code_limit : (1 << width) - 1;
        }
        if (clear_pending) {
            width = 9;
            max_code = 511;
            clear_pending = false;
        }
        mask = (1u << width) - 1;
        int got = in.read_group(s.code_group, width);
        bit_offset = 0;
        if (got <= 0) {
            bit_limit = 0;
            return -1;
        }
        bit_limit = got * 8 - (width - 1);
        return 1;
    };
    auto take_code = [&]() -> int {
        std::uint64_t bits;
        std::memcpy(&bits, s.code_group + (bit_offset >> 3), 8);
        bit_offset += width;
        return static_cast<int>((bits >> ((bit_offset - width) & 7)) & mask);
    };

    if (codes_ready() < 0)
        return finish(lzw_status::done);
    int previous_code = take_code();
    int first_byte = previous_code & 0xff;
    std::int32_t previous_position = 0;  // in the window, as the entries' positions
    window[0] = static_cast<unsigned char>(first_byte);
    fill = 1;

    // One code after the first: its string goes to the output and the
    // entry it completes goes to the table.  Returns false for a chain too
    // long for any table: a corrupt stream.  Every field is read into a
    // local before the string is stored: a store of bytes may alias them.
    auto decode_code = [&](int code) -> bool {
        const int incoming_code = code;
        const std::int32_t here = fill;
        unsigned char *const to = window + here;
        const entry previous = table[previous_code];
        const bool previous_fixed = previous.epoch == live;
        const entry e = table[code];
        int n;
        // A defined entry carries the live epoch only below next_code.
        if ((e.epoch == live) & (e.position >= 0)) [[likely]] {
            // A fixed string: one copy out of the output already written.
            const bool is_byte = code < 256;
            const unsigned char *from = is_byte ? byte_values.v + code : window + e.position;
            n = e.length;
            first_byte = e.first;
            table[is_byte ? table_size : code].position = here;
            copy_forward(to, from, n);
        } else if (code >= next_code && previous_fixed && previous_position >= 0) {
            // The entry being defined: the previous string, which was just
            // written, and its own first byte.
            n = previous.length;
            copy_forward(to, window + previous_position, n);
            to[n] = static_cast<unsigned char>(first_byte);
            n++;
            first_byte = previous.first;
        } else {
            // The plain way: push the chain, last byte first, and write it
            // out in forward order.
            int depth = 0;
            if (code >= next_code) {
                s.decode_stack[depth++] = static_cast<unsigned char>(first_byte);
                code = previous_code;
            }
            while (code >= 256) {
                if (depth >= lzw_state<MaxBits>::longest_string - 1)
                    return false;
                s.decode_stack[depth++] = table[code].suffix;
                code = table[code].prefix;
            }
            first_byte = code;
            s.decode_stack[depth++] = static_cast<unsigned char>(code);
            n = depth;
            for (int i = 0; i < n; i++)
                to[i] = s.decode_stack[n - 1 - i];
        }

        if (next_code < code_limit) [[likely]] {
            // Its string is the previous string and this string's first
            // byte, which stand side by side in the output.
            table[next_code++] = entry{previous_position, previous_fixed ? live : 0,
                                       static_cast<std::uint16_t>(previous.length + 1),
                                       static_cast<std::uint16_t>(previous_code), previous.first,
                                       static_cast<unsigned char>(first_byte)};
        }
        previous_code = incoming_code;
        previous_position = here;
        fill = here + n;
        return true;
    };

    // Chunks are handed on after each group: no input is taken between the
    // codes of a group, so every write still comes before the next read.
    auto write_chunks = [&] {
        while (base + fill - written >= chunk) {
            writer(window + (written - base), chunk);
            written += chunk;
        }
    };

    bool after_clear = false;
    for (;;) {
        const int ready = codes_ready();
        if (ready < 0) {
            write_chunks();
            return finish(lzw_status::done);
        }
        if (fill > window_size) [[unlikely]] {
            // Less than a chunk is ever waiting, so what moves out of the
            // window has been written.
            const std::int32_t shift = static_cast<std::int32_t>(fill - keep);
            std::memmove(window, window + shift, static_cast<std::size_t>(keep));
            base += shift;
            fill = static_cast<std::int32_t>(keep);
            for (int k = 256; k < table_size; k++)
                table[k].position = table[k].position >= shift ? table[k].position - shift : -1;
            previous_position = previous_position >= shift ? previous_position - shift : -1;
        }
        // The codes this group still holds, and no more than the table can
        // take before the width must grow, which the next group read sees.
        // A new group yields its first code whatever its size: at the end
        // of the data a group too short for one whole code still gives one,
        // its missing bits those of the group before, as the classic
        // reader has it.
        int steps = bit_limit > bit_offset ? (bit_limit - bit_offset + width - 1) / width : 0;
        if (ready > 0 && steps == 0)
            steps = 1;
        if (next_code < code_limit && max_code - next_code + 1 < steps)
            steps = max_code - next_code + 1;
        if (after_clear) {
            // The code after a clear code is decoded like any other, even 256.
            after_clear = false;
            if (!decode_code(take_code())) {
                write_chunks();
                return finish(lzw_status::corrupt);
            }
            steps--;
        }
        for (; steps > 0; steps--) {
            int code = take_code();
            if (code == clear_code) [[unlikely]] {
                clear_pending = true;
                next_code = 256;
                live = ++s.current_epoch;
                for (int c = 0; c < 256; c++)
                    table[c].epoch = live;
                after_clear = true;
                break;
            }
            if (!decode_code(code)) [[unlikely]] {
                write_chunks();
                return finish(lzw_status::corrupt);
            }
        }
        write_chunks();
    }
}
