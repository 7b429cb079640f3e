#include "lzw/lzw_encoder.h"

#include "platform/huge_pages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int first_width = 9;
constexpr unsigned clear_code = 256;
// The classic writer tests the ratio once every this many input bytes
// after the table has filled.
constexpr std::uint64_t check_gap = 10000;
constexpr std::size_t out_capacity = 64 * 1024;
// Room past out_capacity for what one input byte can add before the next
// flush test: a code stored as 8 bytes, a padded group, a clear code and
// its padded group.
constexpr std::size_t out_slack = 64;

// Once the table is full it no longer changes until the next clear code,
// and the parse is a pure function of the input.  For tables of up to
// lane_bits bits a table read with one load per byte (lane_table) then
// stands in for the hash, and the input is parsed in lanes: each of lane_count
// stretches of a window is parsed at once, the first from the true state,
// the others from a guessed string start, and each guessed parse is taken
// from the first place where the true parse reaches one of its string
// ends (from there on both are the same).  One parse step waits for one
// table load; lanes keep several loads in flight.  Wider tables are too
// large for lane_table: there the lanes read wide_lane_table, one load of
// a bucket per byte and no branch but where a bucket overflowed.
constexpr int lane_bits = 12;
constexpr int lane_count = 4;
constexpr std::size_t lane_window = 32 * 1024;
constexpr std::size_t lane_min_window = 2048;
// Lanes pay unless the strings are long: runs, which the run table takes
// in one step.  Those go byte by byte instead, as do the next
// lane_backoff bytes or more after a window that showed them.
constexpr unsigned lane_max_length = 24;
constexpr std::uint64_t lane_backoff = 256 * 1024;
constexpr std::uint64_t lane_backoff_limit = 16ull << 20;

struct free_delete {
    void operator()(void *p) const { std::free(p); }
};

struct tables_delete {
    bool huge = false;
    void operator()(void *p) const
    {
        if (huge)
            huge_pages_free(p);
        else
            std::free(p);
    }
};

constexpr std::size_t root_size = 65536;

// The writer's registers, copied into locals for the duration of a feed so
// that the byte stores into the output buffer cannot alias them.
struct coder {
    std::uint64_t bits;   // bits not yet in whole bytes, from bit 0
    int bit_count;
    unsigned char *o;     // next free byte of the output buffer
    int group_codes;      // codes in the current group, 0-7
    int width;
    unsigned maxcode;
    unsigned free_ent;

    void put(unsigned code)
    {
        bits |= static_cast<std::uint64_t>(code) << bit_count;
        bit_count += width;
        std::memcpy(o, &bits, sizeof bits);
        const int whole = bit_count >> 3;
        o += whole;
        bits >>= whole * 8;
        bit_count &= 7;
        group_codes = (group_codes + 1) & 7;
    }

    // Fills a partly written group with zero codes: the reader skips the
    // rest of a group whenever the width changes, so the group must be whole.
    void pad_group()
    {
        if (group_codes == 0)
            return;
        bit_count += (8 - group_codes) * width;
        while (bit_count >= 8) {
            *o++ = static_cast<unsigned char>(bits);
            bits >>= 8;
            bit_count -= 8;
        }
        group_codes = 0;
    }

    // free_ent is still the value before the entry of the code just put,
    // as in the classic writer; the reader widens one code later.
    void widen_if_due(int max_bits, unsigned code_limit)
    {
        if (free_ent <= maxcode)
            return;
        pad_group();
        width++;
        maxcode = width == max_bits ? code_limit : (1u << width) - 1;
    }
};

// How many more bits the deep table's index has than an entry: 8 times as
// many slots as entries keeps probe chains short.  Above 12 bits, where the
// table no longer fits the core's second cache beside the rest, 4 times
// as many was measured faster: the longer chains cost less than the misses.
constexpr int table_extra_bits(int bits) { return bits > lane_bits ? 2 : 3; }

// The home slot of (prefix << 8 | byte) in the deep table: the prefix, an
// entry below 1 << table_bits, mixed with a spread of the byte.  The byte
// is known from the input long before the prefix, which the slot before
// gave, so only one xor stands between the load of one slot and the next.
template <int table_bits>
constexpr unsigned slot_of(unsigned prefix, unsigned byte)
{
    return prefix ^ ((byte * 0x9e3779b1u) >> (32 - table_bits));
}

// Bytes at p equal to b, at most limit of them.
inline std::size_t run_length(const unsigned char *p, std::size_t limit, unsigned b)
{
    const std::uint64_t pattern = 0x0101010101010101ull * b;
    std::size_t n = 0;
    while (n + 8 <= limit) {
        std::uint64_t word;
        std::memcpy(&word, p + n, sizeof word);
        if (const std::uint64_t diff = word ^ pattern)
            return n + static_cast<std::size_t>(__builtin_ctzll(diff) >> 3);
        n += 8;
    }
    while (n < limit && p[n] == b)
        n++;
    return n;
}

