// The fast decoding engine against the plain oracle, byte for byte and
// status for status: on real streams of every width and mode, on random
// bytes behind a valid header, and on damaged and cut streams, decoded in
// one sequence so that what one stream leaves in the table meets the next.
#include "lzw/lzw_encoder.h"
#include "lzw/lzw_engine.h"
#include "lzw/staging.h"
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

}  // namespace
