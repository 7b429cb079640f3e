// The table of contents: SHA-256 as OpenSSL and the portable code give it,
// the table's bytes and their strict reading.
#include "archive/set_toc.h"
#include "archive/sha256.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks two SHA-256 implementations against known digests and each other, then the table of
// contents that relies on such digests. hex_of chooses the implementation, and pattern supplies
// repeatable bytes to both halves. sample_toc builds a consistent table; one test writes it,
// parses it and writes it again, the other damages its bytes in one respect at a time and expects
// toc_parse to refuse them. For most of those cases reseal has to run after the change, or the
// closing digest alone would explain the refusal.
std::string hex_of(const std::string &data, bool portable)
{
    unsigned char d[SHA256_SIZE];
    if (portable)
        sha256_portable(data.data(), data.size(), d);
    else
        sha256(data.data(), data.size(), d);
    return hex_digest(d, sizeof d);
}

// A linear congruential generator: the same n and seed give the same bytes on each run. Unsigned
// arithmetic wraps by definition, and the top byte of the state is taken because the low bits of
// such a generator repeat after short periods.
std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (char &c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

TEST(sha256, openssl_and_the_portable_code_give_the_standard_digests)
{
    // OpenSSL is on every machine the tests run on (libssl-dev).
    EXPECT_STREQ(sha256_library(), "OpenSSL");
    struct vector_case {
        std::string data;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const vector_case &c : cases) {
        SCOPED_TRACE(c.data.size());
        EXPECT_EQ(hex_of(c.data, false), c.digest);
        EXPECT_EQ(hex_of(c.data, true), c.digest);
    }
    // Every length around the padding's edges, and a stream fed in
    // uneven parts, agree with the one-shot digest.
    for (std::size_t n : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 4095u, 65537u}) {
        SCOPED_TRACE(n);
        std::string data = pattern(n, static_cast<unsigned>(n));
        EXPECT_EQ(hex_of(data, true), hex_of(data, false));
        sha256_stream s;
        // Seven does not divide 64, so the longer inputs have parts that straddle a block's edge.
        // The last part may be shorter: 65 bytes go in as nine sevens and a two.
        for (std::size_t at = 0; at < n; at += 7)
            s.update(data.data() + at, std::min<std::size_t>(7, n - at));
        unsigned char d[SHA256_SIZE];
        s.finish(d);
        EXPECT_EQ(hex_digest(d, sizeof d), hex_of(data, false));
    }
}

set_toc sample_toc()
{
    set_toc t;
    t.set_name = "My Product";
    t.checksums = true;
    t.piece_size = 4096;
    // With pieces of 4096 bytes these sizes cover a short last piece (10000 is 4096 + 4096 +
    // 1808), an exact fit, and a volume smaller than one piece.
    for (std::uint32_t size : {10000u, 4096u, 81u}) {
        toc_volume v;
        v.size = size;
        std::string bytes = pattern(size, size);
        sha256(bytes.data(), bytes.size(), v.digest.data());
        for (std::size_t k = 0; k < toc_piece_count(size, t.piece_size); k++) {
            sha256_digest d;
            std::size_t n = std::min<std::size_t>(t.piece_size, size - k * t.piece_size);
            sha256(bytes.data() + k * t.piece_size, n, d.data());
            v.pieces.push_back(d);
        }
        t.volumes.push_back(v);
    }
    // Members stand in order of their start disk. The last one's header is at offset 80 of an
    // 81-byte volume, the highest offset that still lies inside; the damage test moves it to 81
    // and expects a refusal.
    t.members = {
        {"APP", 'D', 1, 80, 0, 0, 0},
        {"APP\\A.TXT", 'S', 1, 172, 5000, 5000, 0x12345678},
        {"APP\\B.DAT", 'Z', 1, 5266, 90000, 8000, 0x9abcdef0},
        {"C.TXT", 'S', 3, 80, 1, 1, 0xffffffff},
    };
    // Comes last because the totals follow from the members: content is 5000 + 90000 + 1 = 95001
    // bytes, stored is 5000 + 8000 + 1 = 13001, in three files and one directory.
    toc_fill_totals(&t);
    return t;
}

// Puts the final digest right after a change, so that the reading has to
// find the fault in the fields themselves.
void reseal(std::string *bytes)
{
    auto *p = reinterpret_cast<unsigned char *>(bytes->data());
    // The digest covers all bytes but its own, which are the last SHA256_SIZE. A shorter string
    // would make the subtraction wrap, so the caller has to check the size first.
    sha256(p, bytes->size() - SHA256_SIZE, p + bytes->size() - SHA256_SIZE);
}