// The full table as the lanes read it: one load per byte, from a table
// small enough for the core's second cache.
//
// Every string has an id: first those that begin longer strings (1 to
// rows), then the others.  cells[(row << shift) + column[byte]] is the id
// of the string of row's string and byte, or, with the top bit set, the id
// of the string that the byte begins when the table has none: so one load
// answers both cases.  Only strings that begin longer ones have rows; the
// others share row 0, where every byte ends the string.  Only bytes that
// end or begin a string of two or more have columns; the others share
// column 0, which can only give the id "single", standing for the byte
// before the string end (such a string is always one byte long).
struct lane_table {
    static constexpr unsigned id_mask = 0x1fff;
    static constexpr unsigned miss = 0x8000;
    static constexpr std::size_t budget = 768 * 1024 / sizeof(std::uint16_t);

    std::unique_ptr<std::uint16_t[], free_delete> cells{static_cast<std::uint16_t *>(std::malloc(budget * sizeof(std::uint16_t)))};
    std::uint16_t id_of[1 << lane_bits];
    std::uint16_t code_of[(1 << lane_bits) + 2];
    unsigned char column[256];
    unsigned rows = 0;
    int shift = 0;
    unsigned single = 0;

    unsigned cell(unsigned id, unsigned byte) const
    {
        const unsigned row = id <= rows ? id : 0;
        return cells[(row << shift) + column[byte]];
    }

    // The same, with the shift a constant and the row count in a register.
    template <int Shift>
    static unsigned cell(const std::uint16_t *cells, const unsigned char *column, unsigned rows, unsigned id, unsigned byte)
    {
        const unsigned row = id <= rows ? id : 0;
        return cells[(row << Shift) + column[byte]];
    }

    // The code of the string id, which ends just before at.
    unsigned code(unsigned id, const unsigned char *at) const { return id == single ? at[-1] : code_of[id]; }

    // From the keys of the entries first to limit - 1, the table full;
    // false when it would not fit the budget.
    bool build(const std::uint32_t *keys, unsigned first, unsigned limit)
    {
        std::fill(id_of, id_of + limit, 0);
        bool used[256] = {};
        for (unsigned n = first; n < limit; n++) {
            id_of[keys[n] >> 8] = 1;
            used[keys[n] & 0xff] = true;
        }
        for (unsigned b = 0; b < 256; b++)
            used[b] = used[b] || id_of[b];
        // Column 0 is shared only when some byte needs none: 256 columns
        // at most, for a shift of 8 at most.
        unsigned columns = std::all_of(used, used + 256, [](bool u) { return u; }) ? 0 : 1;
        for (unsigned b = 0; b < 256; b++)
            column[b] = used[b] ? static_cast<unsigned char>(columns++) : 0;
        shift = 5;  // the fewest the lanes are built for
        while ((1u << shift) < columns)
            shift++;
        unsigned next = 1;
        for (unsigned code = 0; code < limit; code++)
            if (id_of[code])
                id_of[code] = static_cast<std::uint16_t>(next++);
        rows = next - 1;
        const std::size_t size = std::size_t{rows + 1} << shift;
        if (size > budget)
            return false;
        for (unsigned code = 0; code < limit; code++)
            if (!id_of[code])
                id_of[code] = static_cast<std::uint16_t>(next++);
        single = next;
        for (unsigned code = 0; code < limit; code++)
            code_of[id_of[code]] = static_cast<std::uint16_t>(code);

        std::uint16_t *const row0 = cells.get();
        const std::size_t width = std::size_t{1} << shift;
        std::fill(row0, row0 + width, static_cast<std::uint16_t>(miss | single));
        for (unsigned b = 0; b < 256; b++)
            if (used[b])
                row0[column[b]] = static_cast<std::uint16_t>(miss | id_of[b]);
        for (unsigned row = 1; row <= rows; row++)
            std::memcpy(row0 + (row << shift), row0, width * sizeof(std::uint16_t));
        for (unsigned n = first; n < limit; n++)
            row0[(std::size_t{id_of[keys[n] >> 8]} << shift) + column[keys[n] & 0xff]] = id_of[n];
        return true;
    }
};

// The full table as the lanes read it when it is wider than lane_bits:
// every entry, two-byte strings too, in buckets of four, so that a step is
// one load of 16 bytes.  The key (prefix << 8 | byte, 24 bits) maps one to
// one onto hash_of(key): its high bucket_bits bits choose the bucket and
// the rest, with a bit that marks the entry taken, stand in the entry
// beside the code, which makes the match exact.  A bucket that had no room
// for a key says so in its first entry; a miss there asks the dictionary.
struct wide_lane_table {
    using quad = std::uint32_t __attribute__((vector_size(16)));
    static constexpr int bucket_bits = 15;
    static constexpr int rest_bits = 24 - bucket_bits;
    static constexpr std::uint32_t tag_mask = ((2u << rest_bits) - 1) << 16;
    static constexpr std::uint32_t overflow = 1u << 31;

