// The decoding engine behind the installer's decoder and the tools: the
// rules of the compress format's reader, made fast.
//
// The rules are those of the plain reader: codes of 9 bits growing to the
// stream's largest width, read in groups of as many bytes as the width;
// the rest of a group is skipped when the width grows and after a clear
// code; a code at the next free entry stands for the previous string and
// its first byte, and one above it is damage; entries are never cleared, a clear code only
// starts the table over; the table stops growing when it is full.
//
// What makes it fast: every entry keeps its string's length and where in
// the output window the string stands (its "slot"), so a string is one
// forward copy out of the output already written, 16 bytes at a time,
// over-copying into slack that later output overwrites.  A group of 8
// codes of one width is decoded with the width a constant: per code one
// load of its bits, one of its entry, and one store of the entry it
// defines.
//
// A slot is kept only for an entry whose whole chain was defined since the
// last clear code of this stream: only then is its string fixed.  Such an
// entry loses its slot when its string leaves the window, and gets a new
// one the next time it is written.  Everything else, as a corrupt stream
// makes, goes the plain way, chain by chain, so that the output is byte
// for byte the plain reader's for every input.
//
// The engine is a template over its input and output, so that the calls of
// its inner loop bind statically:
//   In:  int read_byte();                            0-255, or -1 at the end
//        int read_group(unsigned char *to, int n);   bytes copied, fewer only at the end
//   Out: see lzw_window below.
// A writer that keeps a CRC of the output may also learn of the fixed
// strings as they are written (lzw_string_writer below), so that it can
// join a repeated string's CRC instead of summing its bytes again.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

enum class lzw_status {
    done,            // the data is used up
    not_compressed,  // the magic bytes are missing
    too_wide,        // more bits than the engine's table holds (width in state.max_width)
    corrupt,         // a code above the next free entry, or a string longer than any the
                     // table can hold (a looping chain); in a strict decode also any
                     // code no well-formed stream holds
};

// What a strict decode found wrong, when it returns corrupt.
enum class lzw_damage {
    none,
    first_code_not_a_byte,  // damage_code is the first code
    code_above_next_entry,  // damage_code is above damage_next_code, or at it when the table is full
    string_too_long,        // a chain longer than the table: a loop
};

template <int MaxBits>
struct lzw_state {
    // A stream of 9 bits reads codes of 10 once its table is full.
    static_assert(MaxBits >= 10 && MaxBits <= 16);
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

    // An entry, in one word: bits 0-31 its slot, an index into the
    // window's storage (0: no copy, the string is not fixed; -1: fixed,
    // but it has left the window), bits 32-47 its prefix code, bits 48-63
    // the length of its string.  The suffixes stand apart, as only the
    // plain walk reads them.
    std::uint64_t entries[table_size] = {};
    unsigned char suffixes[table_size] = {};
    // Entries from 256 below this may hold a slot of the last stream.
    std::int32_t slots_below = 0;

    lzw_damage damage = lzw_damage::none;
    std::int32_t damage_code = 0;
    std::int32_t damage_next_code = 0;
    std::int32_t damage_bit = 0;  // where in its group the code began

    unsigned char decode_stack[longest_string] = {};
    // A group is at most MaxBits bytes; 16 more let an input copy it in
    // one 16-byte move, which the codes are then loaded from, within one
    // cache line.
    alignas(64) unsigned char code_group[MaxBits + 16] = {};
    std::int32_t group_bit_offset = 0;
    std::int32_t group_bit_limit = 0;
};

// An output window: the decoded bytes of one stream, kept long enough
// that strings can be copied out of them, and handed to a writer in chunks
// of exactly Chunk bytes as soon as each is complete (the last, at finish,
// may be shorter).  When the window is full, its last Keep bytes move to
// its front.  Reserve is room behind it for the strings of a whole group
// (8 times lzw_state::longest_string, and 16).  A writer is callable as
// writer(const unsigned char *bytes, int count).
template <int Window, int Keep, int Chunk, int Reserve>
struct lzw_window {
    static_assert(Keep % Chunk == 0 && Window % Chunk == 0 && Keep < Window && Keep >= Chunk);

