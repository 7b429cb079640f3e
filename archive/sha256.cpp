// SHA-256: OpenSSL's libcrypto when the machine has it, else portable.
#include "archive/sha256.h"

#include <cstring>
#include <dlfcn.h>
#include <type_traits>

// Only the declarations are taken from OpenSSL; the library is loaded at
// run time.  The one-shot SHA256 is not deprecated in OpenSSL 3; the
// streaming calls are, but they are what its own one-shot runs on, and
// they spare the provider lookup of the EVP calls.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace {

// Computes SHA-256, in one call or over data given in parts, through libcrypto or the portable
// code below. The library's entry points are looked up once, on first use, and kept in one table
// for the rest of the run; the one-shot call and the stream both ask that table which side to
// take. A stream settles this in its constructor and builds the matching context inside its own
// buffer, so its later calls must follow the same choice. The order is construct, any number of
// updates, then one finish.
struct openssl_calls {
    decltype(&SHA256) one_shot = nullptr;
    decltype(&SHA256_Init) init = nullptr;
    decltype(&SHA256_Update) update = nullptr;
    decltype(&SHA256_Final) final = nullptr;
    bool loaded() const { return one_shot && init && update && final; }
};

// sha256_stream::state_ is 128 raw bytes that are cast to this context; a larger one would make
// init write past them.
static_assert(sizeof(SHA256_CTX) <= 128, "sha256_stream keeps the context in place");

// Loaded once and never closed: the calls are used to the end of the run.
openssl_calls load_openssl()
{
    openssl_calls calls;
    void *library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return calls;
    calls.one_shot = reinterpret_cast<decltype(&SHA256)>(dlsym(library, "SHA256"));
    calls.init = reinterpret_cast<decltype(&SHA256_Init)>(dlsym(library, "SHA256_Init"));
    calls.update = reinterpret_cast<decltype(&SHA256_Update)>(dlsym(library, "SHA256_Update"));
    calls.final = reinterpret_cast<decltype(&SHA256_Final)>(dlsym(library, "SHA256_Final"));
    // A library that lacks one of the names counts as no library at all, so no caller meets a
    // half-filled table.
    if (!calls.loaded())
        calls = openssl_calls{};
    return calls;
}

const openssl_calls &openssl()
{
    // A function-local static is initialised once even when several threads arrive together, and
    // not before the first digest is asked for.
    static const openssl_calls calls = load_openssl();
    return calls;
}

// FIPS 180-4, written for clarity rather than speed.
struct portable_state {
    std::uint32_t h[8];
    unsigned char block[64];
    // Bytes waiting in block, 0 to 63 between calls, since a full block is compressed at once.
    std::size_t held;
    std::uint64_t length;
};

constexpr std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

std::uint32_t rotr(std::uint32_t x, int n) { return x >> n | x << (32 - n); }

// Folds one 64-byte block into the eight chaining words at h. The input is read byte by byte, so p
// needs no alignment.
void compress_block(std::uint32_t *h, const unsigned char *p)
{
    std::uint32_t w[64];
    // Words are big-endian whatever the machine's own order: bytes 61 62 63 80 give 0x61626380.
    for (int i = 0; i < 16; i++)
        w[i] = static_cast<std::uint32_t>(p[4 * i]) << 24 | static_cast<std::uint32_t>(p[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // k is the eighth working variable, as the name h is taken by the array; K is the constant
    // table.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; i++) {
        std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Shifted from the far end, so that each variable takes its neighbour's old value before
        // that is overwritten.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

void portable_init(portable_state *s)
{
    static constexpr std::uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(s->h, initial, sizeof initial);
    s->held = 0;
    s->length = 0;
}

// Completes a waiting block first, then compresses whole blocks straight from the input and keeps
// the rest. With 60 bytes held and 100 given, 4 complete the block, 64 are compressed in place and
// 32 are held.
void portable_update(portable_state *s, const unsigned char *p, std::size_t n)
{
    s->length += n;
    if (s->held > 0) {
        std::size_t take = n < 64 - s->held ? n : 64 - s->held;
        std::memcpy(s->block + s->held, p, take);
        s->held += take;
        p += take;
        n -= take;
        if (s->held < 64)
            return;
        compress_block(s->h, s->block);
        s->held = 0;
    }
    for (; n >= 64; p += 64, n -= 64)
        compress_block(s->h, p);
    std::memcpy(s->block, p, n);
    s->held = n;
}

void portable_finish(portable_state *s, unsigned char *digest)
{
    // Taken before the padding goes through portable_update, which adds to length.
    std::uint64_t bits = s->length * 8;
    unsigned char pad[72] = {0x80};
    // The padding must end 8 bytes short of a block, to leave room for the bit length. With 3
    // bytes held it is 53 and one block is enough; with 56 held it is 64, which spills into a
    // second block and uses all 72 bytes of pad.
    std::size_t pad_size = (s->held < 56 ? 56 : 120) - s->held;
    for (int i = 0; i < 8; i++)
        pad[pad_size + static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    // This ends exactly on a block boundary, so nothing stays held and h is final.
    portable_update(s, pad, pad_size + 8);
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = static_cast<unsigned char>(s->h[i] >> (24 - 8 * j));
}

static_assert(sizeof(portable_state) <= 128, "sha256_stream keeps the state in place");

}  // namespace

void sha256_portable(const void *data, std::size_t size, unsigned char digest[SHA256_SIZE])
{
    portable_state s;
    portable_init(&s);
    portable_update(&s, static_cast<const unsigned char *>(data), size);
    portable_finish(&s, digest);
}

void sha256(const void *data, std::size_t size, unsigned char digest[SHA256_SIZE])
{
    if (openssl().loaded())
        openssl().one_shot(static_cast<const unsigned char *>(data), size, digest);
    else
        sha256_portable(data, size, digest);
}

const char *sha256_library() { return openssl().loaded() ? "OpenSSL" : "portable"; }

sha256_stream::sha256_stream() : openssl_(openssl().loaded())
{
    if (openssl_)
        openssl().init(reinterpret_cast<SHA256_CTX *>(state_));
    else
        portable_init(reinterpret_cast<portable_state *>(state_));
}

void sha256_stream::update(const void *data, std::size_t size)
{
    if (openssl_)
        openssl().update(reinterpret_cast<SHA256_CTX *>(state_), data, size);
    else
        portable_update(reinterpret_cast<portable_state *>(state_), static_cast<const unsigned char *>(data), size);
}

// Neither branch starts the state anew, so another message needs a new sha256_stream.
void sha256_stream::finish(unsigned char digest[SHA256_SIZE])
{
    if (openssl_)
        openssl().final(digest, reinterpret_cast<SHA256_CTX *>(state_));
    else
        portable_finish(reinterpret_cast<portable_state *>(state_), digest);
}