    static constexpr std::size_t bytes = sizeof(quad) << bucket_bits;

    quad *buckets = nullptr;  // in the encoder's block of tables

    static std::uint32_t hash_of(std::uint32_t key) { return ((key ^ (key >> 12)) * 0x9e3779b1u) & 0xffffff; }
    static std::uint32_t tag_of(std::uint32_t hash) { return ((1u << rest_bits) | (hash & ((1u << rest_bits) - 1))) << 16; }

    void build(const std::uint32_t *keys, unsigned first, unsigned limit)
    {
        std::fill(buckets, buckets + (std::size_t{1} << bucket_bits), quad{});
        // The buckets are asked for some entries ahead, so that the loads
        // from a table larger than the core's first cache overlap.
        constexpr unsigned ahead = 16;
        for (unsigned n = first; n < limit; n++) {
            if (n + ahead < limit)
                __builtin_prefetch(&buckets[hash_of(keys[n + ahead]) >> rest_bits], 1);
            const std::uint32_t h = hash_of(keys[n]);
            std::uint32_t *const b = reinterpret_cast<std::uint32_t *>(&buckets[h >> rest_bits]);
            // A bucket fills from its first entry on.
            const unsigned used = ((b[0] & tag_mask) != 0) + ((b[1] & tag_mask) != 0) + ((b[2] & tag_mask) != 0) +
                                  ((b[3] & tag_mask) != 0);
            if (used < 4)
                b[used] = tag_of(h) | n;
            else
                b[0] |= overflow;
        }
    }
};

// What the lanes' parse asks of the full table, over lane_table.  A cell
// is the next string's id, or miss_bit with the id of the string that the
// byte begins; a string end in a lane is (offset << tag_shift) | id.
struct narrow_parse {
    static constexpr bool wide = false;
    static constexpr int tag_shift = 13;
    static constexpr unsigned miss_bit = lane_table::miss;
    static constexpr unsigned id_mask = lane_table::id_mask;
    const lane_table &t;

    unsigned start(unsigned code) const { return t.id_of[code]; }
    unsigned cell(unsigned id, unsigned byte) const { return t.cell(id, byte); }
    unsigned code(unsigned id, const unsigned char *at) const { return t.code(id, at); }
};

// The same for tables of more than lane_bits bits: a string's id is its
// code.  The lanes' steps read wide_lane_table; the rest of the parse, a
// few bytes at each lane's start, reads the dictionary.
template <int bits>
struct wide_parse {
    static constexpr bool wide = true;
    static constexpr int tag_shift = 16;
    static constexpr unsigned miss_bit = 1u << 16;
    static constexpr unsigned id_mask = 0xffff;
    static constexpr int table_bits = bits + table_extra_bits(bits);
    static constexpr unsigned mask = (1u << table_bits) - 1;
    const std::uint16_t *roots;
    const std::uint16_t *table;
    const std::uint32_t *keys;
    const wide_lane_table::quad *buckets;

    static unsigned start(unsigned code) { return code; }
    static unsigned code(unsigned id, const unsigned char *) { return id; }

    // The entry of key in the deep table from slot h on, 0 for none.
    unsigned deep(std::uint32_t key, unsigned h) const
    {
        while (const unsigned found = table[h]) {
            if (keys[found] == key)
                return found;
            h = (h + 1) & mask;
        }
        return 0;
    }

    unsigned cell(unsigned id, unsigned byte) const
    {
        const std::uint32_t k = (id << 8) | byte;
        const unsigned n = id < 256 ? roots[k] : deep(k, slot_of<table_bits>(id, byte));
        return n ? n : miss_bit | byte;
    }

    // One step of a lane, from one bucket of wide_lane_table, without a
    // branch but where the bucket overflowed.
    unsigned step(unsigned id, unsigned byte) const
    {
        using W = wide_lane_table;
        const std::uint32_t k = (id << 8) | byte;
        const std::uint32_t h = W::hash_of(k);
        const W::quad b = buckets[h >> W::rest_bits];
        const W::quad match = b & ((b & W::tag_mask) == W::tag_of(h));
        unsigned n = (match[0] | match[1] | match[2] | match[3]) & 0xffff;
        // Masks rather than choices, which the compiler would make
        // branches: which byte ends a string cannot be foretold.
        unsigned missed = 0u - (n == 0);
        asm("" : "+r"(missed));
        if (__builtin_expect(missed & b[0] & W::overflow, 0)) {
            n = id < 256 ? roots[k] : deep(k, slot_of<table_bits>(id, byte));
            missed = 0u - (n == 0);
        }
        return n | (missed & (miss_bit | byte));
    }
};

}  // namespace

