// CRC-32: ISA-L when the machine has it, zlib otherwise.
#include "archive/checksum.h"

#include <type_traits>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <dlfcn.h>
#include <isa-l/crc.h>
#include <zlib.h>

namespace {

using isal_crc = decltype(&crc32_gzip_refl);

// Loaded once and never closed: the function is used to the end of the run.
isal_crc load_isal()
{
    void *library = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    return reinterpret_cast<isal_crc>(dlsym(library, "crc32_gzip_refl"));
}

isal_crc isal()
{
    static const isal_crc function = load_isal();
    return function;
}

static_assert(std::is_same_v<isal_crc, crc32_function>, "ISA-L's length is a size_t here");

using multiply_function = std::uint32_t (*)(std::uint32_t a, std::uint32_t b);

multiply_function pick_multiply()
{
#if defined(__x86_64__)
    // CPUID leaf 1, ECX bit 1: PCLMULQDQ.  Asked directly, as the
    // compiler's processor model would add some 4 KiB to the program.
    unsigned int eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_PCLMUL))
        return crc32_multiply_clmul;
#endif
    return crc32_multiply_zlib;
}

multiply_function multiplier()
{
    static const multiply_function function = pick_multiply();
    return function;
}

// The powers of sizes below 65536 as the product of two from these
// tables, by the low and the high byte of the size.
struct power_tables {
    std::uint32_t low[256];
    std::uint32_t high[256];
    power_tables()
    {
        low[0] = high[0] = 0x80000000u;  // x^0
        const std::uint32_t one_byte = static_cast<std::uint32_t>(crc32_combine_gen(1));
        for (int i = 1; i < 256; i++)
            low[i] = crc32_multiply(low[i - 1], one_byte);
        const std::uint32_t bytes_256 = crc32_multiply(low[255], one_byte);
        for (int i = 1; i < 256; i++)
            high[i] = crc32_multiply(high[i - 1], bytes_256);
    }
};

}  // namespace

std::uint32_t crc32_multiply_zlib(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::uint32_t>(crc32_combine_op(a, 0, b));
}

std::uint32_t crc32_multiply(std::uint32_t a, std::uint32_t b) { return multiplier()(a, b); }

bool crc32_has_clmul()
{
#if defined(__x86_64__)
    return multiplier() == crc32_multiply_clmul;
#else
    return false;
#endif
}

const std::uint32_t *crc32_byte_table()
{
    static_assert(sizeof(z_crc_t) == sizeof(std::uint32_t));
    return reinterpret_cast<const std::uint32_t *>(get_crc_table());
}

std::uint32_t crc32_power(std::uint64_t size)
{
    static const power_tables tables;
    std::uint32_t power = crc32_multiply(tables.low[size & 0xff], tables.high[(size >> 8) & 0xff]);
    if (size < 65536)
        return power;
    // Larger sizes, which strings never are: by squaring, from the power
    // of 65536.
    std::uint32_t square = crc32_multiply(tables.high[255], tables.high[1]);
    for (size >>= 16; size != 0; size >>= 1) {
        if (size & 1)
            power = crc32_multiply(power, square);
        square = crc32_multiply(square, square);
    }
    return power;
}

std::uint32_t crc32_zlib(std::uint32_t crc, const unsigned char *data, std::size_t size)
{
    // zlib takes at most a uInt at a time.
    while (size > 0) {
        uInt n = size > 0x40000000 ? 0x40000000 : static_cast<uInt>(size);
        crc = static_cast<std::uint32_t>(crc32(crc, data, n));
        data += n;
        size -= n;
    }
    return crc;
}

crc32_function crc32_isal() { return isal(); }

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char *data, std::size_t size)
{
    static const crc32_function function = isal() ? isal() : crc32_zlib;
    return function(crc, data, size);
}

const char *crc32_library() { return isal() ? "ISA-L" : "zlib"; }
