// The encoder against the real compress and gzip as peers, the exact
// layout of its groups, and its streaming interface.
#include "lzw/lzw_encoder.h"
#include "tests/support/peer_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace {

std::string encode(const std::string &data, int bits, bool block_mode)
{
    lzw_encoder_options options;
    options.max_bits = bits;
    options.block_mode = block_mode;
    auto z = lzw_encode(reinterpret_cast<const unsigned char *>(data.data()), data.size(), options);
    return std::string(z.begin(), z.end());
}

std::string setting(int bits, bool block_mode)
{
    return std::to_string(bits) + " bits" + (block_mode ? ", block mode" : ", no block mode");
}

struct code {
    int value;
    int width;
};

// The codes of a stream, read by the reader's rules: groups of as many
// bytes as the width, the rest of a group skipped at a width change and
// after a clear code.
std::vector<code> read_codes(const std::string &z)
{
    const int max_bits = static_cast<unsigned char>(z.at(2)) & 0x1f;
    const bool block_mode = static_cast<unsigned char>(z.at(2)) & 0x80;
    std::vector<code> codes;
    int width = 9;
    int maxcode = 511;
    int next = block_mode ? 257 : 256;
    bool first = true;
    for (std::size_t pos = 3; pos < z.size();) {
        const std::size_t group = std::min<std::size_t>(width, z.size() - pos);
        const int group_width = width;
        for (std::size_t bit = 0; bit + group_width <= group * 8; bit += group_width) {
            int value = 0;
            for (int i = 0; i < group_width; i++)
                value |= ((static_cast<unsigned char>(z[pos + (bit + i) / 8]) >> ((bit + i) % 8)) & 1) << i;
            codes.push_back({value, group_width});
            if (block_mode && value == 256) {
                next = 256;
                width = 9;
                maxcode = 511;
                break;
            }
            if (!first && next < (1 << max_bits))
                next++;
            first = false;
            if (next > maxcode) {
                width++;
                maxcode = width == max_bits ? 1 << max_bits : (1 << width) - 1;
                break;
            }
        }
        pos += group;
    }
    return codes;
}

struct corpus {
    const char *name;
    std::function<std::string()> make;
};

void PrintTo(const corpus &c, std::ostream *os) { *os << c.name; }

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

std::string mixed()
{
    return text_corpus(50000) + random_corpus(50000, 7) + zeros(60000) + text_corpus(7000) + random_corpus(3000, 8);
}

// Runs of a few byte values, short and long, between bits of text.
std::string runs()
{
    std::string s;
    std::mt19937 rng(99);
    while (s.size() < 400000) {
        const bool long_run = rng() % 4 == 0;
        const std::size_t length = 1 + rng() % (long_run ? 5000 : 40);
        s.append(length, "\0\xff a"[rng() % 4]);
        s += text_corpus(rng() % 200);
    }
    return s;
}

// Each byte value followed by one of two others: strings of a few bytes,
// with more prefixes in the full table than a direct table of them fits
// in the space the encoder allows it.
std::string two_ways()
{
    std::string s;
    std::mt19937 rng(5);
    unsigned b = 0;
    while (s.size() < 400000) {
        b = (b * 7 + 1 + rng() % 2) & 0xff;
        s += static_cast<char>(b);
    }
    return s;
}

// Large enough that the table fills and is cleared again and again.
std::string long_mixed()
{
    std::string s;
    for (unsigned i = 0; i < 6; i++)
        s += text_corpus(200000 + 1000 * i) + random_corpus(60000, 100 + i) + zeros(20000 + i);
    return s;
}

class corpora : public ::testing::TestWithParam<corpus> {};

TEST_P(corpora, round_trip_through_gzip_at_9_to_12_bits_with_and_without_block_mode)
{
    const std::string input = GetParam().make();
    for (int bits = 9; bits <= 12; bits++) {
        for (bool block_mode : {true, false}) {
            SCOPED_TRACE(setting(bits, block_mode));
            int status = -1;
            EXPECT_EQ(run_filter("gzip -dc", encode(input, bits, block_mode), &status), input);
            EXPECT_EQ(status, 0);
        }
    }
}