// The dictionary has three parts, chosen for speed:
// - root[(byte << 8) | next]: the entry of a two-byte string, 0 for none;
//   a direct table (128 KiB), since every string starts there.
// - deep: the longer strings, open addressing by slot_of(prefix, byte),
//   a slot holding the entry (0 when empty: entries are 256 or
//   more) and key[entry] confirming it (64 KiB and 16 KiB at 12 bits).
// - run[b][k]: the entry of b repeated k times, for k up to run_top[b],
//   so that a run of one byte is taken in one step instead of byte by byte.
struct lzw_stream_encoder::state {
    int max_bits;
    bool block_mode;
    unsigned code_limit;  // 1 << max_bits: no entry is defined at or above it

    coder reg{};
    unsigned ent = 0;
    bool have_ent = false;
    bool finished = false;

    std::uint64_t in_count = 0;
    std::uint64_t checkpoint = check_gap;
    std::int64_t ratio = 0;

    // root, deep, key and a wide table's buckets, in one block: in huge
    // pages for a wide table (see tables_block).
    std::unique_ptr<void, tables_delete> tables;
    std::uint16_t *root;
    std::uint16_t *deep;
    std::size_t deep_size;
    std::uint32_t *key;  // the key of every entry
    unsigned first_entry;

    // The lanes (see lane_bits): the table they read, whether it holds the
    // current table, and when they are tried.
    lane_table lanes_table;
    std::unique_ptr<wide_lane_table> wide_table;
    bool lanes_ready = false;
    bool table_full = false;
    bool lanes_ok = false;
    std::uint64_t table_start = 0;  // bytes in when the current table began
    std::uint64_t lanes_after = 0;  // no lanes before this many bytes in
    std::uint64_t lanes_wait = lane_backoff;
    std::unique_ptr<std::uint32_t[]> lane_ends;  // (index << 13) | id of each string end of each lane
    std::unique_ptr<std::uint16_t[]> lane_codes;  // the codes of a window not yet put
    std::unique_ptr<std::uint16_t[], free_delete> run;  // zero pages until a run is met
    unsigned run_top[256];

    unsigned char out[out_capacity + out_slack];
    std::uint64_t total_out = 0;
    lzw_sink sink;

    void reset_width(coder &r) const
    {
        r.width = first_width;
        r.maxcode = (1u << first_width) - 1;
    }

    void reset_table()
    {
        lanes_ready = false;
        table_full = false;
        lanes_ok = false;
        std::fill(root, root + root_size, 0);
        std::fill(deep, deep + deep_size, 0);
        for (unsigned b = 0; b < 256; b++) {
            run[(std::size_t{b} << max_bits) + 1] = static_cast<std::uint16_t>(b);
            run_top[b] = 1;
        }
    }

    // Hands on whole buffers of out_capacity bytes; with all, the rest too.
    void flush(bool all)
    {
        std::size_t n = static_cast<std::size_t>(reg.o - out);
        while (n >= out_capacity || (all && n > 0)) {
            const std::size_t piece = std::min(n, out_capacity);
            total_out += piece;
            sink(out, piece);
            std::memmove(out, out + piece, n - piece);
            n -= piece;
        }
        reg.o = out + n;
    }

    // The table is full: once every check_gap bytes, start a new table if
    // the ratio (input bytes per output byte, times 256) has fallen.  The
    // output counts every whole byte so far, header and padding included.
    void check_ratio(std::uint64_t count)
    {
        checkpoint = count + check_gap;
        const std::uint64_t written = total_out + static_cast<std::uint64_t>(reg.o - out);
        std::int64_t rat;
        if (count > 0x7fffff) {
            const std::uint64_t scaled_out = written >> 8;
            rat = scaled_out == 0 ? 0x7fffffff : static_cast<std::int64_t>(count / scaled_out);
        } else {
            rat = static_cast<std::int64_t>((count << 8) / written);
        }
        if (rat >= ratio) {
            ratio = rat;
            return;
        }
        ratio = 0;
        reset_table();
        table_start = count;
        reg.free_ent = clear_code + 1;
        reg.put(clear_code);
        reg.pad_group();
        reset_width(reg);
    }

    // The table has just filled: lanes are worth trying unless its
    // strings came out long.
    void note_full(std::uint64_t count)
    {
        table_full = true;
        const std::uint64_t length = (count - table_start) / (code_limit - first_entry);
        lanes_ok = length <= lane_max_length;
        // A wide table's lanes cost a build of wide_lane_table, which does
        // not pay for a table that the ratio test after the one at its
        // filling clears, as one in four or so is on text: they wait.
        if (max_bits > lane_bits && block_mode)
            lanes_after = std::max(lanes_after, count + check_gap + 1);
    }

    // Hands on the output buffer once r has filled it.
    void flush_full(coder &r)
    {
        if (r.o >= out + out_capacity) {
            reg = r;
            flush(false);
            r = reg;
        }
    }

