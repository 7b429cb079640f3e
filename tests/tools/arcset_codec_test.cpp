// arcset compress and decompress against the real compress and gzip, and
// the command line's answers to wrong usage.
#include "tests/support/peer_tools.h"
#include "tests/tools/arcset_run.h"

#include <gtest/gtest.h>

namespace {

// Mixes data that packs well with data that does not, so the compression ratio changes along the
// stream: 520000 bytes of text, noise, one repeated byte and text again.
std::string corpus()
{
    return text_corpus(300000) + random_corpus(60000, 11) + std::string(70000, 'z') + text_corpus(90000);
}

// Crosses code widths with block mode on and off. The same stream must be read by both peers and
// by arcset itself, so a mistake shared by arcset's two directions would still show.
TEST(arcset_codec, compressed_streams_are_read_by_compress_and_gzip)
{
    const std::string data = corpus();
    for (int bits : {9, 10, 12, 14, 16}) {
        for (bool block : {true, false}) {
            SCOPED_TRACE("bits " + std::to_string(bits) + (block ? " block" : " no block"));
            std::vector<std::string> args = {"compress", "--bits", std::to_string(bits)};
            if (!block)
                args.push_back("--no-block");
            arcset_result z = run_arcset(args, data);
            ASSERT_EQ(z.status, 0) << z.err;
            // Byte 2 is read next, so a shorter stream has to stop the test here.
            ASSERT_GE(z.out.size(), 3u);
            // Byte 2 holds the maximum code width, with 0x80 added for block mode: 12 bits gives
            // 0x8C with it and 0x0C without.
            EXPECT_EQ(static_cast<unsigned char>(z.out[2]), (block ? 0x80 : 0) | bits);
            EXPECT_LT(z.out.size(), data.size());
            for (const char *peer : {"compress -dc", "gzip -dc"}) {
                int status = -1;
                EXPECT_EQ(run_filter(peer, z.out, &status), data) << peer;
                EXPECT_EQ(status, 0) << peer;
            }
            arcset_result back = run_arcset({"decompress"}, z.out);
            EXPECT_EQ(back.status, 0) << back.err;
            EXPECT_EQ(back.out, data);
        }
    }
}

// The reverse direction: the peer writes and arcset reads without options, so the width has to
// come from the stream.
TEST(arcset_codec, streams_of_compress_are_decompressed)
{
    const std::string data = corpus();
    // compress -b 9 writes streams that neither it nor gzip reads back.
    for (int bits : {10, 12, 13, 16}) {
        SCOPED_TRACE(bits);
        int status = -1;
        std::string z = run_filter("compress -c -b " + std::to_string(bits), data, &status);
        ASSERT_EQ(status, 0);
        arcset_result r = run_arcset({"decompress"}, z);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, data);
    }
    // Nothing in must come back as nothing out, with success from the compressing side.
    arcset_result empty = run_arcset({"compress"}, "");
    ASSERT_EQ(empty.status, 0);
    EXPECT_EQ(run_arcset({"decompress"}, empty.out).out, "");
}

TEST(arcset_codec, decompress_reports_a_damaged_stream)
{
    // In the third case 0x91 is block mode plus 17. In the last, 0x8C allows 12 bits but codes
    // start 9 bits wide: 61 58 02 read from the low bit gives 97 ('a'), then 300, while the first
    // free entry is 257 because block mode keeps 256 as the clear code.
    struct {
        std::string input;
        std::string message;
    } cases[] = {
        {"plain text", "offset 0: not in compressed format"},
        {"\x1f", "offset 1: not in compressed format"},
        {"\x1f\x9d\x91", "compressed with 17 bits, can only handle 16 bits"},
        {"\x1f\x9d\x8c\x61\x58\x02", "code 300 above the next table entry 257"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        arcset_result r = run_arcset({"decompress"}, c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(arcset_usage, wrong_usage_exits_2_and_help_exits_0)
{
    // create stops at 12 bits while compress goes up to 16, so 13 is wrong for the first and 8 for
    // the second.
    struct {
        std::vector<std::string> args;
        std::string message;
    } wrong[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"create"}, "create needs SRC_DIR and OUT_DIR"},
        {{"create", "a", "b", "c"}, "create takes only SRC_DIR and OUT_DIR"},
        {{"create", "a", "b", "--bits", "13"}, "--bits takes 9 to 12"},
        {{"create", "a", "b", "--bits"}, "option --bits needs a value"},
        {{"create", "a", "b", "--volume-size", "1.5M"}, "--volume-size takes a byte count"},
        {{"create", "a", "b", "--name", "X/Y.ARC"}, "--name takes a file name"},
        {{"create", "a", "b", "--store=yes"}, "option --store takes no value"},
        {{"list"}, "list needs SET"},
        {{"verify", "a", "b"}, "verify takes one SET"},
        {{"verify", "--deep", "a"}, "unknown option --deep"},
        {{"compress", "file"}, "compress reads standard input and takes no file"},
        {{"compress", "--bits", "8"}, "--bits takes 9 to 16"},
        {{"decompress", "--bits", "12"}, "unknown option --bits"},
    };
    for (const auto &c : wrong) {
        SCOPED_TRACE(c.message);
        arcset_result r = run_arcset(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("arcset: " + c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Try 'arcset"), std::string::npos) << r.err;
        // A message on standard output could be taken for data by whatever reads the pipe.
        EXPECT_TRUE(r.out.empty());
    }

    struct {
        std::vector<std::string> args;
        std::string usage;
    } helps[] = {
        {{"--help"}, "usage: arcset COMMAND"},
        {{"create", "--help"}, "usage: arcset create SRC_DIR OUT_DIR"},
        {{"list", "-h"}, "usage: arcset list SET"},
        {{"verify", "--help"}, "usage: arcset verify SET"},
        {{"compress", "--help"}, "usage: arcset compress"},
        {{"decompress", "--help"}, "usage: arcset decompress"},
    };
    for (const auto &c : helps) {
        SCOPED_TRACE(c.usage);
        arcset_result r = run_arcset(c.args);
        EXPECT_EQ(r.status, 0);
        // rfind with position 0 matches at the very start or not at all, so the usage line has to
        // come first.
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
        EXPECT_TRUE(r.err.empty());
    }
}

}  // namespace