    static constexpr int chunk = Chunk;
    static constexpr int window_bytes = Window;
    static constexpr int keep_bytes = Keep;
    static constexpr int reserve_bytes = Reserve;
    // The storage begins with the 256 byte values, the strings of the
    // entries 0-255, after room that keeps every slot above 0; the
    // window's bytes follow them.
    static constexpr int front = 512;
    static constexpr int slack = 64;  // over-copying past the reserve

    unsigned char storage[front + Window + Reserve + slack];
    std::int64_t base = 0;     // stream offset of storage[front]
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
            std::memmove(storage + front, storage + front + (keep_from - base), Keep);
            base = keep_from;
        }
        return storage + front + (total - base);
    }

    // The bytes at stream offset pos, or null when they have left.
    const unsigned char *history(std::int64_t pos) const
    {
        return pos >= base ? storage + front + (pos - base) : nullptr;
    }

    template <class Writer>
    void commit(int n, Writer &writer)
    {
        total += n;
        while (total - written >= Chunk) {
            writer(storage + front + (written - base), Chunk);
            written += Chunk;
        }
    }

    template <class Writer>
    void finish(Writer &writer)
    {
        if (total > written) {
            int rest = static_cast<int>(total - written);
            writer(storage + front + (written - base), rest);
            written += rest;
        }
    }
};

// A writer that is told of fixed strings:
//   fixed_string(code, prefix, at, bytes, n): the string of code, n bytes
//     just written at bytes, stream offset at, is fixed: it is code's
//     string, the string of prefix and one byte more, until the next
//     forget_strings.  Every output byte before it is written, and no
//     chunk handed on so far reaches past at.
//   forget_strings(): the table starts over.
template <class Writer>
concept lzw_string_writer = requires(Writer &w, const unsigned char *bytes) {
    w.fixed_string(0, 0, std::int64_t{0}, bytes, 0);
    w.forget_strings();
};

namespace lzw_detail {

constexpr std::uint64_t slot_bits = 0xffffffffu;
constexpr std::uint64_t length_one = std::uint64_t{1} << 48;
constexpr std::uint64_t length_bits = ~std::uint64_t{0} << 48;

__attribute__((always_inline)) inline void copy16(unsigned char *to, const unsigned char *from)
{
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + 8, &b, 8);
}

// The rest of a string longer than 16 bytes; out of line, as few are.
// The source ends at or before the destination begins, so the two do not
// overlap.
__attribute__((noinline)) inline void copy_rest(unsigned char *to, const unsigned char *from, int n)
{
    if (n <= 64) {
        for (int i = 16; i < n; i += 16)
            copy16(to + i, from + i);
    } else {
        std::memcpy(to + 16, from + 16, static_cast<std::size_t>(n - 16));
    }
}

// Copies n bytes forward, the first 16 whatever n is: most strings are
// short, and one move without a loop serves them.  The source ends at or
// before the destination, so every byte that matters is read before
// anything here overwrites it; the bytes past n are overwritten by later
// output.
__attribute__((always_inline)) inline void copy_forward(unsigned char *to, const unsigned char *from, int n)
{
    copy16(to, from);
    if (n > 16) [[unlikely]]
        copy_rest(to, from, n);
}

// The code that starts at bit Bit of a group: one load of the two bytes
// that hold it, or of four where it spans three, a shift and a mask.
template <int Bit, int Width>
__attribute__((always_inline)) inline int group_code(const unsigned char *group)
{
    constexpr int shift = Bit % 8;
    if constexpr (shift + Width <= 16) {
        std::uint16_t word;
        std::memcpy(&word, group + Bit / 8, 2);
        std::uint32_t bits = word;
        bits >>= shift;
        if constexpr (shift + Width < 16)
            bits &= (1u << Width) - 1;
        return static_cast<int>(bits);
    } else {
        std::uint32_t bits;
        std::memcpy(&bits, group + Bit / 8, 4);
        return static_cast<int>((bits >> shift) & ((1u << Width) - 1));
    }
}