    const unsigned char *lanes(coder &r, unsigned &e, const unsigned char *p, std::size_t room, std::uint64_t count);
    template <int bits>
    const unsigned char *wide_lanes(coder &r, unsigned &e, const unsigned char *p, std::size_t room, std::uint64_t count);
    template <class Parse>
    const unsigned char *lanes(coder &r, unsigned &e, const unsigned char *p, std::size_t room, std::uint64_t count, const Parse &parse);
    template <class Parse>
    std::size_t lane_window_parse(coder &r, unsigned &e, const unsigned char *a, std::size_t len, std::uint64_t count,
                                  std::size_t &codes, const Parse &parse);

    template <int bits>
    void encode(const unsigned char *data, std::size_t size);
};

namespace {

// The lanes' steps over a window of four lanes of seg bytes from a: ids
// holds each lane's string, the first the true one before a, the others
// the first byte of their lane; w[j] is where lane j's next string end
// goes.  cell(id, byte) is Parse's cell, from the full table as the lanes
// read it.  Each step writes a string end and keeps it only where the
// table has no longer string, without a branch, as which bytes end a
// string cannot be foretold.
template <class Parse, class Cell>
void lane_steps(const Cell cell, unsigned *ids, std::uint32_t **w, const unsigned char *a, std::size_t seg)
{
    constexpr int miss_shift = __builtin_ctz(Parse::miss_bit);
    constexpr std::uint32_t one = std::uint32_t{1} << Parse::tag_shift;
    unsigned s0 = ids[0], s1 = ids[1], s2 = ids[2], s3 = ids[3];
    std::uint32_t *w0 = w[0], *w1 = w[1], *w2 = w[2], *w3 = w[3];
    auto step = [&](unsigned &id, std::uint32_t *&to, unsigned c, std::uint32_t tag) __attribute__((always_inline)) {
        const unsigned x = cell(id, c);
        *to = tag | id;
        to += x >> miss_shift;
        id = x & Parse::id_mask;
    };
    // The first lane starts in the true string, so its first byte is a
    // step too; the others take their first byte as a string start.
    step(s0, w0, a[0], 0);
    const unsigned char *q = a;
    for (std::uint32_t tag = one, stop = static_cast<std::uint32_t>(seg << Parse::tag_shift); tag < stop; tag += one) {
        q++;
        step(s0, w0, q[0], tag);
        step(s1, w1, q[seg], tag);
        step(s2, w2, q[2 * seg], tag);
        step(s3, w3, q[3 * seg], tag);
    }
    ids[0] = s0, ids[1] = s1, ids[2] = s2, ids[3] = s3;
    w[0] = w0, w[1] = w1, w[2] = w2, w[3] = w3;
}

}  // namespace

// Puts n codes of width r.width from codes into r, four at a time where it
// can: four codes of 12 bits are six whole bytes.
inline void put_codes(coder &r, const std::uint16_t *codes, std::size_t n)
{
    std::size_t i = 0;
    if (r.width == 12) {
        for (; i + 4 <= n; i += 4) {
            const std::uint64_t four = std::uint64_t{codes[i]} | std::uint64_t{codes[i + 1]} << 12 |
                                       std::uint64_t{codes[i + 2]} << 24 | std::uint64_t{codes[i + 3]} << 36;
            const std::uint64_t bits = r.bits | four << r.bit_count;
            std::memcpy(r.o, &bits, sizeof bits);
            r.o += 6;
            r.bits = bits >> 48;
        }
        r.group_codes = static_cast<int>((static_cast<std::size_t>(r.group_codes) + i) & 7);
    }
    for (; i < n; i++)
        r.put(codes[i]);
}

