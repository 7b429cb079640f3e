#include "lzw/lzw_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

constexpr int first_width = 9;
constexpr unsigned clear_code = 256;
// The classic writer tests the ratio once every this many input bytes
// after the table has filled.
constexpr std::uint64_t check_gap = 10000;
constexpr std::size_t out_capacity = 64 * 1024;
// Room for what one code can add to the buffer: a padded group of 16 bytes
// after the bytes of the code itself.
constexpr std::size_t out_slack = 32;

struct free_delete {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace

struct lzw_stream_encoder::state {
    int max_bits;
    bool block_mode;
    unsigned code_limit;  // 1 << max_bits: no entry is defined at or above it

    int n_bits = first_width;
    unsigned maxcode = (1u << first_width) - 1;
    unsigned free_ent;
    bool clear_pending = false;

    unsigned ent = 0;
    bool have_ent = false;
    bool finished = false;

    std::uint64_t in_count = 0;
    std::uint64_t checkpoint = check_gap;
    std::int64_t ratio = 0;

    // The bits of the group not yet in whole bytes, and how far the group is.
    std::uint64_t bit_buffer = 0;
    int bit_count = 0;
    int group_codes = 0;
    int group_bytes = 0;

    // child[(code << 8) | byte]: the entry that extends code by byte, 0 for
    // none (no entry below 256 is ever a child).  entry_slot[e] is where
    // entry e stands, so that a clear empties only the used slots.
    std::unique_ptr<std::uint16_t[], free_delete> child;
    std::unique_ptr<std::uint32_t[]> entry_slot;

    unsigned char out[out_capacity + out_slack];
    std::size_t out_len = 0;
    std::uint64_t total_out = 0;
    lzw_sink sink;

    void flush_out()
    {
        if (out_len == 0)
            return;
        total_out += out_len;
        sink(out, out_len);
        out_len = 0;
    }

    void put_byte(unsigned char b)
    {
        out[out_len++] = b;
        group_bytes++;
    }

    // Writes the rest of a partly filled group: its last bits, then zero
    // bytes to the group's full width.  The reader skips the rest of a group
    // whenever the width changes, so the group must be whole.
    void pad_group()
    {
        if (group_codes == 0)
            return;
        if (bit_count > 0)
            put_byte(static_cast<unsigned char>(bit_buffer));
        while (group_bytes < n_bits)
            put_byte(0);
        bit_buffer = 0;
        bit_count = 0;
        group_codes = 0;
        group_bytes = 0;
    }

    // last: the final code of the stream, after which the group is cut,
    // not padded, even where the width would change.
    void output(unsigned code, bool last = false)
    {
        bit_buffer |= static_cast<std::uint64_t>(code) << bit_count;
        bit_count += n_bits;
        while (bit_count >= 8) {
            put_byte(static_cast<unsigned char>(bit_buffer));
            bit_buffer >>= 8;
            bit_count -= 8;
        }
        if (++group_codes == 8) {
            group_codes = 0;
            group_bytes = 0;
        }
        // free_ent is still the value before this code's own entry, as in
        // the classic writer; the reader changes width one code later.
        if (!last && (free_ent > maxcode || clear_pending)) {
            pad_group();
            if (clear_pending) {
                n_bits = first_width;
                maxcode = (1u << first_width) - 1;
                clear_pending = false;
            } else {
                n_bits++;
                maxcode = n_bits == max_bits ? code_limit : (1u << n_bits) - 1;
            }
        }
        if (out_len >= out_capacity)
            flush_out();
    }

    void clear_table()
    {
        const unsigned first = block_mode ? clear_code + 1 : clear_code;
        for (unsigned e = first; e < free_ent; e++)
            child[entry_slot[e]] = 0;
    }

    // The table is full: once every check_gap bytes, start a new table if
    // the ratio (input bytes per output byte, times 256) has fallen.  The
    // output counts every whole byte so far, header and padding included.
    void check_ratio(std::uint64_t count)
    {
        checkpoint = count + check_gap;
        const std::uint64_t written = total_out + out_len;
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
        clear_table();
        free_ent = clear_code + 1;
        clear_pending = true;
        output(clear_code);
    }
};

lzw_stream_encoder::lzw_stream_encoder(const lzw_encoder_options &options, lzw_sink sink) : s_(new state)
{
    state &s = *s_;
    s.max_bits = std::clamp(options.max_bits, 9, 16);
    s.block_mode = options.block_mode;
    s.code_limit = 1u << s.max_bits;
    s.free_ent = s.block_mode ? clear_code + 1 : clear_code;
    // calloc: the zero pages of a large table cost nothing until touched.
    s.child.reset(static_cast<std::uint16_t *>(std::calloc(std::size_t{256} << s.max_bits, sizeof(std::uint16_t))));
    if (!s.child)
        throw std::bad_alloc();
    s.entry_slot.reset(new std::uint32_t[s.code_limit]);
    s.sink = std::move(sink);
    s.out[0] = 0x1f;
    s.out[1] = 0x9d;
    s.out[2] = static_cast<unsigned char>(s.max_bits | (s.block_mode ? 0x80 : 0));
    s.out_len = 3;
}

lzw_stream_encoder::~lzw_stream_encoder() = default;

void lzw_stream_encoder::feed(const unsigned char *data, std::size_t size)
{
    state &s = *s_;
    if (s.finished || size == 0)
        return;
    const unsigned char *p = data;
    const unsigned char *const end = data + size;
    if (!s.have_ent) {
        s.ent = *p++;
        s.have_ent = true;
    }
    std::uint16_t *const child = s.child.get();
    unsigned ent = s.ent;
    while (p < end) {
        const unsigned c = *p++;
        const unsigned slot = (ent << 8) | c;
        if (const unsigned next = child[slot]) {
            ent = next;
            continue;
        }
        s.output(ent);
        if (s.free_ent < s.code_limit) {
            child[slot] = static_cast<std::uint16_t>(s.free_ent);
            s.entry_slot[s.free_ent] = slot;
            s.free_ent++;
        }
        // The first test comes with the entry that fills the table.
        if (s.free_ent == s.code_limit && s.block_mode) {
            const std::uint64_t count = s.in_count + static_cast<std::uint64_t>(p - data);
            if (count >= s.checkpoint)
                s.check_ratio(count);
        }
        ent = c;
    }
    s.ent = ent;
    s.in_count += size;
}

void lzw_stream_encoder::finish()
{
    state &s = *s_;
    if (s.finished)
        return;
    s.finished = true;
    if (s.have_ent)
        s.output(s.ent, true);
    if (s.bit_count > 0)
        s.out[s.out_len++] = static_cast<unsigned char>(s.bit_buffer);
    s.flush_out();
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
