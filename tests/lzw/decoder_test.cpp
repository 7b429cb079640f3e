// The decoder and its staging, through compressed members of real sets:
// small vectors, streams of the real compress, streams of the classic
// writer's rules checked against gzip, and the fatal paths.
#include "archive/extract.h"
#include "lzw/lzw_encoder.h"
#include "platform/files.h"
#include "tests/support/install_harness.h"
#include "tests/lzw/literal_lzw.h"
#include "tests/support/peer_tools.h"

#include <gtest/gtest.h>

namespace {

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

set_member packed(const std::string &name, const std::string &stream, std::size_t content_size = 0)
{
    set_member m;
    m.name = name;
    m.compress = true;
    m.stored_data = stream;
    m.content_size = static_cast<std::int32_t>(content_size);
    return m;
}

std::string encode(const std::string &data, int bits, bool block_mode)
{
    lzw_encoder_options options;
    options.max_bits = bits;
    options.block_mode = block_mode;
    auto z = lzw_encode(reinterpret_cast<const unsigned char *>(data.data()), data.size(), options);
    return std::string(z.begin(), z.end());
}

// Extracts the streams as members F0, F1, ... of one set and returns
// their contents.  Each header gives the size the plain reader decodes,
// as a writer's would; the installer keeps no file of another size.
std::vector<std::string> decode_all(const std::vector<std::string> &streams)
{
    install_harness h;
    std::vector<set_member> members;
    for (std::size_t i = 0; i < streams.size(); i++)
        members.push_back(packed("F" + std::to_string(i), streams[i], literal_lzw{}.decode(streams[i]).output.size()));
    h.make_set(members);
    EXPECT_EQ(h.run(), 0);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < streams.size(); i++)
        out.push_back(h.target_file("F" + std::to_string(i)));
    return out;
}

std::string decode_one(const std::string &stream) { return decode_all({stream})[0]; }

struct vector_case {
    const char *name;
    std::string stream;
    std::string expected;
};

class vectors : public ::testing::TestWithParam<vector_case> {};

TEST_P(vectors, decode_to_their_bytes)
{
    EXPECT_EQ(decode_one(GetParam().stream), GetParam().expected);
}

// The codes of a small corrupt stream whose table gets a loop: a first
// code above 255 is taken, so entry 257 extends entry 300, and entry 300
// is later defined to extend 257; every other code is below the next entry.
std::vector<int> looping_codes()
{
    std::vector<int> codes = {300};
    while (codes.size() < 43)
        codes.push_back('b');
    codes.push_back(257);
    codes.push_back('c');
    codes.push_back(257);
    return codes;
}