// Parses the len bytes at a (count bytes in before them), with e the
// string before them, into codes put into r, and makes the ratio tests
// that fall among them; leaves in e the string after what it took.
// Returns the bytes taken: len, or fewer when a ratio test started a new
// table (then e is the byte after the clear code's string end).  Adds the
// codes to codes.
template <class Parse>
std::size_t lzw_stream_encoder::state::lane_window_parse(coder &caller, unsigned &e, const unsigned char *a, std::size_t len,
                                                         std::uint64_t count, std::size_t &codes, const Parse &t)
{
    coder r = caller;
    const std::size_t seg = len / lane_count;
    std::uint32_t *const ends = lane_ends.get();

    // Lane j parses the seg bytes from a + j * seg; its string ends go to
    // base[j].
    const unsigned char *const in[lane_count] = {a, a + seg, a + 2 * seg, a + 3 * seg};
    std::uint32_t *const base[lane_count] = {ends, ends + (seg + 1), ends + 2 * (seg + 1), ends + 3 * (seg + 1)};

    unsigned lane_id[lane_count] = {t.start(e), t.start(in[1][0]), t.start(in[2][0]), t.start(in[3][0])};
    std::uint32_t *w[lane_count] = {base[0], base[1], base[2], base[3]};
    if constexpr (Parse::wide) {
        lane_steps<Parse>([t](unsigned id, unsigned c) __attribute__((always_inline)) { return t.step(id, c); }, lane_id, w, a,
                          seg);
    } else {
        // The row shift a constant and the row count in a register, out
        // of line, which was measured faster.
        const std::uint16_t *const cells = t.t.cells.get();
        const unsigned char *const column = t.t.column;
        const unsigned rows = t.t.rows;
        auto steps = [&]<int Shift>() __attribute__((noinline)) {
            lane_steps<Parse>([cells, column, rows](unsigned id, unsigned c) __attribute__((always_inline)) {
                return lane_table::cell<Shift>(cells, column, rows, id, c);
            }, lane_id, w, a, seg);
        };
        switch (t.t.shift) {
        case 5: steps.template operator()<5>(); break;
        case 6: steps.template operator()<6>(); break;
        case 7: steps.template operator()<7>(); break;
        default: steps.template operator()<8>(); break;
        }
    }

    std::size_t stop = len;  // where a new table began, else len
    // The first offset whose string end is due for a ratio test: one where
    // the bytes in, the byte there included, reach the checkpoint.
    constexpr std::size_t never = ~std::size_t{0};
    auto test_from = [&] {
        if (!block_mode)
            return never;
        return checkpoint > count ? static_cast<std::size_t>(std::min<std::uint64_t>(checkpoint - count - 1, never)) : 0;
    };
    std::size_t test_at = test_from();
    std::uint16_t *const pending = lane_codes.get();
    std::size_t n = 0;  // codes in pending
    // Hands the pending codes to r, in pieces that the output buffer's
    // slack holds.
    auto put_pending = [&] {
        for (std::size_t i = 0; i < n; i += 16) {
            put_codes(r, pending + i, std::min<std::size_t>(16, n - i));
            flush_full(r);
        }
        codes += n;
        n = 0;
    };
    // The string id ends before the byte at offset at; false when the
    // ratio test due there started a new table.
    auto end_string = [&](std::size_t at, unsigned id) __attribute__((always_inline)) {
        pending[n++] = static_cast<std::uint16_t>(t.code(id, a + at));
        if (at < test_at) [[likely]]
            return true;
        put_pending();
        reg = r;
        check_ratio(count + at + 1);
        r = reg;
        flush_full(r);
        test_at = test_from();
        if (r.free_ent == code_limit)
            return true;
        stop = at + 1;
        return false;
    };
    // The string ends of lane j from the one at from; false when a ratio
    // test started a new table.
    auto lane_ends_from = [&](int j, const std::uint32_t *from) __attribute__((always_inline)) {
        const std::size_t offset = static_cast<std::size_t>(in[j] - a);
        for (const std::uint32_t *f = from; f < w[j]; f++)
            if (!end_string(offset + (*f >> Parse::tag_shift), *f & Parse::id_mask))
                return false;
        return true;
    };
    bool going = lane_ends_from(0, base[0]);

    // The true parse goes on byte by byte from the end of each lane into
    // the next until it ends a string where that lane ended one (or at the
    // lane's start, where the lane began one); from there it is the lane.
    unsigned id = lane_id[0];
    const unsigned char *q = a + seg;
    for (int j = 1; j < lane_count && going; j++) {
        const unsigned char *const lane_end = in[j] + seg;
        const std::uint32_t *next = base[j];
        for (; q < lane_end; q++) {
            const unsigned x = t.cell(id, *q);
            if (!(x & Parse::miss_bit)) {
                id = x;
                continue;
            }
            if (!end_string(static_cast<std::size_t>(q - a), id)) {
                going = false;
                break;
            }
            id = x & Parse::id_mask;
            const std::uint32_t index = static_cast<std::uint32_t>(q - in[j]);
            const std::uint32_t *from = nullptr;
            if (index == 0) {
                from = base[j];
            } else {
                while (next < w[j] && (*next >> Parse::tag_shift) < index)
                    next++;
                if (next < w[j] && (*next >> Parse::tag_shift) == index)
                    from = next + 1;
            }
            if (from) {
                going = lane_ends_from(j, from);
                id = lane_id[j];
                q = lane_end;
                break;
            }
        }
    }
    // The bytes after the last lane.
    for (const unsigned char *const end = a + len; going && q < end; q++) {
        const unsigned x = t.cell(id, *q);
        if (!(x & Parse::miss_bit)) {
            id = x;
            continue;
        }
        going = end_string(static_cast<std::size_t>(q - a), id);
        id = x & Parse::id_mask;
    }
    put_pending();
    caller = r;
    e = stop < len ? a[stop - 1] : t.code(id, a + len);
    return stop;
}

// Takes up to room bytes at p (count bytes in) through lanes, in windows;
// stops early where a ratio test starts a new table or where the strings
// show that lanes do not pay.  Returns where it stopped.
const unsigned char *lzw_stream_encoder::state::lanes(coder &r, unsigned &e, const unsigned char *p, std::size_t room, std::uint64_t count)
{
    if (!lanes_ready) {
        if (!lanes_table.build(key, first_entry, code_limit)) {
            lanes_ok = false;
            return p;
        }
        lanes_ready = true;
    }
    return lanes(r, e, p, room, count, narrow_parse{lanes_table});
}

