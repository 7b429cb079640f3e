// CRC-32: ISA-L when the machine has it, zlib otherwise.
#include "archive/checksum.h"

#include <type_traits>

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

}  // namespace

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
