// The CRC of a stream's decoded bytes, kept by a writer of the engine
// (lzw_engine.h) as a set with checksums needs it.
//
// The bytes are summed as their chunks are handed on, except the long
// strings that the table has fixed: the CRC of such a string is kept with
// its code, found from the kept CRC of its prefix's string and its last
// byte where there is one, and joined to the running CRC each time the
// string is written.  A stream of long repeated strings, as runs of one
// byte give, then costs one product per string instead of a pass over all
// of its bytes.  What the engine promises, and this relies on: a fixed
// string it reports is its code's string until it calls forget_strings,
// and so is the string of that code's prefix.
#pragma once

#include "archive/checksum.h"
#include "lzw/lzw_engine.h"

#include <cstdint>

// Strings shorter than LongString are summed with the bytes around them:
// a pass over 512 bytes costs about what joining a CRC does.  The engine
// tells of strings longer than 16 bytes only.
template <int MaxBits, int LongString = 512>
class lzw_output_crc {
public:
    static constexpr int long_string = LongString;

    // Starts a stream whose CRC continues from crc.
    void start(std::uint32_t crc = 0)
    {
        crc_ = crc;
        summed_ = handed_ = 0;
        clmul_ = crc32_has_clmul();
        byte_table_ = crc32_byte_table();
        forget_strings();
    }

    std::uint32_t value() const { return crc_; }

    // The next chunk handed on: its bytes not yet in the CRC.
    void chunk(const unsigned char *bytes, int count)
    {
        const std::int64_t end = handed_ + count;
        if (summed_ < end) {
            crc_ = crc32_update(crc_, bytes + (summed_ - handed_), static_cast<std::size_t>(end - summed_));
            summed_ = end;
        }
        handed_ = end;
    }

    // The table starts over: the kept CRCs are of other strings now.
    void forget_strings()
    {
        if (++generation_ == 0) {
            for (kept &k : kept_)
                k.generation = 0;
            generation_ = 1;
        }
    }

    // The fixed string of code, n bytes just written at bytes, at stream
    // offset at: the string of prefix and one byte more.  Every byte
    // before it has been written, and no chunk handed on reaches past at.
    void fixed_string(int code, int prefix, std::int64_t at, const unsigned char *bytes, int n)
    {
        if (n < long_string)
            return;
        if (summed_ < at)
            crc_ = crc32_update(crc_, bytes - (at - summed_), static_cast<std::size_t>(at - summed_));
        kept &k = kept_[code];
        if (k.generation != generation_) {
            const kept &p = kept_[prefix];
            if (p.generation == generation_)
                k.crc = crc32_add_byte(byte_table_, p.crc, bytes[n - 1]);
            else
                k.crc = crc32_update(0, bytes, static_cast<std::size_t>(n));
            k.generation = generation_;
        }
        if (!powers_[n]) [[unlikely]]
            powers_[n] = crc32_power(static_cast<std::uint64_t>(n));
        crc_ = moved(crc_, powers_[n]) ^ k.crc;
        summed_ = at + n;
    }

private:
    // The running CRC moved past a string whose power is given.
    std::uint32_t moved(std::uint32_t crc, std::uint32_t power) const
    {
#if defined(__x86_64__)
        if (clmul_) [[likely]]
            return crc32_multiply_clmul(crc, power);
#endif
        return crc32_multiply_zlib(crc, power);
    }

    struct kept {
        std::uint32_t crc;
        std::uint32_t generation;  // 0: never kept
    };

    std::uint32_t crc_ = 0;
    std::int64_t summed_ = 0;  // stream offset up to which crc_ is of the bytes
    std::int64_t handed_ = 0;  // stream offset up to which chunks were handed on
    // Counted from 1 by start; the engine also calls forget_strings as a
    // stream begins.  Every member starts at 0, so that the installer's
    // copy takes no room in the program file.
    std::uint32_t generation_ = 0;
    bool clmul_ = false;  // crc32_multiply_clmul may be used
    const std::uint32_t *byte_table_ = nullptr;
    kept kept_[1 << MaxBits] = {};
    // crc32_power of each length, found once (no power is 0).
    std::uint32_t powers_[lzw_state<MaxBits>::longest_string + 1] = {};
};