// The same for a table wider than lane_bits.
template <int bits>
const unsigned char *lzw_stream_encoder::state::wide_lanes(coder &r, unsigned &e, const unsigned char *p, std::size_t room,
                                                           std::uint64_t count)
{
    if (!lanes_ready) {
        wide_table->build(key, first_entry, code_limit);
        lanes_ready = true;
    }
    return lanes(r, e, p, room, count, wide_parse<bits>{root, deep, key, wide_table->buckets});
}

// The same through parse, the full table as the lanes read it.
template <class Parse>
const unsigned char *lzw_stream_encoder::state::lanes(coder &r, unsigned &e, const unsigned char *p, std::size_t room, std::uint64_t count,
                                                      const Parse &parse)
{
    while (lanes_ok && room >= lane_min_window) {
        std::size_t codes = 0;
        const std::size_t len = lane_window_parse(r, e, p, std::min(room, lane_window), count, codes, parse);
        p += len;
        room -= len;
        count += len;
        if (codes * lane_max_length < len) {
            lanes_after = count + lanes_wait;
            lanes_wait = std::min(lanes_wait * 2, lane_backoff_limit);
            break;
        }
        lanes_wait = lane_backoff;
    }
    return p;
}

// One instance for each max_bits, so that the masks and shifts are
// constants.  Inlined into feed, where its loops were measured to keep more
// of the writer's registers out of memory.
template <int bits>
[[gnu::always_inline]] inline void lzw_stream_encoder::state::encode(const unsigned char *data, std::size_t size)
{
    constexpr int table_bits = bits + table_extra_bits(bits);
    constexpr unsigned mask = (1u << table_bits) - 1;
    constexpr unsigned limit = 1u << bits;
    std::uint16_t *const roots = root;
    std::uint16_t *const table = deep;
    std::uint32_t *const keys = key;
    std::uint16_t *const runs = run.get();
    const unsigned char *p = data;
    const unsigned char *const end = data + size;
    unsigned e = ent;
    if (!have_ent) {
        e = *p++;
        have_ent = true;
    }
    coder r = reg;
    unsigned c;

    if (e >= 256)
        goto below_root;
at_root:
    while (p < end) {
        c = *p;
        if (c == e && run_top[c] > 2) {
            // Straight to the longest run entry that the input allows.
            const std::size_t room = std::min<std::size_t>(run_top[c] - 1, static_cast<std::size_t>(end - p));
            const std::size_t n = run_length(p, room, c);
            p += n;
            e = runs[(std::size_t{c} << bits) + 1 + n];
            goto below_root;
        }
        p++;
        const unsigned k = (e << 8) | c;
        if (const unsigned n = roots[k]) {
            e = n;
            goto below_root;
        }
        r.put(e);
        r.widen_if_due(bits, limit);
        if (r.free_ent < limit) {
            const unsigned n = r.free_ent++;
            roots[k] = static_cast<std::uint16_t>(n);
            keys[n] = k;
            if (c == e) {
                runs[(std::size_t{c} << bits) + 2] = static_cast<std::uint16_t>(n);
                run_top[c] = 2;
            }
        }
        goto missed;
    }
    goto done;
below_root:
    while (p < end) {
        c = *p++;
        {
            // Should c end the string, the next byte's two-byte string is
            // looked up next: its cell is fetched while the slot is, from
            // a root table that a wide table's slots keep out of the
            // core's first cache.
            if constexpr (bits > lane_bits)
                __builtin_prefetch(&roots[(c << 8) | (p < end ? *p : 0)]);
            const std::uint32_t k = (e << 8) | c;
            unsigned h = slot_of<table_bits>(e, c);
            while (const unsigned found = table[h]) {
                if (keys[found] == k) {
                    e = found;
                    goto next;
                }
                h = (h + 1) & mask;
            }
            r.put(e);
            r.widen_if_due(bits, limit);
            if (r.free_ent < limit) {
                const unsigned n = r.free_ent++;
                table[h] = static_cast<std::uint16_t>(n);
                keys[n] = k;
                std::uint16_t *const top = runs + (std::size_t{c} << bits) + run_top[c];
                if (e == *top) {
                    top[1] = static_cast<std::uint16_t>(n);
                    run_top[c]++;
                }
            }
            goto missed;
        }
    next:;
    }
    goto done;
missed:
    if (r.free_ent == limit && !table_full)
        note_full(in_count + static_cast<std::uint64_t>(p - data));
    // The first ratio test comes with the entry that fills the table.
    if (r.free_ent == limit && block_mode) {
        const std::uint64_t count = in_count + static_cast<std::uint64_t>(p - data);
        if (count >= checkpoint) {
            reg = r;
            check_ratio(count);
            r = reg;
        }
    }
    flush_full(r);
    e = c;
    if (lanes_ok) {
        const std::uint64_t count = in_count + static_cast<std::uint64_t>(p - data);
        const std::size_t room = static_cast<std::size_t>(end - p);
        // (At 9 bits the width still grows once after the table is full.)
        if (count >= lanes_after && room >= lane_min_window && r.free_ent <= r.maxcode) {
            if constexpr (bits <= lane_bits)
                p = lanes(r, e, p, room, count);
            else
                p = wide_lanes<bits>(r, e, p, room, count);
            if (e >= 256)
                goto below_root;
        }
    }
    goto at_root;
done:
    reg = r;
    ent = e;
    in_count += size;
}

