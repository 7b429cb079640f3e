/*
 * Builds a random code stream while tracking the reader's state: next free entry, code width and
 * place in the group. Each code is drawn against that state, which is then updated as a reader
 * would update it, so the next draw knows which codes are valid. Codes collect in a group that is
 * packed at the width they were drawn for, before any change of width.
 */
#include "tests/lzw/code_streams.h"

#include <algorithm>
#include <vector>

namespace {

// The codes of one group, least significant bit first; whole groups are
// padded out to width bytes.
void pack_group(std::string &out, const std::vector<int> &codes, int width, bool whole)
{
    // Eight codes of width bits fill exactly width bytes, so a group must never hold more than
    // eight.
    std::string bytes(static_cast<std::size_t>(width), '\0');
    int bit = 0;
    for (int code : codes) {
        for (int i = 0; i < width; i++, bit++)
            if (code >> i & 1)
                bytes[static_cast<std::size_t>(bit / 8)] |= static_cast<char>(1 << (bit % 8));
    }
    // Three 9-bit codes are 27 bits, cut here to 4 bytes.
    if (!whole)
        bytes.resize(static_cast<std::size_t>((bit + 7) / 8));
    out += bytes;
}

}  // namespace

std::string code_stream(std::mt19937 &rng, const code_stream_options &o)
{
    std::string s = "\x1f\x9d";
    s += static_cast<char>(o.max_bits | (o.block_mode ? 0x80 : 0));
    const int code_limit = 1 << o.max_bits;
    const int first_entry = o.block_mode ? 257 : 256;
    int width = 9, max_code = 511, next_code = first_entry;
    bool first = true, after_clear = false;
    std::vector<int> group;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const double clears = o.block_mode ? o.clears : 0.0;

    for (int i = 0; i < o.codes; i++) {
        const int codes_of_width = 1 << width;
        int code;
        const double r = chance(rng);
        if (first) {
            code = r < 10 * o.damage ? 256 + below(codes_of_width - 256) : below(256);
        } else if (after_clear && r < 0.2) {
            // Not a clear this time: 256 is the entry being defined, since a clear sets next_code
            // to 256.
            code = 256;
        } else if (r < clears) {
            code = 256;
        } else if (r < clears + o.damage && next_code < codes_of_width) {
            // Above the next entry, or at it when the table is full.
            if (next_code >= code_limit && rng() % 2)
                code = next_code;
            else if (next_code + 1 < codes_of_width)
                code = next_code + 1 + below(codes_of_width - next_code - 1);
            else
                code = below(256);
        } else if (r < 0.15 && next_code < code_limit && next_code < codes_of_width) {
            code = next_code;
        } else if (r < 0.45 || next_code <= first_entry) {
            // Without the second test, the branches below could call below() with zero, as no
            // entry exists yet.
            code = below(256);
        } else if (r < 0.7) {
            // A recent entry: the strings grow.
            code = next_code - 1 - below(std::min(16, next_code - first_entry));
        } else {
            code = first_entry + below(next_code - first_entry);
        }
        group.push_back(code);

        bool cleared = false;
        if (first) {
            first = false;
        } else if (o.block_mode && code == 256 && !after_clear) {
            // One below first_entry, because the code after a clear also advances next_code,
            // bringing it to 257.
            next_code = 256;
            after_clear = cleared = true;
        } else {
            after_clear = false;
            if (next_code < code_limit)
                next_code++;
        }
        // The reader starts a new group after a clear code, when the
        // table outgrows the width, and when the group is used up.
        if (cleared) {
            pack_group(s, group, width, true);
            group.clear();
            width = 9;
            max_code = 511;
        } else if (next_code > max_code) {
            // Without block mode, next_code reaches 512 after 257 codes, so the last one sits
            // alone in a padded group.
            pack_group(s, group, width, true);
            group.clear();
            width++;
            // next_code stops at code_limit, so the width stays at max_bits from here on.
            max_code = width == o.max_bits ? code_limit : (1 << width) - 1;
        } else if (group.size() == 8) {
            pack_group(s, group, width, true);
            group.clear();
        }
    }
    if (!group.empty())
        pack_group(s, group, width, false);
    return s;
}