// Where a run of whole groups starts and how it ends.
struct group_run {
    std::uint64_t *entries;
    unsigned char *suffixes;
    unsigned char *bytes;        // the window's storage
    std::int64_t origin;         // the stream offset of bytes[0]
    unsigned char *group;        // the group read last, and the next ones
    unsigned char *to;           // where the next string goes
    unsigned char *chunk_at;     // where the output completes the next chunk
    unsigned char *slide_at;     // past which the window must move on
    int next_code;
    int define_last;             // the last next_code at which a group may define its 8 entries
    std::uint64_t pending;       // the entry the next code completes, less its slot
    std::uint32_t pending_slot;  // its slot: the previous string's, when that is fixed
    // What it leaves: the last code decoded (-1: none), at which code of
    // its last group it stopped (8: none), and the result for the caller.
    int last_code = -1;
    int stopped_at = 8;
    int result = 0;
};

// copy_rest for the string of the code at bit of the group, and then the
// writer is told of it.  Out of line, and the code and its entry are found
// again here, so that the loop of run_groups keeps its registers.  One
// serves every width and place in the group, so that it costs little room.
template <class Writer>
__attribute__((noinline)) void copy_rest_telling(const group_run &r, Writer &writer, unsigned char *to,
                                                 const unsigned char *from, int n, int bit, int width)
{
    copy_rest(to, from, n);
    std::uint32_t bits;
    std::memcpy(&bits, r.group + bit / 8, 4);
    const int code = static_cast<int>((bits >> (bit % 8)) & ((1u << width) - 1));
    const int prefix = static_cast<int>(r.entries[code] >> 32) & 0xffff;
    writer.fixed_string(code, prefix, r.origin + (to - r.bytes), to, n);
}

// Whole groups of 8 codes of width W, decoded as long as every code finds
// a fixed string in the window, the width stays and, Define, the table
// takes all 8 entries of a group (else it is full and takes none).  The
// first group is in r.group; the next are read from in, each after
// flush(to) has handed on the chunks completed before it and returned
// where the next completes.  Out of line, so that its values stay in
// registers whatever the caller holds.
template <int W, bool Define, class In, class Flush, class Writer>
__attribute__((noinline)) void run_groups(group_run &r, In &in, Flush &flush, Writer &writer)
{
    std::uint64_t *const entries = r.entries;
    unsigned char *const suffixes = r.suffixes;
    unsigned char *const bytes = r.bytes;
    unsigned char *const group = r.group;
    unsigned char *const slide_at = r.slide_at;
    const int define_last = r.define_last;
    unsigned char *to = r.to;
    unsigned char *chunk_at = r.chunk_at;
    int nc = r.next_code;
    std::uint64_t pending = r.pending;
    std::uint32_t pending_slot = r.pending_slot;
    int last_code = -1, stopped_at = 8, result = 0;
    for (;;) {
        auto one = [&]<int K>() __attribute__((always_inline)) -> bool {
            const int code = group_code<K * W, W>(group);
            const std::uint64_t e = entries[code];
            if (static_cast<std::int32_t>(e) <= 0) [[unlikely]] {
                stopped_at = K;
                return false;
            }
            const unsigned char *const from = bytes + static_cast<std::uint32_t>(e);
            const int n = static_cast<int>(e >> 48);
            copy16(to, from);
            if (n > 16) [[unlikely]] {
                if constexpr (lzw_string_writer<Writer>)
                    copy_rest_telling(r, writer, to, from, n, K * W, W);
                else
                    copy_rest(to, from, n);
            }
            if constexpr (Define) {
                entries[nc + K] = pending | pending_slot;
                suffixes[nc + K] = *from;
                pending = (e & length_bits) + length_one + (static_cast<std::uint64_t>(code) << 32);
                pending_slot = static_cast<std::uint32_t>(to - bytes);
            }
            to += n;
            return true;
        };
        const bool whole = [&]<int... K>(std::integer_sequence<int, K...>) __attribute__((always_inline)) {
            return (one.template operator()<K>() && ...);
        }(std::make_integer_sequence<int, 8>{});
        if (!whole) [[unlikely]] {
            if constexpr (Define)
                nc += stopped_at;
            if (stopped_at > 0) {
                std::uint64_t bits;
                std::memcpy(&bits, group + ((stopped_at - 1) * W >> 3), 8);
                last_code = static_cast<int>((bits >> ((stopped_at - 1) * W & 7)) & ((1u << W) - 1));
            }
            break;
        }
        if constexpr (Define)
            nc += 8;
        last_code = group_code<7 * W, W>(group);
        if (to >= chunk_at) [[unlikely]]
            chunk_at = flush(to);
        if ((Define && nc > define_last) || to > slide_at) [[unlikely]]
            break;
        const int got = in.read_group(group, W);
        if (got != W) [[unlikely]] {
            result = got > 0 ? got : -1;
            break;
        }
    }
    r.to = to;
    r.chunk_at = chunk_at;
    r.next_code = nc;
    r.last_code = last_code;
    r.stopped_at = stopped_at;
    r.result = result;
}

}  // namespace lzw_detail