lzw_stream_encoder::lzw_stream_encoder(const lzw_encoder_options &options, lzw_sink sink) : s_(new state)
{
    state &s = *s_;
    s.max_bits = std::clamp(options.max_bits, 9, 16);
    s.block_mode = options.block_mode;
    s.code_limit = 1u << s.max_bits;
    // Above 12 bits the tables take 1.4 MiB, read at random once a byte:
    // in huge pages a table of 16 bits was measured faster by a twentieth.
    const bool wide = s.max_bits > lane_bits;
    s.deep_size = std::size_t{1} << (s.max_bits + table_extra_bits(s.max_bits));
    const std::size_t buckets_bytes = wide ? wide_lane_table::bytes : 0;
    const std::size_t bytes = buckets_bytes + (s.deep_size + root_size) * sizeof(std::uint16_t) + s.code_limit * sizeof(std::uint32_t);
    s.tables = std::unique_ptr<void, tables_delete>(wide ? huge_pages_alloc(bytes) : std::malloc(bytes), tables_delete{wide});
    if (!s.tables)
        throw std::bad_alloc();
    unsigned char *const block = static_cast<unsigned char *>(s.tables.get());
    s.deep = reinterpret_cast<std::uint16_t *>(block + buckets_bytes);
    s.root = s.deep + s.deep_size;
    s.key = reinterpret_cast<std::uint32_t *>(s.root + root_size);
    std::fill(s.key, s.key + s.code_limit, 0);
    s.first_entry = s.block_mode ? clear_code + 1 : clear_code;
    if (s.max_bits <= lane_bits && !s.lanes_table.cells)
        throw std::bad_alloc();
    if (wide) {
        s.wide_table = std::make_unique<wide_lane_table>();
        s.wide_table->buckets = reinterpret_cast<wide_lane_table::quad *>(block);
    }
    s.lane_ends.reset(new std::uint32_t[lane_window + lane_count]);
    s.lane_codes.reset(new std::uint16_t[lane_window]);
    s.run.reset(static_cast<std::uint16_t *>(std::calloc(std::size_t{256} << s.max_bits, sizeof(std::uint16_t))));
    if (!s.run)
        throw std::bad_alloc();
    s.reset_table();
    s.sink = std::move(sink);
    s.out[0] = 0x1f;
    s.out[1] = 0x9d;
    s.out[2] = static_cast<unsigned char>(s.max_bits | (s.block_mode ? 0x80 : 0));
    s.reg.o = s.out + 3;
    s.reset_width(s.reg);
    s.reg.free_ent = s.block_mode ? clear_code + 1 : clear_code;
}

lzw_stream_encoder::~lzw_stream_encoder() = default;

void lzw_stream_encoder::feed(const unsigned char *data, std::size_t size)
{
    state &s = *s_;
    if (s.finished || size == 0)
        return;
    switch (s.max_bits) {
    case 9: s.encode<9>(data, size); break;
    case 10: s.encode<10>(data, size); break;
    case 11: s.encode<11>(data, size); break;
    case 12: s.encode<12>(data, size); break;
    case 13: s.encode<13>(data, size); break;
    case 14: s.encode<14>(data, size); break;
    case 15: s.encode<15>(data, size); break;
    default: s.encode<16>(data, size); break;
    }
}

void lzw_stream_encoder::finish()
{
    state &s = *s_;
    if (s.finished)
        return;
    s.finished = true;
    coder &r = s.reg;
    // The last code is not followed by a padded group, even where the
    // width would change: the stream simply ends.
    if (s.have_ent)
        r.put(s.ent);
    if (r.bit_count > 0)
        *r.o++ = static_cast<unsigned char>(r.bits);
    s.flush(true);
}

std::uint64_t lzw_stream_encoder::bytes_in() const { return s_->in_count; }

std::uint64_t lzw_stream_encoder::bytes_out() const { return s_->total_out; }

std::vector<unsigned char> lzw_encode(const unsigned char *data, std::size_t size, const lzw_encoder_options &options)
{
    std::vector<unsigned char> result;
    lzw_stream_encoder encoder(options, [&result](const unsigned char *piece, std::size_t n) {
        result.insert(result.end(), piece, piece + n);
    });
    encoder.feed(data, size);
    encoder.finish();
    return result;
}
