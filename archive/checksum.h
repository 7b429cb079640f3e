// CRC-32 as gzip and zip compute it (reflected polynomial 0xEDB88320,
// initial and final XOR 0xFFFFFFFF), which a marked set carries for every
// volume slice and every member's content, so that anyone can check a
// member with zlib.
//
// One function, two libraries behind it: ISA-L's crc32_gzip_refl when
// libisal.so.2 can be loaded at run time (on the development machine it
// is about fifteen times as fast as zlib's, see README.md), else zlib's
// crc32, linked statically so that the installer needs nothing beyond the
// C and C++ run time.  Both give the same values.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

// The CRC of data continued from crc, the CRC of the bytes before it (0
// for none): crc32_update(crc32_update(0, a, n), b, m) is the CRC of a
// followed by b.
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char *data, std::size_t size);

// The CRC of data a followed by data b from the CRCs of the two alone, for
// output whose CRC is known in pieces (the decoder's repeated strings):
// crc32_join(crc_a, crc_b, crc32_power(size of b)).  A power is the factor
// that moves a CRC past that many bytes, zlib's crc32_combine_gen.
std::uint32_t crc32_power(std::uint64_t size);
std::uint32_t crc32_multiply(std::uint32_t a, std::uint32_t b);
inline std::uint32_t crc32_join(std::uint32_t crc_a, std::uint32_t crc_b, std::uint32_t power_b)
{
    return crc32_multiply(crc_a, power_b) ^ crc_b;
}

// Whether crc32_multiply uses the carry-less multiply (CPUID reports
// PCLMULQDQ), so that crc32_multiply_clmul may be called.
bool crc32_has_clmul();

#if defined(__x86_64__)
// The product by the carry-less multiply, inline, for a caller that joins
// in its inner loop, where a call would cost as much as the product.  The
// program is built for any x86-64 processor: the compiler emits the
// instruction only in a function marked for it, which it will not inline
// into one that is not, so the instruction is written out here, to be run
// only where crc32_has_clmul.  The operands as they stand in the
// register (bit 31 the coefficient of x^0): their carry-less product
// holds the polynomial product shifted one place down, and a Barrett
// reduction by the polynomial brings its high-order half down into its
// high word: the quotient from that half times floor(x^64 / P), and P
// times the quotient.
namespace crc32_detail {
template <int Select>
inline __m128i clmul(__m128i a, __m128i b)
{
    __asm__("pclmulqdq %2, %1, %0" : "+x"(a) : "x"(b), "i"(Select));
    return a;
}
}  // namespace crc32_detail

inline std::uint32_t crc32_multiply_clmul(std::uint32_t a, std::uint32_t b)
{
    using crc32_detail::clmul;
    __m128i product = clmul<0x00>(_mm_cvtsi32_si128(static_cast<int>(a)), _mm_cvtsi32_si128(static_cast<int>(b)));
    product = _mm_slli_epi64(product, 1);
    // High: floor(x^64 / P), low: P, both reflected to 33 bits.
    const __m128i constants = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    const __m128i low_word = _mm_set_epi32(0, 0, 0, -1);
    const __m128i quotient = clmul<0x10>(_mm_and_si128(product, low_word), constants);
    const __m128i multiple = clmul<0x00>(_mm_and_si128(quotient, low_word), constants);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(_mm_xor_si128(product, multiple), 4)));
}
#endif

// For the callers that join in their inner loop: zlib's table of the
// CRCs of the 256 byte values, for a step of one byte: crc32_add_byte.
const std::uint32_t *crc32_byte_table();
inline std::uint32_t crc32_add_byte(const std::uint32_t *table, std::uint32_t crc, unsigned char byte)
{
    crc = ~crc;
    return ~((crc >> 8) ^ table[(crc ^ byte) & 0xff]);
}

// Which library crc32_update uses: "ISA-L" or "zlib".
const char *crc32_library();

// The two libraries themselves, for the tests that hold them to the same
// values; crc32_isal is null when libisal.so.2 cannot be loaded.
std::uint32_t crc32_zlib(std::uint32_t crc, const unsigned char *data, std::size_t size);
using crc32_function = std::uint32_t (*)(std::uint32_t crc, const unsigned char *data, std::size_t size);
crc32_function crc32_isal();
// zlib's own product, which crc32_multiply uses where the processor has
// no carry-less multiply.
std::uint32_t crc32_multiply_zlib(std::uint32_t a, std::uint32_t b);
