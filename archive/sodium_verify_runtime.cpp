// The two calls of libsodium's run time that its objects on the
// installer's path of checking a signature name, made here, linked into
// INSTALL alone.
//
// Debian's libsodium.a keeps each source file in one section.  Its
// sodium_memcmp and sodium_memzero stand in one object with the guarded
// allocator, which names randombytes_buf and sodium_misuse, and the
// objects behind those two hold sodium_init, which names an
// implementation of every algorithm of the library: some 218,000 bytes
// more in the program, against 123,000 with these two here.  The check calls
// neither: randombytes_buf is only the allocator's (which the installer
// does not use), sodium_misuse only the end of a call that breaks
// libsodium's rules.  Both do what libsodium's own do.  arcset and the
// tests link the whole library instead, and do not link this file.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <sys/random.h>

extern "C" {

// libsodium's own, with no misuse handler set: the process ends.
[[noreturn]] void sodium_misuse(void)
{
    std::abort();
}

// The kernel's random bytes, as libsodium's sysrandom source takes them.
void randombytes_buf(void *const buf, const std::size_t size)
{
    unsigned char *at = static_cast<unsigned char *>(buf);
    std::size_t left = size;
    while (left > 0) {
        ssize_t n = getrandom(at, left > 256 ? 256 : left, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::abort();
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

}