TEST_P(corpora, equal_the_output_of_compress_and_round_trip_through_it_at_10_to_12_bits)
{
    const std::string input = GetParam().make();
    for (int bits = 10; bits <= 12; bits++) {
        SCOPED_TRACE(setting(bits, true));
        const std::string z = encode(input, bits, true);
        int status = -1;
        EXPECT_EQ(run_filter("compress -dc", z, &status), input);
        EXPECT_EQ(status, 0);
        // Exit status 2 only says that the output is larger than the input.
        const std::string reference = run_filter("compress -c -b " + std::to_string(bits), input, &status);
        ASSERT_TRUE(status == 0 || status == 2);
        EXPECT_TRUE(z == reference) << "first difference at byte "
                                    << std::mismatch(z.begin(), z.end(), reference.begin(), reference.end()).first - z.begin()
                                    << " of " << z.size() << " (compress wrote " << reference.size() << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(
    inputs, corpora,
    ::testing::Values(corpus{"empty", [] { return std::string(); }},
                      corpus{"one_byte", [] { return std::string("x"); }},
                      corpus{"text", [] { return text_corpus(300000); }},
                      corpus{"random", [] { return random_corpus(200000); }},
                      corpus{"zeros", [] { return zeros(300000); }},
                      corpus{"mixed", mixed},
                      corpus{"runs", runs},
                      corpus{"two_ways", two_ways},
                      corpus{"long_mixed", long_mixed}),
    [](const auto &info) { return std::string(info.param.name); });

// Words of the licence texts in a random order: strings of a few bytes,
// so that even a 16-bit table fills, and then megabytes are parsed against
// the full table, cleared now and then by the ratio test.
std::string shuffled_words(std::size_t n, unsigned seed)
{
    std::vector<std::string> words;
    const std::string text = text_corpus(400000);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find_first_of(" \n", at + 1), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += words[rng() % words.size()];
    s.resize(n);
    return s;
}

TEST(encoder, equals_the_output_of_compress_with_wide_tables_full_and_cleared)
{
    const struct {
        const char *name;
        std::string input;
    } cases[] = {
        {"words", shuffled_words(1500000, 3)},
        // Text, then bytes no table helps with, runs and text again: the
        // full table's parse stops and starts.
        {"words, random, zeros, words", shuffled_words(700000, 4) + random_corpus(300000, 9) + zeros(200000) +
                                            text_corpus(100000) + shuffled_words(500000, 5)},
    };
    for (const auto &c : cases) {
        for (int bits = 13; bits <= 16; bits++) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bits) + " bits");
            int status = -1;
            const std::string z = encode(c.input, bits, true);
            const std::string reference = run_filter("compress -c -b " + std::to_string(bits), c.input, &status);
            ASSERT_TRUE(status == 0 || status == 2);
            EXPECT_TRUE(z == reference) << "first difference at byte "
                                        << std::mismatch(z.begin(), z.end(), reference.begin(), reference.end()).first - z.begin()
                                        << " of " << z.size() << " (compress wrote " << reference.size() << ")";
            // Without block mode the table stays full to the end.
            EXPECT_EQ(run_filter("gzip -dc", encode(c.input, bits, false), &status), c.input);
            EXPECT_EQ(status, 0);
        }
    }
}

TEST(encoder, clears_the_table_again_and_again_on_long_input_in_block_mode_only)
{
    const std::string input = long_mixed();
    for (int bits : {9, 12}) {
        SCOPED_TRACE(bits);
        const std::vector<code> with = read_codes(encode(input, bits, true));
        int clears = 0;
        for (std::size_t i = 0; i + 1 < with.size(); i++) {
            if (with[i].value == 256) {
                clears++;
                EXPECT_EQ(with[i + 1].width, 9) << "code " << i + 1;
            }
        }
        EXPECT_GE(clears, 5);
        // Without block mode 256 is an ordinary code, and the width never
        // falls back.
        const std::vector<code> without = read_codes(encode(input, bits, false));
        EXPECT_GT(std::count_if(without.begin(), without.end(), [](const code &c) { return c.value == 256; }), 0);
        for (std::size_t i = 1; i < without.size(); i++)
            ASSERT_GE(without[i].width, without[i - 1].width) << "code " << i;
        EXPECT_EQ(without.back().width, bits == 9 ? 10 : bits);
    }
}

// Bytes whose pairs never repeat (blocks of i * s mod 256 for odd s), so
// that every code is a single byte and the stream's layout is known
// without any table: the codes are the bytes themselves.
std::string distinct_pairs(std::size_t n)
{
    std::string s;
    for (unsigned step = 1; s.size() < n; step += 2)
        for (unsigned i = 0; i < 256 && s.size() < n; i++)
            s += static_cast<char>(i * step % 256);
    return s;
}

