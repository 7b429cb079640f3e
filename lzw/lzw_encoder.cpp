#include "lzw/lzw_encoder.h"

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

struct free_delete {
    void operator()(void *p) const { std::free(p); }
};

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
// many slots as entries keeps probe chains short.
constexpr int table_extra_bits = 3;

// The home slot of (prefix << 8 | byte) in the deep table.
template <int table_bits>
constexpr unsigned slot_of(std::uint32_t key)
{
    return (key * 0x9e3779b1u) >> (32 - table_bits);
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

}  // namespace

// The dictionary has three parts, chosen for speed:
// - root[(byte << 8) | next]: the entry of a two-byte string, 0 for none;
//   a direct table (128 KiB), since every string starts there.
// - deep: the longer strings, open addressing by slot_of(prefix << 8 |
//   byte), a slot holding the entry (0 when empty: entries are 256 or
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

    std::vector<std::uint16_t> root;
    std::vector<std::uint16_t> deep;
    std::vector<std::uint32_t> key;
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
        std::fill(root.begin(), root.end(), 0);
        std::fill(deep.begin(), deep.end(), 0);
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
        reg.free_ent = clear_code + 1;
        reg.put(clear_code);
        reg.pad_group();
        reset_width(reg);
    }

    template <int bits>
    void encode(const unsigned char *data, std::size_t size);
};

// One instance for each max_bits, so that the masks and shifts are
// constants.  Inlined into feed, where its loops were measured to keep more
// of the writer's registers out of memory.
template <int bits>
[[gnu::always_inline]] inline void lzw_stream_encoder::state::encode(const unsigned char *data, std::size_t size)
{
    constexpr int table_bits = bits + table_extra_bits;
    constexpr unsigned mask = (1u << table_bits) - 1;
    constexpr unsigned limit = 1u << bits;
    const unsigned char *const flush_at = out + out_capacity;
    std::uint16_t *const roots = root.data();
    std::uint16_t *const table = deep.data();
    std::uint32_t *const keys = key.data();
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
            const std::uint32_t k = (e << 8) | c;
            unsigned h = slot_of<table_bits>(k);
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
    // The first ratio test comes with the entry that fills the table.
    if (r.free_ent == limit && block_mode) {
        const std::uint64_t count = in_count + static_cast<std::uint64_t>(p - data);
        if (count >= checkpoint) {
            reg = r;
            check_ratio(count);
            r = reg;
        }
    }
    if (r.o >= flush_at) {
        reg = r;
        flush(false);
        r = reg;
    }
    e = c;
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
    s.root.assign(65536, 0);
    s.deep.assign(std::size_t{1} << (s.max_bits + table_extra_bits), 0);
    s.key.assign(s.code_limit, 0);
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
