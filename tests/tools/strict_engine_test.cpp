// The engine as arcset decompress runs it, with a table of 16 bits and
// strict about damage, against the tools' checking decoder: the same
// bytes, the same damage found at the same offset, on streams of compress
// up to 16 bits, damaged and cut, and on streams of codes at the table's
// edge of every width, with a large window and one that strings leave.
#include "lzw/lzw_engine.h"
#include "tests/lzw/code_streams.h"
#include "tests/support/peer_tools.h"
#include "tools/lzw_check.h"

#include <gtest/gtest.h>

namespace {

// Input for the engine out of a string. It holds a reference, so the stream must outlive it.
struct string_input {
    const std::string &data;
    std::size_t position = 0;
    std::size_t group_start = 0;
    bool last_missing = false;
    int read_byte()
    {
        // Remembers whether the last read ran off the end, which strict needs to place damage in
        // the header.
        last_missing = position >= data.size();
        return last_missing ? -1 : static_cast<unsigned char>(data[position++]);
    }
    int read_group(unsigned char *to, int count)
    {
        // Taken before position moves on, since the engine reports damage as a bit within the
        // group.
        group_start = position;
        int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(count), data.size() - position));
        std::memcpy(to, data.data() + position, static_cast<std::size_t>(n));
        position += static_cast<std::size_t>(n);
        return n;
    }
};

struct outcome {
    std::string output;
    std::string damage;  // empty when whole
    std::uint64_t offset = 0;
};

outcome checked(const std::string &stream)
{
    outcome o;
    lzw_check_decoder decoder(16, [&](const unsigned char *p, std::size_t n) {
        o.output.append(reinterpret_cast<const char *>(p), n);
    });
    decoder.feed(reinterpret_cast<const unsigned char *>(stream.data()), stream.size());
    if (!decoder.finish()) {
        o.damage = decoder.damage();
        o.offset = decoder.damage_offset();
    }
    return o;
}

template <class Window>
outcome strict(const std::string &stream, Window &window)
{
    static lzw_state<16> state;
    // The table is static and shared by the calls for one window type, so it is reset here;
    // otherwise entries and damage fields of the last stream would carry over.
    state = lzw_state<16>{};
    outcome o;
    string_input input{stream};
    auto writer = [&](const unsigned char *p, int n) { o.output.append(reinterpret_cast<const char *>(p), n); };
    lzw_status status = lzw_engine_decode<16, true>(state, input, window, writer);
    if (status == lzw_status::done) {
        window.finish(writer);
        return o;
    }
    // The checking decoder's output includes what came before the damage, so bytes still waiting
    // in the window are handed on before the two are compared.
    writer(window.history(window.written), window.pending());
    switch (status) {
    case lzw_status::not_compressed:
        o.damage = "not in compressed format";
        // After a wrong byte position is already one past it; after a missing byte it is where
        // that byte would be. 1F 8B gives 2 - 1 = 1, 1F alone gives 1, and an empty stream gives
        // 0.
        o.offset = input.position - (input.last_missing ? 0 : 1);
        break;
    case lzw_status::too_wide:
        o.damage = "compressed with " + std::to_string(state.max_width) + " bits, can only handle 16 bits";
        o.offset = 2;
        break;
    case lzw_status::corrupt:
        if (state.damage == lzw_damage::first_code_not_a_byte)
            o.damage = "first code " + std::to_string(state.damage_code) + " is not a byte";
        else if (state.damage == lzw_damage::code_above_next_entry)
            o.damage = "code " + std::to_string(state.damage_code) + " above the next table entry " +
                       std::to_string(state.damage_next_code);
        else
            o.damage = "a string longer than the table can hold";
        // Bits to bytes: bit 9 of a group that starts at 12 is in byte 13.
        o.offset = input.group_start + static_cast<std::size_t>(state.damage_bit >> 3);
        break;
    // Returned above; listed so that the switch names each status.
    case lzw_status::done:
        break;
    }
    return o;
}

