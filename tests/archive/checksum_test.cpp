// The CRC-32 behind the checksums of a set: the one of gzip and zip, the
// same from zlib and from ISA-L, whatever the length, alignment and
// pieces of the input.
#include "archive/checksum.h"
#include "tests/support/peer_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <zlib.h>

namespace {

std::uint32_t crc_of(const std::string &s, crc32_function f = crc32_update)
{
    return f(0, reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

TEST(checksum, is_the_crc32_of_gzip)
{
    EXPECT_EQ(crc_of(""), 0u);
    EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);  // the check value of the CRC-32 of gzip and zip
    // gzip's own trailer holds the CRC-32 of its input, little-endian, 8
    // bytes from its end.
    std::string text = text_corpus(100000);
    int status = -1;
    std::string gz = run_filter("gzip -c -n", text, &status);
    ASSERT_EQ(status, 0);
    ASSERT_GE(gz.size(), 8u);
    const auto *t = reinterpret_cast<const unsigned char *>(gz.data() + gz.size() - 8);
    std::uint32_t trailer = t[0] | t[1] << 8 | t[2] << 16 | static_cast<std::uint32_t>(t[3]) << 24;
    EXPECT_EQ(crc_of(text), trailer);
}

TEST(checksum, both_libraries_agree_on_every_length_alignment_and_split)
{
    crc32_function isal = crc32_isal();
    if (!isal)
        GTEST_SKIP() << "libisal.so.2 is not on this machine; crc32_update uses " << crc32_library();
    EXPECT_STREQ(crc32_library(), "ISA-L");
    std::string data = random_corpus(70000, 3);
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    // Short lengths and every alignment: the fast paths work on whole
    // blocks and leave a head and a tail to other code.
    for (std::size_t start = 0; start < 64; start++) {
        for (std::size_t n : {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 63, 64, 65, 127, 255, 256, 257, 1000, 2048, 30720}) {
            SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(n));
            ASSERT_EQ(isal(0, p + start, n), crc32_zlib(0, p + start, n));
        }
    }
    std::uint32_t whole = crc32_zlib(0, p, data.size());
    EXPECT_EQ(isal(0, p, data.size()), whole);
    for (std::size_t split : {1, 100, 30720, 69999}) {
        SCOPED_TRACE(split);
        EXPECT_EQ(isal(isal(0, p, split), p + split, data.size() - split), whole);
        EXPECT_EQ(crc32_zlib(crc32_zlib(0, p, split), p + split, data.size() - split), whole);
    }
}

TEST(checksum, joins_the_crcs_of_two_pieces_as_zlib_combines_them)
{
    // The product with the carry-less multiply, where the processor has
    // it, against zlib's bit by bit.
    std::uint32_t a = 0x12345678u, b = 0x9abcdef1u;
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(crc32_multiply(a, b), crc32_multiply_zlib(a, b)) << std::hex << a << " " << b;
#if defined(__x86_64__)
        if (crc32_has_clmul()) {
            ASSERT_EQ(crc32_multiply_clmul(a, b), crc32_multiply_zlib(a, b)) << std::hex << a << " " << b;
        }
#endif
        a = a * 1103515245u + 12345u;
        b = (b ^ (b << 13)) ^ ((b ^ (b << 13)) >> 17);
        b ^= b << 5;
    }
    std::string data = random_corpus(300000, 5);
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    // Sizes of the second piece around the bytes of the power tables, and
    // past 65536, where the power is squared up.
    for (std::size_t second : {0, 1, 255, 256, 257, 3842, 65535, 65536, 65537, 131073, 299999}) {
        SCOPED_TRACE(second);
        std::size_t first = data.size() - second;
        std::uint32_t crc_a = crc32_zlib(0, p, first), crc_b = crc32_zlib(0, p + first, second);
        EXPECT_EQ(crc32_power(second), static_cast<std::uint32_t>(crc32_combine_gen(static_cast<z_off_t>(second))));
        EXPECT_EQ(crc32_join(crc_a, crc_b, crc32_power(second)), crc32_zlib(0, p, data.size()));
    }
}

}  // namespace
