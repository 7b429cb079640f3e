// The tools' decoder core: the installer's rules on small hand-made
// streams, damage found where it lies, and pieces of any size giving the
// same output as one.
#include "lzw/lzw_encoder.h"
#include "tests/support/peer_tools.h"
#include "tools/lzw_check.h"

#include <gtest/gtest.h>

namespace {

// Appending one value at a time keeps zero bytes, at which a string built from a C literal would
// stop.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

struct decoded {
    bool ok;
    std::string output;
    lzw_check_status status;
    std::string damage;
    std::uint64_t offset;
};

decoded decode(const std::string &stream, int widest = 12, std::size_t piece = 0)
{
    decoded d;
    lzw_check_decoder decoder(widest, [&](const unsigned char *p, std::size_t n) {
        d.output.append(reinterpret_cast<const char *>(p), n);
    });
    // Zero stands for the whole stream in one piece. An empty stream is never fed at all, so
    // finish alone has to judge it.
    if (piece == 0)
        piece = stream.size() + 1;
    for (std::size_t at = 0; at < stream.size(); at += piece)
        decoder.feed(reinterpret_cast<const unsigned char *>(stream.data()) + at, std::min(piece, stream.size() - at));
    // finish comes before the queries, since a stream may prove damaged only once its end is
    // known.
    d.ok = decoder.finish();
    d.status = decoder.status();
    d.damage = decoder.damage();
    d.offset = decoder.damage_offset();
    EXPECT_EQ(decoder.bytes_out(), d.output.size());
    return d;
}

// A stream of 9-bit codes, each group padded to its 8 codes, as the
// writer leaves a group when a clear code ends it.
std::string groups_of_9(int flags, const std::vector<std::vector<int>> &groups)
{
    std::string s = bytes({0x1F, 0x9D, flags});
    for (std::size_t i = 0; i < groups.size(); i++) {
        std::vector<int> codes = groups[i];
        // Eight codes of 9 bits fill 9 bytes, so after the 3 header bytes the second group starts
        // at offset 12 and the third at 21. The last group is left short, as at the end of a real
        // stream.
        if (i + 1 < groups.size())
            codes.resize(8, 0);
        s += pack_codes(codes, 9);
    }
    return s;
}

TEST(lzw_check, small_streams_decode_by_the_installers_rules)
{
    // Codes are packed from the lowest bit up: 61 C4 8C 01 holds 97, 98 and 99. In 61 02 02 the
    // codes are 97 and 257; 257 is the entry about to be defined, so it means the previous string
    // plus its own first byte, "aa". Without block mode entries start at 256: after 97 and 98 it
    // is "ab", and 257 becomes "ba".
    struct {
        const char *name;
        std::string stream;
        std::string output;
    } cases[] = {
        {"three codes in a short group", bytes({0x1F, 0x9D, 0x8C, 0x61, 0xC4, 0x8C, 0x01}), "abc"},
        {"a code equal to the next entry", bytes({0x1F, 0x9D, 0x8C, 0x61, 0x02, 0x02}), "aaa"},
        {"the header alone", bytes({0x1F, 0x9D, 0x8C}), ""},
        {"flag bits 5 and 6 ignored", bytes({0x1F, 0x9D, 0xEC, 0x61, 0xC4, 0x8C, 0x01}), "abc"},
        {"a clear code last", groups_of_9(0x8C, {{97, 256}}), "a"},
        {"the rest of a group skipped after a clear code", groups_of_9(0x8C, {{97, 98, 256, 120}, {99, 100}}), "abcd"},
        {"256 an ordinary code without block mode", groups_of_9(0x0C, {{97, 98, 256, 257}}), "abab" "ba"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        decoded d = decode(c.stream);
        EXPECT_TRUE(d.ok) << d.damage;
        EXPECT_EQ(d.output, c.output);
    }
}

TEST(lzw_check, damage_is_named_with_the_offset_where_it_lies)
{
    // Offsets name the byte where the bad code begins. Code 400 is the second of the second group:
    // 12 plus bit 9, which lies in byte 1, gives 13. By then 257 to 264 are defined, so 265 is
    // next. In the looping chain the failing 257 is second in the third group, 21 + 1 = 22. A
    // missing flag byte is reported as width 31, all five width bits set.
    struct {
        const char *name;
        std::string stream;
        int widest;
        lzw_check_status status;
        std::string damage;
        std::uint64_t offset;
    } cases[] = {
        {"no data", "", 12, lzw_check_status::not_compressed, "not in compressed format", 0},
        {"wrong first byte", "BZh", 12, lzw_check_status::not_compressed, "not in compressed format", 0},
        {"wrong second byte", bytes({0x1F, 0x8B, 0x08}), 12, lzw_check_status::not_compressed, "not in compressed format", 1},
        {"the magic alone", bytes({0x1F, 0x9D}), 12, lzw_check_status::too_wide,
         "compressed with 31 bits, can only handle 12 bits", 2},
        {"13 bits for the installer", bytes({0x1F, 0x9D, 0x8D, 0x61}), 12, lzw_check_status::too_wide,
         "compressed with 13 bits, can only handle 12 bits", 2},
        {"a first code above 255", groups_of_9(0x8C, {{300}}), 12, lzw_check_status::bad_code,
         "first code 300 is not a byte", 3},
        {"a code above the next entry, in the second group",
         groups_of_9(0x8C, {{97, 98, 99, 100, 101, 102, 103, 104}, {105, 400}}), 12, lzw_check_status::bad_code,
         "code 400 above the next table entry 265", 13},
        // Entry 256, defined after a clear code from the code before it,
        // and 257 come to name each other.
        {"a prefix chain that loops",
         groups_of_9(0x8C, {{97, 256}, {256, 257, 256}, {256, 257}}), 12, lzw_check_status::bad_code,
         "a string longer than the table can hold", 22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        decoded d = decode(c.stream, c.widest);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.damage, c.damage);
        EXPECT_EQ(d.offset, c.offset);
    }
}

TEST(lzw_check, pieces_of_any_size_give_the_whole_output)
{
    // Text fills the table with useful strings, random bytes hardly compress, and the long run of
    // one letter keeps using the entry just being defined.
    const std::string data = text_corpus(120000) + random_corpus(20000) + std::string(30000, 'q');
    std::vector<std::string> streams;
    for (int bits : {10, 12, 16}) {
        int status = -1;
        streams.push_back(run_filter("compress -c -b " + std::to_string(bits), data, &status));
        ASSERT_EQ(status, 0);
    }
    // The project's own encoder adds what the compress runs leave out: 9 bits, where the width
    // never grows, and streams without block mode.
    for (int bits : {9, 12}) {
        for (bool block : {true, false}) {
            lzw_encoder_options o;
            o.max_bits = bits;
            o.block_mode = block;
            auto z = lzw_encode(reinterpret_cast<const unsigned char *>(data.data()), data.size(), o);
            streams.emplace_back(z.begin(), z.end());
        }
    }
    for (std::size_t i = 0; i < streams.size(); i++) {
        // A group of eight codes takes at least 9 bytes, so pieces of 1 and 7 split every full
        // group and the first also splits the header. Zero is the whole stream at once.
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{0}}) {
            SCOPED_TRACE("stream " + std::to_string(i) + ", pieces of " + std::to_string(piece));
            decoded d = decode(streams[i], 16, piece);
            EXPECT_TRUE(d.ok) << d.damage;
            // Compared as a bool so that a failure does not print two strings of 170000 bytes.
            EXPECT_TRUE(d.output == data);
        }
    }
}

}  // namespace