std::vector<std::string> wide_streams()
{
    std::vector<std::string> streams;
    const std::string text = text_corpus(400000);
    const std::string mixed = text.substr(0, 150000) + random_corpus(80000) + std::string(120000, 'z') + text;
    for (int bits : {13, 14, 15, 16}) {
        int status = -1;
        streams.push_back(run_filter("compress -c -b " + std::to_string(bits), mixed, &status));
        EXPECT_EQ(status, 0);
    }
    // A fixed seed gives both window tests the same streams and makes a failure repeatable.
    std::mt19937 rng(16);
    // Taken before the loop appends to streams, or it would go on to damage its own results and
    // never end.
    const std::size_t real = streams.size();
    for (std::size_t i = 0; i < real; i++) {
        std::string s = streams[i];
        // The three header bytes are spared, so the changes fall among the codes. The cut below
        // likewise keeps the header and drops at least one byte.
        for (int k = 0; k < 3; k++)
            s[3 + rng() % (s.size() - 3)] = static_cast<char>(rng());
        streams.push_back(s);
        streams.push_back(streams[i].substr(0, 3 + rng() % (streams[i].size() - 3)));
    }
    for (int max_bits = 9; max_bits <= 16; max_bits++) {
        // Narrow tables fill soon: more of them, so that a full table
        // meets a code at its end.
        const int copies = max_bits <= 10 ? 4 : 1;
        // Six values of i pair both block modes with each of the three damage rates: i = 3 is no
        // block mode with 0.001.
        for (int i = 0; i < 6 * copies; i++) {
            code_stream_options o;
            o.max_bits = max_bits;
            o.block_mode = i % 2 == 0;
            o.damage = std::vector<double>{0.0, 0.001, 0.05}[static_cast<std::size_t>(i / 2 % 3)];
            o.clears = max_bits > 12 ? 0.0002 : 0.005;
            o.codes = 2000 + static_cast<int>(rng() % 40000);
            std::string s = code_stream(rng, o);
            // Dropping up to two bytes lets some streams end in the middle of a code.
            streams.push_back(s.substr(0, s.size() - rng() % 3));
        }
    }
    // Headers cut short or foreign, then 0x91, which asks for 17 bits, one more than the table
    // takes, and last a single data byte, too short for a 9-bit code.
    for (const char *head : {"", "\x1f", "\x1f\x9d", "\x1f\x8b\x08", "BZh", "\x1f\x9d\x91", "\x1f\x9d\x90\x61"})
        streams.push_back(head);
    // Whole groups of 9 bits, then a last group of one byte, too short for
    // a code: the checking decoder takes none from it.
    for (int groups : {1, 3}) {
        code_stream_options o;
        o.codes = 8 * groups;
        std::string s = code_stream(rng, o);
        streams.push_back(s + static_cast<char>(rng()));
    }
    return streams;
}

template <class Window>
void compare_with_the_checking_decoder(Window &window)
{
    int index = 0, damaged = 0;
    for (const std::string &stream : wide_streams()) {
        SCOPED_TRACE("stream " + std::to_string(index++) + " of " + std::to_string(stream.size()) + " bytes");
        outcome expected = checked(stream);
        outcome got = strict(stream, window);
        // Damage is compared before output, and the assertions stop at the first stream that
        // differs, whose number and size are in the trace.
        ASSERT_EQ(got.damage, expected.damage);
        ASSERT_EQ(got.offset, expected.offset);
        ASSERT_EQ(got.output.size(), expected.output.size());
        ASSERT_TRUE(got.output == expected.output);
        damaged += !expected.damage.empty();
    }
    // Guards against streams that all turn out whole, which would leave the damage paths untested.
    EXPECT_GT(damaged, 10);
}

TEST(strict_engine, matches_the_checking_decoder_up_to_16_bits)
{
    // A window of 2 MiB that keeps 1 MiB of history and writes in pieces of 64 KiB, with room past
    // the end for a group of eight longest strings. Static, as it is too large for many stacks.
    static lzw_window<1 << 21, 1 << 20, 1 << 16, 8 * lzw_state<16>::longest_string + 16> window;
    compare_with_the_checking_decoder(window);
}

TEST(strict_engine, matches_the_checking_decoder_when_strings_leave_a_small_window)
{
    // Only 16 KiB of history is kept here, so table entries can outlive the bytes they were made
    // from, and the engine must still produce their strings.
    static lzw_window<1 << 16, 1 << 14, 1 << 12, 8 * lzw_state<16>::longest_string + 16> window;
    compare_with_the_checking_decoder(window);
}

}  // namespace
