// Ed25519 public keys and detached signatures in the formats of minisign,
// so that a maker can sign a set with the tool they may already use and
// anyone can check one by hand with `minisign -V`.
//
// A public key file is two lines:
//     untrusted comment: <text>
//     base64 of "Ed", the key id (8 bytes) and the key (32 bytes)
// A signature file (FILE.minisig) four:
//     untrusted comment: <text>
//     base64 of "ED" or "Ed", the key id and the signature (64 bytes)
//     trusted comment: <text>
//     base64 of the global signature (64 bytes)
// "ED" signs the BLAKE2b-512 hash of the file (what minisign writes
// today), "Ed" the file itself (its older form); the global signature
// signs the first signature followed by the trusted comment, so that the
// comment cannot be changed either.  The untrusted comment is what its
// name says: nothing here shows it as coming from the maker.
//
// Keys and signatures are outside input.  The parsers take exactly that
// layout: each line within minisign's bounds, "\n" or "\r\n" at its end,
// base64 with its padding and nothing else, the exact number of bytes,
// no byte after the last line.  The cryptography is libsodium's.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// The key id: eight random bytes that name a key pair in its public key,
// its secret key and every signature made with it.  Only a hint of which
// key to check with; a signature proves nothing until it is checked.
using key_id = std::array<unsigned char, 8>;

struct public_key {
    key_id id{};
    std::array<unsigned char, 32> key{};
};

struct detached_signature {
    bool prehashed = true;  // "ED": over the BLAKE2b-512 hash of the file
    key_id id{};
    std::array<unsigned char, 64> signature{};
    std::string untrusted_comment;
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// The largest key and signature files read: minisign's line buffers (1024
// bytes for an untrusted comment, 8192 for the trusted one) and the base64
// lines.  A longer file is refused unread.
constexpr std::size_t comment_line_max = 1024;
constexpr std::size_t trusted_comment_line_max = 8192;
constexpr std::size_t key_file_max = 2048;
constexpr std::size_t signature_file_max = comment_line_max + trusted_comment_line_max + 256;

// The parsers fill *out and return true, or return false with the reason
// in *why (one line, lower case, for a message that names the file).
bool parse_public_key(std::string_view text, public_key *out, std::string *why);
bool parse_signature(std::string_view text, detached_signature *out, std::string *why);

// The key id as minisign shows it: the eight bytes read as a
// little-endian number, in upper-case hexadecimal without leading zeros.
std::string key_id_text(const key_id &id);

enum class signature_check {
    good,       // both signatures hold
    other_key,  // made with another key than this one (by its key id)
    forged,     // the key id is this key's, and a signature does not hold:
                // the file, the trusted comment or the signature changed
    no_library, // the key id is this key's, but libsodium cannot be loaded:
                // nothing was checked
};

// The library that checks signatures, loaded at run time by this fixed
// name (through the system's loader rules only) when a signature made
// with a trusted key is to be checked, so that the installer needs nothing
// beyond the C and C++ run time to start and a set without a signature
// none at all.  Where it cannot be loaded no signature holds.
extern const char *const SIGNATURE_LIBRARY;

// Whether it can be loaded here (loads it once, when it was not).
bool signature_library_loaded();

// For the tests of a machine without it: the name loaded instead, from
// now on (null for SIGNATURE_LIBRARY).
void use_signature_library(const char *soname);

// Checks sig over the size bytes at message with key.  The message is the
// whole signed file, read by the caller.  no_library when the key is the
// signature's and the library cannot be loaded.
signature_check check_signature(const detached_signature &sig, const public_key &key, const unsigned char *message,
                                std::size_t size);

// Strict base64 (RFC 4648, with padding): decodes text into exactly size
// bytes at out, or returns false.  Refused: a length that is not the one
// of size bytes, any byte outside the alphabet, padding anywhere but at
// the end, and bits left over that are not zero (so that each byte string
// has one text).
bool base64_decode_exact(std::string_view text, unsigned char *out, std::size_t size);
std::string base64_encode(const unsigned char *data, std::size_t size);

// Takes the next line of *rest (without "\n" or "\r\n") into *line and
// drops it from *rest; a last line may lack its end.  Returns false when
// *rest is empty, or the line holds more than max bytes, a NUL or a lone
// "\r".
bool take_line(std::string_view *rest, std::string_view *line, std::size_t max);