INSTANTIATE_TEST_SUITE_P(
    cases, vectors,
    ::testing::Values(
        vector_case{"three_codes", bytes({0x1f, 0x9d, 0x8c, 0x61, 0xc4, 0x8c, 0x01}), "abc"},
        vector_case{"code_being_defined", bytes({0x1f, 0x9d, 0x8c, 0x61, 0x02, 0x02}), "aaa"},
        vector_case{"header_only", bytes({0x1f, 0x9d, 0x8c}), ""},
        vector_case{"flag_bits_5_and_6_ignored", bytes({0x1f, 0x9d, 0xec, 0x61, 0xc4, 0x8c, 0x01}), "abc"},
        // Below 9 bits no entry is defined; a code at the next entry, 257,
        // beyond the table, is the previous string and its first byte.
        vector_case{"eight_bits", bytes({0x1f, 0x9d, 0x88, 0x61, 0x02, 0x02}), "aaa"},
        vector_case{"clear_code_last", bytes({0x1f, 0x9d, 0x8c, 0x61, 0x00, 0x02}), "a"},
        // A first code above 255 is written as its low 8 bits.
        vector_case{"first_code_above_255", "\x1f\x9d\x8c" + pack_codes({0x161}, 9), "a"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(decoder, streams_of_the_real_compress_decode_byte_for_byte)
{
    const std::string text = text_corpus(400000);
    const std::string random = random_corpus(200000);
    for (int bits : {10, 11, 12}) {
        for (const std::string *input : {&text, &random}) {
            SCOPED_TRACE(std::to_string(bits) + (input == &text ? " bits, text" : " bits, random"));
            int status = 0;
            std::string z = run_filter("compress -c -b " + std::to_string(bits), *input, &status);
            ASSERT_TRUE(status == 0 || status == 2) << "compress failed";  // 2: the output grew
            ASSERT_EQ(z.substr(0, 2), "\x1f\x9d");
            EXPECT_EQ(decode_one(z), *input);
        }
    }
}

TEST(decoder, classic_writer_streams_without_block_mode_and_at_nine_bits_match_gzip)
{
    const std::string text = text_corpus(300000);
    const std::string mixed = text_corpus(50000) + random_corpus(50000) + std::string(60000, '\0') + text_corpus(7000);
    for (int bits : {9, 10, 12}) {
        for (bool block_mode : {true, false}) {
            for (const std::string *input : {&text, &mixed}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, block mode " + std::to_string(block_mode));
                std::string z = encode(*input, bits, block_mode);
                EXPECT_EQ(run_filter("gzip -dc", z), *input) << "the stream is not one that gzip reads";
                EXPECT_EQ(decode_one(z), *input);
            }
        }
    }
}

TEST(decoder, the_next_stream_starts_on_a_fresh_group)
{
    // 257 codes without block mode: the last is alone in its padded group
    // of the wider width's switch, and a clear code can end a stream too.
    std::string distinct_pairs;
    for (int i = 0; i < 256; i++)
        distinct_pairs += static_cast<char>(i);
    distinct_pairs += '\0';
    const std::string after = text_corpus(3000);
    auto out = decode_all({encode(distinct_pairs, 12, false), encode(after, 12, true),
                           bytes({0x1f, 0x9d, 0x8c, 0x61, 0x00, 0x02}), encode(after, 12, false)});
    EXPECT_EQ(out[0], distinct_pairs);
    EXPECT_EQ(out[1], after);
    EXPECT_EQ(out[2], "a");
    EXPECT_EQ(out[3], after);
}

TEST(decoder, a_stream_longer_than_its_stored_length_stops_at_the_last_whole_code)
{
    install_harness h;
    set_member cut = packed("CUT", bytes({0x1f, 0x9d, 0x8c, 0x61, 0xc4, 0x8c, 0x01}), 1);
    cut.stored_length = 5;  // header and two bytes: one whole 9-bit code
    set_member next;
    next.name = "NEXT";
    next.content = "next";
    h.make_set({cut, next});
    // The two bytes the member does not own come before its trailer.
    std::string stream = build_member_stream({cut, next});
    stream.erase(92 + 5, 2);
    h.volumes = cut_volumes(stream, {});
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.target_file("CUT"), "a");
    EXPECT_EQ(h.target_file("NEXT"), "next");
}

std::vector<long> write_sizes;
long record_writes(file_op op, long count, void *)
{
    if (op == file_op::write)
        write_sizes.push_back(count);
    return count;
}

TEST(decoder, output_goes_out_in_chunks_of_30720_bytes)
{
    struct { std::size_t size; std::vector<long> writes; } cases[] = {
        {100000, {30720, 30720, 30720, 7840}},
        {61440, {30720, 30720}},
        {5, {5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string content = text_corpus(c.size);
        write_sizes.clear();
        set_file_fault_hook(record_writes, nullptr);
        std::string out = decode_one(encode(content, 12, true));
        set_file_fault_hook(nullptr, nullptr);
        EXPECT_EQ(out, content);
        EXPECT_EQ(write_sizes, c.writes);
    }
}

struct fatal_case {
    const char *name;
    std::string stream;
    const char *message;  // a regular expression for standard error
};

class fatal_streams : public ::testing::TestWithParam<fatal_case> {};

TEST_P(fatal_streams, end_the_process_with_status_1_and_their_message)
{
    EXPECT_EXIT(decode_one(GetParam().stream), ::testing::ExitedWithCode(1), GetParam().message);
}

// A 9-bit stream in block mode whose table fills (256 codes, 32 whole
// groups), then one 10-bit code.
std::string full_nine_bit_table_then(int code)
{
    std::vector<int> codes = {97};
    while (codes.size() < 256)
        codes.push_back('a');
    return "\x1f\x9d\x89" + pack_codes(codes, 9) + pack_codes({code}, 10);
}

TEST(decoder, a_code_at_the_next_entry_of_a_full_table_is_the_previous_string_and_its_first_byte)
{
    EXPECT_EQ(decode_one(full_nine_bit_table_then(512)), std::string(258, 'a'));
}

INSTANTIATE_TEST_SUITE_P(
    cases, fatal_streams,
    ::testing::Values(
        fatal_case{"empty", "", "^file not in compressed format\n$"},
        fatal_case{"one_byte", bytes({0x1f}), "^file not in compressed format\n$"},
        fatal_case{"wrong_magic", bytes({0x1f, 0x8b, 0x08}), "^file not in compressed format\n$"},
        fatal_case{"thirteen_bits", bytes({0x1f, 0x9d, 0x8d, 0x61}),
                   "^file compressed with 13 bits, can only handle 12 bits\n$"},
        fatal_case{"magic_only", bytes({0x1f, 0x9d}), "^file compressed with 31 bits, can only handle 12 bits\n$"},
        fatal_case{"looping_table", "\x1f\x9d\x8c" + pack_codes(looping_codes(), 9), "^corrupt input\n$"},
        // A code above the next free entry, as compress refuses it: right
        // after the first code, after a clear code (the next entry is then
        // 256), without block mode, and once a 9-bit table is full and the
        // codes are 10 bits wide.
        fatal_case{"code_above_next_entry", "\x1f\x9d\x8c" + pack_codes({97, 258}, 9), "^corrupt input\n$"},
        fatal_case{"code_above_next_entry_after_clear", "\x1f\x9d\x8c" + pack_codes({97, 256, 0, 0, 0, 0, 0, 0, 257}, 9),
                   "^corrupt input\n$"},
        fatal_case{"code_above_next_entry_without_block_mode", "\x1f\x9d\x0c" + pack_codes({97, 257}, 9),
                   "^corrupt input\n$"},
        fatal_case{"code_above_a_full_table", full_nine_bit_table_then(513), "^corrupt input\n$"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(decoder, a_set_that_ends_inside_compressed_data_ends_the_process)
{
    EXPECT_EXIT(
        {
            install_harness h;
            std::string stream = build_member_stream({packed("P", encode(text_corpus(50000), 12, true))});
            h.volumes = cut_volumes(stream.substr(0, 92 + 1000), {});
            h.run();
        },
        ::testing::ExitedWithCode(1), "^\n\\* \\* \\* Unexpected EOF in A:\\\\INSTALL\\.arc\n$");
}

}  // namespace