// Writes v low byte first, the table's byte order: 6144 (0x1800) becomes 00 18 00 00. The four
// bytes must already exist, as the string is not extended.
void put32(std::string *b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        (*b)[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

TEST(set_toc, a_table_reads_back_as_written_and_is_written_one_way_only)
{
    set_toc t = sample_toc();
    std::string bytes = toc_serialize(t);
    std::vector<std::uint64_t> sizes = {10000, 4096, 81};
    // The size can be worked out beforehand from the volume sizes, the member count and the piece
    // size, without building a table.
    EXPECT_EQ(bytes.size(), toc_size(sizes, 4, 4096));
    set_toc back;
    std::string why;
    ASSERT_TRUE(toc_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &back, &why)) << why;
    EXPECT_EQ(back.set_name, "My Product");
    EXPECT_TRUE(back.checksums);
    EXPECT_EQ(back.identity, t.identity);
    ASSERT_EQ(back.volumes.size(), 3u);
    EXPECT_EQ(back.volumes[0].pieces.size(), 3u);
    EXPECT_EQ(back.volumes[1].pieces.size(), 1u);
    EXPECT_EQ(back.volumes[0].pieces[2], t.volumes[0].pieces[2]);
    ASSERT_EQ(back.members.size(), 4u);
    EXPECT_EQ(back.members[2].name, "APP\\B.DAT");
    EXPECT_EQ(back.members[2].kind, 'Z');
    EXPECT_EQ(back.members[3].start_disk, 3);
    EXPECT_EQ(back.members[3].crc, 0xffffffffu);
    EXPECT_EQ(back.files, 3u);
    EXPECT_EQ(back.directories, 1u);
    EXPECT_EQ(back.content_bytes, 95001u);
    EXPECT_EQ(back.stored_bytes, 13001u);
    // Writing the parsed table again must give identical bytes, which catches any field that the
    // parser drops or alters.
    EXPECT_EQ(toc_serialize(back), bytes);

    // The identity follows from the volumes: one byte of one volume
    // changes it.
    set_toc other = t;
    other.volumes[2].digest[0] ^= 1;
    EXPECT_NE(set_identity_of(other.volumes), t.identity);
    // Just the last extension is replaced; earlier dots stay part of the name.
    EXPECT_EQ(toc_name_for_volume("INSTALL.ARC"), "INSTALL.TOC");
    EXPECT_EQ(toc_name_for_volume("MY.APP.ARC"), "MY.APP.TOC");
}

TEST(set_toc, a_table_that_is_not_whole_and_of_the_form_is_refused)
{
    const std::string good = toc_serialize(sample_toc());
    // Counted back from the end, where four fixed-size member records stand right before the
    // digest, so the offset holds whatever the volumes and pieces ahead of them take up.
    const std::size_t members_at = good.size() - SHA256_SIZE - 4 * TOC_MEMBER_SIZE;
    // Within a member record the changes below rely on these offsets: name at 0, kind at 54, start
    // disk at 56, header offset at 58, content size at 62 and stored size at 66. A content size of
    // 5001 instead of 5000, for instance, is plausible by itself and is refused because the
    // header's total still says 95001.
    struct damage {
        const char *what;
        std::function<void(std::string *)> change;
        bool sealed;  // the digest made to fit the change
    } cases[] = {
        {"empty", [](std::string *b) { b->clear(); }, false},
        {"cut by one byte", [](std::string *b) { b->pop_back(); }, false},
        {"a byte added", [](std::string *b) { b->push_back('\0'); }, false},
        {"one bit of a piece digest", [](std::string *b) { (*b)[TOC_HEADER_SIZE + 50] ^= 4; }, false},
        {"another magic", [](std::string *b) { (*b)[1] = 'B'; }, true},
        {"version 2", [](std::string *b) { (*b)[8] = 2; }, true},
        {"an unknown flag", [](std::string *b) { (*b)[10] = 3; }, true},
        {"the length of another file", [&](std::string *b) { put32(b, 12, static_cast<std::uint32_t>(b->size() + 32)); }, true},
        {"a piece size not a power of two", [](std::string *b) { put32(b, 16, 4096 + 2048); }, true},
        {"a piece size too small", [](std::string *b) { put32(b, 16, 2048); }, true},
        {"no volume", [](std::string *b) { (*b)[20] = 0; }, true},
        {"more volumes than the file holds", [](std::string *b) { (*b)[20] = 40; }, true},
        {"a member count too large", [](std::string *b) { put32(b, 24, 0xffffffffu); }, true},
        {"a member count one short", [](std::string *b) { put32(b, 24, 3); }, true},
        {"a set name without its terminator", [](std::string *b) { std::memset(b->data() + 72, 'N', 66); }, true},
        {"a byte after the set name's terminator", [](std::string *b) { (*b)[72 + 20] = 'x'; }, true},
        {"a reserved byte of the header", [](std::string *b) { (*b)[140] = 1; }, true},
        {"a volume shorter than its header", [](std::string *b) { put32(b, TOC_HEADER_SIZE, 79); }, true},
        {"a member name without terminator", [&](std::string *b) { std::memset(b->data() + members_at, 'A', 54); }, true},
        {"an empty member name", [&](std::string *b) { std::memset(b->data() + members_at, 0, 54); }, true},
        {"an unknown kind", [&](std::string *b) { (*b)[members_at + 54] = 'X'; }, true},
        {"a member on disk 0", [&](std::string *b) { (*b)[members_at + 56] = 0; }, true},
        {"a member on a disk the set lacks", [&](std::string *b) { (*b)[members_at + 3 * TOC_MEMBER_SIZE + 56] = 4; }, true},
        {"a member before the one ahead of it in disk order",
         [&](std::string *b) { (*b)[members_at + 2 * TOC_MEMBER_SIZE + 56] = 2; }, true},
        {"a member header past its volume's end", [&](std::string *b) { put32(b, members_at + 3 * TOC_MEMBER_SIZE + 58, 81); }, true},
        {"a directory with stored bytes", [&](std::string *b) { put32(b, members_at + 66, 1); }, true},
        {"a content size the totals do not hold", [&](std::string *b) { put32(b, members_at + TOC_MEMBER_SIZE + 62, 5001); }, true},
        {"a negative size", [&](std::string *b) { put32(b, members_at + TOC_MEMBER_SIZE + 62, 0x80000000u); }, true},
        {"another identity", [](std::string *b) { (*b)[56] ^= 1; }, true},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one change from hiding behind another.
        std::string bytes = good;
        c.change(&bytes);
        if (c.sealed && bytes.size() >= SHA256_SIZE)
            reseal(&bytes);
        set_toc t;
        // A refused table must leave the caller's object as it was, and this marker would show a
        // parser that fills it in before it has finished checking.
        t.set_name = "untouched";
        std::string why;
        EXPECT_FALSE(toc_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &t, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(t.set_name, "untouched");
    }
}

}  // namespace