// Decodes one complete stream from in into out (an lzw_window), handing
// every complete chunk to writer.  Returns done when the data is used up,
// or the reason it stopped: then nothing more is read, and out holds what
// was decoded before it.
//
// A code above the next entry is corrupt in every decode.  Strict, for
// the tools, also a first code above 255 and a code at a full table's end
// are damage (s.damage
// says which, and s.damage_bit where the code began in its group),
// and a last group too short for a whole code yields none.
template <int MaxBits, bool Strict = false, class In, class Window, class Writer>
lzw_status lzw_engine_decode(lzw_state<MaxBits> &s, In &in, Window &out, Writer &writer)
{
    using namespace lzw_detail;
    constexpr int table_size = lzw_state<MaxBits>::table_size;
    constexpr int longest_string = lzw_state<MaxBits>::longest_string;
    constexpr int front = Window::front;
    constexpr int window_size = Window::window_bytes;
    constexpr int keep = Window::keep_bytes;
    constexpr int chunk = Window::chunk;
    static_assert(Window::reserve_bytes + Window::slack >= 8 * longest_string + 16,
                  "the reserve holds the strings of a whole group");
    std::uint64_t *const table = s.entries;
    unsigned char *const suffix = s.suffixes;
    unsigned char *const storage = out.storage;

    s.clear_pending = 0;
    s.max_width = MaxBits;
    s.code_limit = table_size;
    s.block_mode = 0x80;
    s.code_width = s.max_code = s.next_code = 0;
    s.damage = lzw_damage::none;
    out.start();
    if constexpr (lzw_string_writer<Writer>)
        writer.forget_strings();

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

    // The slots of the last stream point into its window: gone.  Prefixes
    // and suffixes stay, as the plain reader's table keeps them.
    for (int c = 256; c < s.slots_below; c++)
        table[c] &= ~slot_bits;
    for (int c = 0; c < 256; c++) {
        table[c] = static_cast<std::uint64_t>(256 + c) | length_one;
        suffix[c] = static_cast<unsigned char>(c);
        storage[256 + c] = static_cast<unsigned char>(c);
    }

    int width = 9, max_code = 511;
    int next_code = s.block_mode ? 257 : 256;
    const int code_limit = s.code_limit;
    const int clear_code = s.block_mode ? 256 : -1;
    bool clear_pending = false;
    int bit_offset = s.group_bit_offset, bit_limit = s.group_bit_limit;
    std::uint32_t mask = (1u << width) - 1;

    // The output: base is the stream offset of storage[front], fill the
    // index in storage where the next string goes, written the stream
    // offset up to which chunks are out.
    std::int64_t base = 0, written = 0;
    std::int32_t fill = front;

    // The previous code: its string stands at prev_at, prev_length long,
    // and begins with prev_first; prev_slot is prev_at when the string is
    // fixed, 0 when it is not, -1 when it is fixed but has left.
    int prev_code = 0, prev_length = 0, prev_first = 0;
    std::int32_t prev_at = front, prev_slot = 0;

    auto finish = [&](lzw_status status) {
        s.code_width = width;
        s.max_code = max_code;
        s.next_code = next_code;
        s.clear_pending = clear_pending;
        s.group_bit_offset = bit_offset;
        s.group_bit_limit = bit_limit;
        s.slots_below = next_code > 256 ? next_code : 257;
        out.base = base;
        out.total = base + (fill - front);
        out.written = written;
        return status;
    };
    auto fail = [&](lzw_damage damage, int code, int at_bit) {
        s.damage = damage;
        s.damage_code = code;
        s.damage_next_code = next_code;
        s.damage_bit = at_bit;
        return finish(lzw_status::corrupt);
    };

    // Makes codes available: a new group is read when one is asked for
    // after a clear code, when the group is used up, or when the table has
    // outgrown the width.  The rest of a group is skipped in the first and
    // last cases: the writer padded the group out before it switched, since
    // a reader only learns of the change after taking the whole group.
    // Returns 0 when codes are left in the group, the bytes read for a new
    // group, -1 at the end of the data, which leaves no group pending, so
    // the next stream starts on a fresh group even when this one ended at
    // a width change or on a clear code.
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
        return got;
    };
    auto take_code = [&]() -> int {
        std::uint64_t bits;
        std::memcpy(&bits, s.code_group + (bit_offset >> 3), 8);
        bit_offset += width;
        return static_cast<int>((bits >> ((bit_offset - width) & 7)) & mask);
    };

    // Starts the table over.  Every entry that got a slot since the last
    // clear loses it: a code at or above next_code never finds one.  The
    // previous code's chain will be defined anew, so what is built on it
    // is not fixed, unless it is a byte.
    auto clear_table = [&] {
        clear_pending = true;
        for (int c = 256; c < next_code; c++)
            table[c] &= ~slot_bits;
        next_code = 256;
        if (prev_code >= 256)
            prev_slot = 0;
        if constexpr (lzw_string_writer<Writer>)
            writer.forget_strings();
    };

    // The plain way: pushes the chain of code, last byte first, after the
    // depth bytes already on the stack, and writes the whole stack out at
    // to in forward order.  Returns the bytes written, or -1 for a chain
    // longer than any the table can hold.
    auto walk = [&](int code, int depth, unsigned char *to) -> int {
        while (code >= 256) {
            if (depth >= longest_string - 1) {
                s.damage = lzw_damage::string_too_long;
                return -1;
            }
            s.decode_stack[depth++] = suffix[code];
            code = static_cast<int>((table[code] >> 32) & 0xffff);
        }
        s.decode_stack[depth++] = static_cast<unsigned char>(code);
        for (int i = 0; i < depth; i++)
            to[i] = s.decode_stack[depth - 1 - i];
        return depth;
    };

    // One code the plain way or the careful way: its string goes to the
    // output and the entry it completes goes to the table.  Returns false
    // for a chain too long for any table, or, strict, a code no
    // well-formed stream holds.  Inlined at its one call, so that the
    // decoder's state stays in registers: out of line, as the compiler
    // would have it for a writer told of fixed strings, every value it
    // shares with the loop goes through memory.
    auto decode_code = [&](int code) __attribute__((always_inline)) -> bool {
        const int incoming_code = code;
        const std::int32_t here = fill;
        unsigned char *const to = storage + here;
        const std::uint64_t e = table[code];
        const std::int32_t slot = static_cast<std::int32_t>(e);
        int n;
        std::int32_t new_slot;  // of this string, for the next entry
        int prefix = static_cast<int>(e >> 32) & 0xffff;
        if (slot > 0) {
            // Fixed and in the window (entries at or above next_code have no slot).
            n = static_cast<int>(e >> 48);
            copy_forward(to, storage + slot, n);
            new_slot = here;
        } else if (code >= next_code) {
            // A code above the entry being defined can come from no
            // writer: compress calls such input corrupt, and so do we.
            // Strict, a code at a full table's end is damage as well.
            if (code > next_code || (Strict && next_code >= code_limit)) {
                s.damage = lzw_damage::code_above_next_entry;
                return false;
            }
            // The entry being defined: the previous string and its own
            // first byte.
            if (prev_slot > 0) {
                n = prev_length;
                copy_forward(to, storage + prev_slot, n);
                to[n] = static_cast<unsigned char>(prev_first);
                n++;
            } else {
                s.decode_stack[0] = static_cast<unsigned char>(prev_first);
                n = walk(prev_code, 1, to);
                if (n < 0)
                    return false;
            }
            // It is fixed when it is the entry now defined from a fixed string.
            new_slot = (incoming_code == next_code && next_code < code_limit && prev_slot != 0) ? here : 0;
            prefix = prev_code;
        } else {
            n = walk(code, 0, to);
            if (n < 0)
                return false;
            // A fixed string that had left the window stands here now.
            new_slot = 0;
            if (slot < 0) {
                table[incoming_code] = (e & ~slot_bits) | static_cast<std::uint32_t>(here);
                new_slot = here;
            }
        }

        // The clear code's entry is never fixed, though its string may stand fixed here.
        if constexpr (lzw_string_writer<Writer>) {
            if (new_slot != 0 && incoming_code != clear_code)
                writer.fixed_string(incoming_code, prefix, base + (here - front), to, n);
        }

        if (next_code < code_limit) {
            // Its string is the previous string and this string's first
            // byte, which stand side by side in the output.  The entry of
            // the clear code never gets a slot, so that the clear code
            // never takes the copy.
            std::int32_t entry_slot = next_code == clear_code ? 0 : prev_slot;
            table[next_code] = static_cast<std::uint32_t>(entry_slot) | static_cast<std::uint64_t>(prev_code) << 32 |
                               static_cast<std::uint64_t>(prev_length + 1) << 48;
            suffix[next_code] = to[0];
            next_code++;
        }
        prev_code = incoming_code;
        prev_at = here;
        prev_slot = new_slot;
        prev_length = n;
        prev_first = to[0];
        fill = here + n;
        return true;
    };

    // Chunks are handed on after each group: no input is taken between the
    // codes of a group, so every write still comes before the next read.
    auto write_chunks = [&] {
        while (base + (fill - front) - written >= chunk) {
            writer(storage + front + (written - base), chunk);
            written += chunk;
        }
    };

    // The chunks completed up to to, for run_groups; returns where the
    // next completes.
    auto flush = [&](unsigned char *to) -> unsigned char * {
        fill = static_cast<std::int32_t>(to - storage);
        write_chunks();
        return storage + front + (written - base) + chunk;
    };

    // Whole groups the fast way, from the one just read, while they last.
    // Returns what codes_ready would have: -1 at the end of the data, the
    // bytes of a short last group, or 0 when it hands back a group it
    // stopped in or used up, for the careful way.
    auto fast_groups = [&]<bool Define>() -> int {
        group_run r{table, suffix, storage, base - front, s.code_group, storage + fill,
                    storage + front + (written - base) + chunk, storage + front + window_size, next_code,
                    (max_code + 1 < code_limit ? max_code + 1 : code_limit) - 8,
                    static_cast<std::uint64_t>(prev_length + 1) << 48 | static_cast<std::uint64_t>(prev_code) << 32,
                    static_cast<std::uint32_t>(prev_slot)};
        switch (width) {
        case 9: run_groups<9, Define>(r, in, flush, writer); break;
        case 10: run_groups<10, Define>(r, in, flush, writer); break;
        case 11: run_groups<11, Define>(r, in, flush, writer); break;
        case 12: run_groups<12, Define>(r, in, flush, writer); break;
        default:
            if constexpr (MaxBits > 12) {
                switch (width) {
                case 13: run_groups<13, Define>(r, in, flush, writer); break;
                case 14: run_groups<14, Define>(r, in, flush, writer); break;
                case 15: run_groups<15, Define>(r, in, flush, writer); break;
                case 16: run_groups<16, Define>(r, in, flush, writer); break;
                }
            }
        }
        fill = static_cast<std::int32_t>(r.to - storage);
        next_code = r.next_code;
        if (r.last_code >= 0) {
            // The previous string ends where the output does.
            prev_code = r.last_code;
            prev_length = static_cast<int>(table[prev_code] >> 48);
            prev_at = fill - prev_length;
            prev_slot = prev_at;
            prev_first = storage[prev_at];
        }
        if (r.result == 0) {
            bit_offset = r.stopped_at * width;
            bit_limit = 7 * width + 1;
        } else {
            bit_offset = 0;
            bit_limit = r.result > 0 ? r.result * 8 - (width - 1) : 0;
        }
        return r.result;
    };

    int ready = codes_ready();
    if (ready < 0)
        return finish(lzw_status::done);
    if constexpr (Strict) {
        if (bit_limit <= 0)
            return finish(lzw_status::done);
    }
    {
        const int first_code = take_code();
        if constexpr (Strict) {
            if (first_code > 255)
                return fail(lzw_damage::first_code_not_a_byte, first_code, 0);
        }
        // A first code above 255 is written as its low 8 bits.
        storage[front] = static_cast<unsigned char>(first_code);
        prev_code = first_code;
        prev_first = first_code & 0xff;
        prev_at = front;
        prev_length = 1;
        prev_slot = first_code < 256 ? front : 0;
        fill = front + 1;
    }

    bool after_clear = false;
    ready = codes_ready();
    for (;;) {
        if (ready < 0) {
            write_chunks();
            return finish(lzw_status::done);
        }
        if (fill - front > window_size) [[unlikely]] {
            // Less than a chunk is ever waiting, so what moves out of the
            // window has been written.
            const std::int32_t shift = fill - front - keep;
            std::memmove(storage + front, storage + front + shift, static_cast<std::size_t>(keep));
            base += shift;
            fill -= shift;
            for (int c = 256; c < next_code; c++) {
                const std::int32_t slot = static_cast<std::int32_t>(table[c]);
                if (slot > 0)
                    table[c] = (table[c] & ~slot_bits) |
                               static_cast<std::uint32_t>(slot - shift >= front ? slot - shift : -1);
            }
            prev_at -= shift;
            if (prev_at < front)
                prev_slot = prev_slot != 0 ? -1 : 0;
            else if (prev_slot > 0)
                prev_slot = prev_at;
        }
        if (ready == width && !after_clear) {
            // A whole new group: the fast way, while it lasts.
            int got = -2;
            if (next_code >= code_limit) {
                if (next_code <= max_code)
                    got = fast_groups.template operator()<false>();
            } else if (next_code + 8 <= max_code + 1 && next_code + 8 <= code_limit) {
                got = fast_groups.template operator()<true>();
            }
            if (got != -2) {
                if (got != 0) {
                    ready = got;
                    continue;
                }
                ready = 0;
            }
        }
        // The codes this group still holds, and no more than the table can
        // take before the width must grow, which the next group read sees.
        // A new group yields its first code whatever its size: at the end
        // of the data a group too short for one whole code still gives one,
        // its missing bits those of the group before, as the classic
        // reader has it.
        int steps = bit_limit > bit_offset ? (bit_limit - bit_offset + width - 1) / width : 0;
        if (!Strict && ready > 0 && steps == 0)
            steps = 1;
        if (next_code < code_limit && max_code - next_code + 1 < steps)
            steps = max_code - next_code + 1;
        // The code after a clear code is decoded like any other, even 256.
        bool code_after_clear = after_clear;
        after_clear = false;
        for (; steps > 0; steps--) {
            const int at = bit_offset;
            const int code = take_code();
            if (code == clear_code && !code_after_clear) [[unlikely]] {
                clear_table();
                after_clear = true;
                break;
            }
            code_after_clear = false;
            if (!decode_code(code)) [[unlikely]] {
                write_chunks();
                return fail(s.damage, code, at);
            }
        }
        write_chunks();
        ready = codes_ready();
    }
}
