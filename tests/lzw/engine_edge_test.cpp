// The installer's engine against the plain oracle on streams of codes at
// the table's edge: strings that name the entry being defined, clear codes
// with 256 after them, tables that fill, corrupt codes and chains that
// loop.  One sequence, so that every table meets what the last stream
// left in it, with the installer's window and with one so small that
// strings leave it all the time.
#include "lzw/lzw_engine.h"
#include "archive/staging.h"
#include "tests/lzw/code_streams.h"
#include "tests/lzw/literal_lzw.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Keeps the output and whether every piece but the last was a whole chunk.
struct string_writer {
    std::string out;
    int chunk = 0;
    bool short_seen = false, whole_chunks = true;
    void operator()(const unsigned char *bytes, int count)
    {
        out.append(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(count));
        whole_chunks &= !short_seen && count > 0 && count <= chunk;
        short_seen |= count != chunk;
    }
};

std::string refusal(lzw_status s, int width)
{
    char buffer[80] = "";
    if (s == lzw_status::not_compressed)
        return "file not in compressed format\n";
    if (s == lzw_status::corrupt)
        return "corrupt input\n";
    if (s == lzw_status::too_wide)
        std::snprintf(buffer, sizeof buffer, "file compressed with %d bits, can only handle 12 bits\n", width);
    return buffer;
}

std::vector<std::string> edge_streams()
{
    std::mt19937 rng(77);
    std::vector<std::string> streams;
    for (int max_bits : {8, 9, 10, 12}) {
        for (bool block_mode : {true, false}) {
            for (double damage : {0.0, 0.002, 0.05}) {
                for (double clears : {0.0005, 0.02}) {
                    code_stream_options o;
                    o.max_bits = max_bits;
                    o.block_mode = block_mode;
                    o.damage = damage;
                    o.clears = clears;
                    o.codes = 500 + static_cast<int>(rng() % 12000);
                    streams.push_back(code_stream(rng, o));
                    // The same cut short, so that the next stream meets a
                    // table in the middle of its life.
                    std::string cut = code_stream(rng, o);
                    streams.push_back(cut.substr(0, 3 + rng() % (cut.size() - 3)));
                }
            }
        }
    }
    return streams;
}

template <class Window>
void compare_with_oracle(Window &window)
{
    static lzw_state<12> state;
    state = lzw_state<12>{};
    literal_lzw oracle;
    int index = 0, corrupt = 0;
    for (const std::string &stream : edge_streams()) {
        SCOPED_TRACE("stream " + std::to_string(index++) + " of " + std::to_string(stream.size()) + " bytes");
        string_input input{stream};
        string_writer writer;
        writer.chunk = Window::chunk;
        lzw_status status = lzw_engine_decode(state, input, window, writer);
        if (status == lzw_status::done)
            window.finish(writer);
        else
            writer.out.append(reinterpret_cast<const char *>(window.history(window.written)), window.pending());
        literal_result expected = oracle.decode(stream);
        ASSERT_EQ(refusal(status, state.max_width), expected.error);
        ASSERT_EQ(writer.out.size(), expected.output.size());
        ASSERT_TRUE(writer.out == expected.output);
        ASSERT_TRUE(writer.whole_chunks);
        corrupt += status == lzw_status::corrupt;
    }
    // The streams reach the loop check, not only the copy and the walk.
    EXPECT_GT(corrupt, 0);
}

TEST(engine_edge, matches_the_plain_reader_with_the_installer_window)
{
    static output_window window;
    compare_with_oracle(window);
}

TEST(engine_edge, matches_the_plain_reader_when_strings_leave_a_small_window)
{
    static lzw_window<4096, 1024, 512, 8 * lzw_state<12>::longest_string + 16> window;
    compare_with_oracle(window);
}

}  // namespace
