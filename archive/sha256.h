// SHA-256, for the table of contents of a set: every piece of every
// volume is held against the digest the table gives for it.
//
// OpenSSL's libcrypto does the work when it can be loaded at run time
// (its SHA-256 uses the processor's SHA instructions where there are
// any), so that the installer needs nothing beyond the C and C++ run time
// to start; on a machine without it a portable implementation here gives
// the same digests, more slowly.  A set is never installed unchecked for
// want of the library.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t SHA256_SIZE = 32;

// The digest of data, through OpenSSL when it is loaded, else portably.
void sha256(const void *data, std::size_t size, unsigned char digest[SHA256_SIZE]);

// The same, always portably (for the tests that hold the two together).
void sha256_portable(const void *data, std::size_t size, unsigned char digest[SHA256_SIZE]);

// "OpenSSL" or "portable": what sha256 uses on this machine.
const char *sha256_library();

// A digest over data given in parts, for whole volume files.
class sha256_stream {
public:
    sha256_stream();
    void update(const void *data, std::size_t size);
    void finish(unsigned char digest[SHA256_SIZE]);

private:
    // Room for OpenSSL's SHA256_CTX (112 bytes) or the portable state.
    alignas(8) unsigned char state_[128];
    bool openssl_;
};