// The reader's width steps: in block mode 256 codes of 9 bits, then 512 of
// 10, 1024 of 11, the rest at the largest width; without block mode the
// first step holds 257 codes.  Every step but the last fills its last group
// with zero bits; the last group of the stream ends with the last code.
std::string expected_stream(const std::string &bytes, int bits, bool block_mode)
{
    std::string z = {'\x1f', '\x9d', static_cast<char>(bits | (block_mode ? 0x80 : 0))};
    std::size_t done = 0;
    for (int width = 9; done < bytes.size(); width++) {
        std::size_t count = width == 9 ? (block_mode ? 256 : 257) : std::size_t{1} << (width - 1);
        if (width >= std::max(bits, 10) || done + count > bytes.size())
            count = bytes.size() - done;
        std::vector<int> codes;
        for (std::size_t i = done; i < done + count; i++)
            codes.push_back(static_cast<unsigned char>(bytes[i]));
        std::string packed = pack_codes(codes, width);
        done += count;
        if (done < bytes.size())
            packed.resize((count + 7) / 8 * width, '\0');
        z += packed;
    }
    return z;
}

TEST(encoder, widths_step_and_groups_are_padded_where_the_reader_expects)
{
    struct layout_case {
        int bits;
        bool block_mode;
        std::size_t length;
    } cases[] = {
        {12, true, 2304},  {12, false, 2304}, {12, true, 2301}, {12, false, 2301}, {12, true, 256},
        {12, false, 257},  {12, false, 258},  {11, true, 2000}, {10, false, 1900}, {9, true, 1000},
        {9, false, 1000},  {9, false, 3000},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(setting(c.bits, c.block_mode) + ", " + std::to_string(c.length) + " bytes");
        const std::string input = distinct_pairs(c.length);
        EXPECT_EQ(encode(input, c.bits, c.block_mode), expected_stream(input, c.bits, c.block_mode));
    }
}

TEST(encoder, writes_the_smallest_streams_bit_for_bit)
{
    struct small_case {
        const char *input;
        int bits;
        bool block_mode;
        std::string expected;
    } cases[] = {
        {"", 12, true, "\x1f\x9d\x8c"},
        {"", 9, false, "\x1f\x9d\x09"},
        {"abc", 12, true, std::string("\x1f\x9d\x8c\x61\xc4\x8c\x01", 7)},
        {"aaa", 12, true, std::string("\x1f\x9d\x8c\x61\x02\x02", 6)},
        // Without block mode the first entry is 256.
        {"aaa", 12, false, std::string("\x1f\x9d\x0c\x61\x00\x02", 6)},
        {"a", 16, true, std::string("\x1f\x9d\x90\x61\x00", 5)},
    };
    for (const small_case &c : cases) {
        SCOPED_TRACE(std::string(c.input) + ", " + setting(c.bits, c.block_mode));
        EXPECT_EQ(encode(c.input, c.bits, c.block_mode), c.expected);
    }
}

// Feeds input in pieces of the given sizes, cycling; returns the stream
// and records every piece the sink was handed.
std::string encode_in_pieces(const std::string &input, const std::vector<std::size_t> &sizes,
                             std::vector<std::size_t> *pieces)
{
    std::string z;
    lzw_encoder_options options;
    lzw_stream_encoder encoder(options, [&](const unsigned char *data, std::size_t n) {
        z.append(reinterpret_cast<const char *>(data), n);
        pieces->push_back(n);
    });
    const auto *p = reinterpret_cast<const unsigned char *>(input.data());
    for (std::size_t at = 0, i = 0; at < input.size(); i++) {
        const std::size_t n = std::min(sizes[i % sizes.size()], input.size() - at);
        encoder.feed(p + at, n);
        at += n;
    }
    EXPECT_EQ(encoder.bytes_in(), input.size());
    encoder.finish();
    EXPECT_EQ(encoder.bytes_out(), z.size());
    encoder.finish();
    encoder.feed(p, input.size());
    EXPECT_EQ(encoder.bytes_out(), z.size()) << "nothing is written after finish";
    return z;
}

TEST(stream_encoder, gives_the_same_stream_in_any_pieces_and_hands_it_on_in_bounded_pieces)
{
    const std::string input = long_mixed();
    const std::string whole = encode(input, 12, true);
    ASSERT_GT(whole.size(), std::size_t{3} * 65536);
    const std::vector<std::vector<std::size_t>> splits = {{input.size()}, {1}, {1, 2, 3, 4096, 70000}, {65536}};
    for (const auto &sizes : splits) {
        SCOPED_TRACE(sizes.size() == 1 ? "pieces of " + std::to_string(sizes[0]) : "mixed pieces");
        std::vector<std::size_t> pieces;
        EXPECT_EQ(encode_in_pieces(input, sizes, &pieces), whole);
        ASSERT_EQ(pieces.size(), (whole.size() + 65535) / 65536);
        for (std::size_t i = 0; i + 1 < pieces.size(); i++)
            EXPECT_EQ(pieces[i], std::size_t{65536});
    }
}

}  // namespace
