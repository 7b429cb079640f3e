// The fast decoding engine against the plain oracle, byte for byte and
// status for status: on real streams of every width and mode, on random
// bytes behind a valid header, and on damaged and cut streams, decoded in
// one sequence so that what one stream leaves in the table meets the next.
#include "lzw/lzw_encoder.h"
#include "archive/checksum.h"
#include "lzw/lzw_engine.h"
#include "archive/output_crc.h"
#include "archive/staging.h"
#include "tests/lzw/code_streams.h"
#include "tests/lzw/literal_lzw.h"
#include "tests/support/peer_tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

struct string_writer {
    std::string out;
    std::vector<int> sizes;
    void operator()(const unsigned char *bytes, int count)
    {
        out.append(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(count));
        sizes.push_back(count);
    }
};

std::string encode(const std::string &data, int bits, bool block_mode)
{
    lzw_encoder_options options;
    options.max_bits = bits;
    options.block_mode = block_mode;
    auto z = lzw_encode(reinterpret_cast<const unsigned char *>(data.data()), data.size(), options);
    return std::string(z.begin(), z.end());
}

// The streams of the comparison, in the order they are decoded.
std::vector<std::string> comparison_streams()
{
    std::vector<std::string> streams;
    const std::string text = text_corpus(300000);
    const std::string random = random_corpus(120000);
    const std::string zeros(200000, '\0');
    const std::string mixed = text.substr(0, 40000) + random.substr(0, 30000) + zeros.substr(0, 50000);
    for (const std::string *input : {&text, &random, &zeros, &mixed}) {
        for (int bits : {10, 11, 12})
            streams.push_back(run_filter("compress -c -b " + std::to_string(bits), *input));
        for (int bits : {9, 12})
            for (bool block_mode : {true, false})
                streams.push_back(encode(*input, bits, block_mode));
    }
    std::mt19937 rng(2024);
    const std::size_t real = streams.size();
    // Random codes behind headers of every kind.
    for (int flags : {0x8c, 0x0c, 0x89, 0x09, 0x88, 0x8a, 0x8d}) {
        for (int i = 0; i < 4; i++) {
            std::string s = "\x1f\x9d";
            s += static_cast<char>(flags);
            s += random_corpus(200 + rng() % 20000, static_cast<unsigned>(rng()));
            streams.push_back(s);
        }
    }
    // Real streams with bytes changed, and cut short.
    for (std::size_t i = 0; i < real; i++) {
        std::string s = streams[i];
        for (int k = 0; k < 6; k++)
            s[3 + rng() % (s.size() - 3)] = static_cast<char>(rng());
        streams.push_back(s);
        streams.push_back(streams[i].substr(0, 3 + rng() % (streams[i].size() - 3)));
    }
    return streams;
}

template <class Window>
void compare_with_oracle(Window &window)
{
    static lzw_state<12> state;
    state = lzw_state<12>{};
    literal_lzw oracle;
    int index = 0;
    for (const std::string &stream : comparison_streams()) {
        SCOPED_TRACE("stream " + std::to_string(index++) + " of " + std::to_string(stream.size()) + " bytes");
        string_input input{stream};
        string_writer writer;
        lzw_status status = lzw_engine_decode(state, input, window, writer);
        if (status == lzw_status::done)
            window.finish(writer);
        else
            writer.out.append(reinterpret_cast<const char *>(window.history(window.written)), window.pending());
        literal_result expected = oracle.decode(stream);
        ASSERT_EQ(status_message(status, state.max_width), expected.error);
        ASSERT_EQ(writer.out.size(), expected.output.size());
        ASSERT_TRUE(writer.out == expected.output);
        for (std::size_t i = 0; i + 1 < writer.sizes.size(); i++)
            ASSERT_EQ(writer.sizes[i], Window::chunk);
    }
}

TEST(engine, matches_the_plain_reader_with_the_installer_window)
{
    static output_window window;
    compare_with_oracle(window);
}

TEST(engine, matches_the_plain_reader_when_strings_leave_a_small_window)
{
    // A window of a few chunks forces strings out of reach, so the table
    // walk stands in for the copy.
    static lzw_window<4096, 1024, 512, 8 * lzw_state<12>::longest_string + 16> window;
    compare_with_oracle(window);
}

// The CRC of the output kept as a set with checksums has the staging keep
// it, with joins from strings of LongString bytes up.
template <int LongString>
struct crc_writer {
    std::string out;
    lzw_output_crc<12, LongString> &crc;
    void operator()(const unsigned char *bytes, int count)
    {
        out.append(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(count));
        crc.chunk(bytes, count);
    }
    void fixed_string(int code, int prefix, std::int64_t at, const unsigned char *bytes, int n)
    {
        // What the engine promises: no chunk handed on reaches past the
        // string.
        if (at < static_cast<std::int64_t>(out.size()))
            FAIL() << "a chunk reaches past the string at " << at;
        crc.fixed_string(code, prefix, at, bytes, n);
    }
    void forget_strings() { crc.forget_strings(); }
};

template <int LongString, class Window>
void check_output_crc(Window &window, const std::vector<std::string> &streams)
{
    static lzw_state<12> state;
    static lzw_output_crc<12, LongString> crc;
    state = lzw_state<12>{};
    int index = 0, joined = 0;
    for (const std::string &stream : streams) {
        SCOPED_TRACE("stream " + std::to_string(index++) + " of " + std::to_string(stream.size()) + " bytes");
        string_input input{stream};
        crc.start();
        crc_writer<LongString> writer{{}, crc};
        if (lzw_engine_decode(state, input, window, writer) != lzw_status::done)
            continue;
        window.finish(writer);
        const auto *out = reinterpret_cast<const unsigned char *>(writer.out.data());
        ASSERT_EQ(crc.value(), crc32_zlib(0, out, writer.out.size()));
        joined++;
    }
    EXPECT_GT(joined, 0);
}

TEST(engine, output_crc_from_joined_strings_is_the_crc_of_the_output)
{
    std::vector<std::string> streams = comparison_streams();
    // The table full of one long string, which the fast way then repeats,
    // and the same once cleared and begun again.
    const std::string zeros(9000000, '\0');
    streams.push_back(encode(zeros, 12, false));
    streams.push_back(encode(zeros + text_corpus(200000) + zeros, 12, true));
    // Runs of one byte and then of another, which the writer clears the
    // table between: the same codes stand for strings of the same lengths
    // and other bytes.
    const std::string runs = zeros.substr(0, 400000) + std::string(400000, '\1') + zeros.substr(0, 400000);
    streams.push_back(encode(runs, 12, true));
    streams.push_back(encode(runs, 9, true));
    // Runs of codes that name the entry being defined make long strings
    // quickly, and the clear codes between them give their codes other
    // strings; some streams also hold codes no well-formed stream does.
    std::mt19937 rng(77);
    for (int i = 0; i < 60; i++) {
        code_stream_options options;
        options.max_bits = 9 + i % 4;
        options.block_mode = i % 5 != 0;
        options.codes = 20000;
        options.clears = i % 2 ? 0.002 : 0.0005;
        options.damage = i % 3 == 0 ? 0.001 : 0.0;
        streams.push_back(code_stream(rng, options));
    }
    static output_window window;
    static lzw_window<4096, 1024, 512, 8 * lzw_state<12>::longest_string + 16> small_window;
    check_output_crc<17>(window, streams);
    check_output_crc<17>(small_window, streams);
    check_output_crc<512>(window, streams);
}

}  // namespace
