// Public keys and detached signatures in minisign's formats: parsing, and
// the check by libsodium's Ed25519 and BLAKE2b.
#include "archive/signature.h"

// Only the declarations are taken from libsodium; the library is loaded
// at run time.
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

// Reads public keys and detached signatures from text and checks a signature over a message. Both
// parsers cut the text into lines with take_line, decode them with base64_decode_exact and copy
// the fields out by fixed offsets; they do no cryptography. check_signature then compares key ids,
// fetches the library's calls and verifies two signatures, the second binding the trusted comment
// to the first. The loaded calls are shared state behind a mutex, filled on first need and looked
// up again only after use_signature_library.
const char *const SIGNATURE_LIBRARY = "libsodium.so.23";

namespace {

// The two calls of the check.  sodium_init comes first, as libsodium asks
// of every caller before its other functions: today's check would pass
// without it, a later library need not.
struct sodium_calls {
    decltype(&crypto_generichash_blake2b) blake2b = nullptr;
    decltype(&crypto_sign_ed25519_verify_detached) verify = nullptr;
};

// Guards the three variables below, which the loader and use_signature_library both change.
std::mutex sodium_mutex;
// Only the pointer is kept, so a name given to use_signature_library must stay valid until the
// library has been loaded.
const char *sodium_soname = SIGNATURE_LIBRARY;
bool sodium_tried = false;
sodium_calls sodium;

// Loaded once and never closed: the calls may be used to the end of the
// run.  By its name alone, so that the loader finds it where the system
// keeps its libraries.
sodium_calls sodium_library()
{
    std::lock_guard<std::mutex> lock(sodium_mutex);
    if (!sodium_tried) {
        // Set before the attempt, so that a failed load is remembered and not repeated for every
        // signature.
        sodium_tried = true;
        // Drops the calls of an earlier library when the name was changed in between; if the new
        // one fails to load, none are left.
        sodium = sodium_calls{};
        void *library = dlopen(sodium_soname, RTLD_NOW | RTLD_LOCAL);
        auto init = library ? reinterpret_cast<decltype(&sodium_init)>(dlsym(library, "sodium_init")) : nullptr;
        // 0 the first time, 1 when already done; -1 when it cannot start.
        if (init && init() >= 0) {
            sodium.blake2b =
                reinterpret_cast<decltype(&crypto_generichash_blake2b)>(dlsym(library, "crypto_generichash_blake2b"));
            sodium.verify = reinterpret_cast<decltype(&crypto_sign_ed25519_verify_detached)>(
                dlsym(library, "crypto_sign_ed25519_verify_detached"));
            // Both or neither: callers test verify alone and then use blake2b as well.
            if (!sodium.blake2b || !sodium.verify)
                sodium = sodium_calls{};
        }
    }
    // A copy made under the lock, so a check goes on with the calls it started with even if the
    // name is changed meanwhile.
    return sodium;
}

// The space after the colon belongs to the prefix; a line without it is refused.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Room for a base64 line of the largest record (a secret key's 158 bytes)
// with some to spare; longer lines are refused before they are decoded.
constexpr std::size_t base64_line_max = 256;

// Indexed by the 6-bit value; base64_value is its inverse and the two must agree.
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value 0 to 63 of a base64 character, or -1 for any other byte. '=' gives -1 too, so the
// decoder handles padding before it calls this.
int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool base64_decode_exact(std::string_view text, unsigned char *out, std::size_t size)
{
    // The first test keeps the length computation from overflowing. The second fixes the text
    // length before any byte is read: 42 bytes need 56 characters, 64 need 88 and 74 need 100.
    if (size > SIZE_MAX / 4 - 3 || text.size() != (size + 2) / 3 * 4)
        return false;
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size(); at += 4) {
        std::uint32_t group = 0;
        int pads = 0;
        for (std::size_t i = 0; i < 4; i++) {
            unsigned char c = static_cast<unsigned char>(text[at + i]);
            int v;
            if (c == '=') {
                // Padding only in the last group, and only at its end.
                if (at + 4 != text.size() || i < 2)
                    return false;
                pads++;
                v = 0;
            } else {
                // A character after '=' within the group, as in "AB=C", is refused.
                if (pads)
                    return false;
                v = base64_value(c);
                if (v < 0)
                    return false;
            }
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        unsigned char bytes[3] = {static_cast<unsigned char>(group >> 16), static_cast<unsigned char>(group >> 8),
                                  static_cast<unsigned char>(group)};
        std::size_t take = 3 - static_cast<std::size_t>(pads);
        // The length test alone cannot tell how much padding is right. For 64 bytes, 21 groups
        // give 63 and the last must give one more, so it needs "=="; a single '=' would give 65
        // and none 66. This also keeps the copy below within out. A refusal here may leave earlier
        // groups already written to out.
        if (written + take != size && (pads || written + take > size))
            return false;
        // The bits of a padded group beyond its bytes are zero in the one
        // text an encoder writes.
        if ((pads == 1 && bytes[2]) || (pads == 2 && (bytes[1] || bytes[2])))
            return false;
        std::memcpy(out + written, bytes, take);
        written += take;
    }
    return written == size;
}

std::string base64_encode(const unsigned char *data, std::size_t size)
{
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t at = 0; at < size; at += 3) {
        // The last group may hold only 1 or 2 bytes. Its missing bytes stay zero in group, which
        // gives the zero spare bits that base64_decode_exact asks for.
        std::size_t n = size - at < 3 ? size - at : 3;
        std::uint32_t group = static_cast<std::uint32_t>(data[at]) << 16;
        if (n > 1)
            group |= static_cast<std::uint32_t>(data[at + 1]) << 8;
        if (n > 2)
            group |= data[at + 2];
        text += alphabet[group >> 18 & 63];
        text += alphabet[group >> 12 & 63];
        // One byte left gives two characters and "==", two bytes give three and "=".
        text += n > 1 ? alphabet[group >> 6 & 63] : '=';
        text += n > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

// On false neither *rest nor *line is changed. An empty line is taken as a line, so callers must
// judge the content themselves.
bool take_line(std::string_view *rest, std::string_view *line, std::size_t max)
{
    if (rest->empty())
        return false;
    std::size_t end = rest->find('\n');
    std::string_view taken = rest->substr(0, end);
    // Counted before the "\r" is cut off, so that the whole line end leaves *rest.
    std::size_t dropped = end == std::string_view::npos ? rest->size() : end + 1;
    if (!taken.empty() && taken.back() == '\r')
        taken.remove_suffix(1);
    // The limit applies to the text without its line end.
    if (taken.size() > max || taken.find('\0') != std::string_view::npos || taken.find('\r') != std::string_view::npos)
        return false;
    *line = taken;
    rest->remove_prefix(dropped);
    return true;
}

bool parse_public_key(std::string_view text, public_key *out, std::string *why)
{
    std::string_view comment, line;
    // These are views into the caller's text and copy nothing.
    if (text.size() > key_file_max) {
        *why = "a public key file is at most " + std::to_string(key_file_max) + " bytes";
        return false;
    }
    if (!take_line(&text, &comment, comment_line_max) || !starts_with(comment, untrusted_prefix)) {
        *why = "the first line is not an untrusted comment";
        return false;
    }
    if (!take_line(&text, &line, base64_line_max)) {
        *why = "no key line after the comment";
        return false;
    }
    if (!text.empty()) {
        *why = "more than a comment and a key";
        return false;
    }
    // Two algorithm letters, the key id and the key: 42 bytes, with the id at offset 2 and the key
    // at 10.
    unsigned char raw[2 + 8 + 32];
    if (!base64_decode_exact(line, raw, sizeof raw)) {
        *why = "the key line is not the base64 of a public key";
        return false;
    }
    if (raw[0] != 'E' || raw[1] != 'd') {
        *why = "not an Ed25519 key";
        return false;
    }
    // *out is written only here, after every test has passed.
    std::memcpy(out->id.data(), raw + 2, 8);
    std::memcpy(out->key.data(), raw + 10, 32);
    return true;
}

bool parse_signature(std::string_view text, detached_signature *out, std::string *why)
{
    std::string_view untrusted, line, trusted, global;
    if (text.size() > signature_file_max) {
        *why = "a signature file is at most " + std::to_string(signature_file_max) + " bytes";
        return false;
    }
    if (!take_line(&text, &untrusted, comment_line_max) || !starts_with(untrusted, untrusted_prefix)) {
        *why = "the first line is not an untrusted comment";
        return false;
    }
    if (!take_line(&text, &line, base64_line_max)) {
        *why = "no signature line after the untrusted comment";
        return false;
    }
    if (!take_line(&text, &trusted, trusted_comment_line_max) || !starts_with(trusted, trusted_prefix)) {
        *why = "the third line is not a trusted comment";
        return false;
    }
    if (!take_line(&text, &global, base64_line_max)) {
        *why = "no global signature after the trusted comment";
        return false;
    }
    if (!text.empty()) {
        *why = "more than the four lines of a signature";
        return false;
    }
    // Laid out like the key record, but with 64 bytes of signature from offset 10.
    unsigned char raw[2 + 8 + 64];
    if (!base64_decode_exact(line, raw, sizeof raw)) {
        *why = "the signature line is not the base64 of a signature";
        return false;
    }
    if (raw[0] != 'E' || (raw[1] != 'D' && raw[1] != 'd')) {
        *why = "not an Ed25519 signature";
        return false;
    }
    // Decoded straight into *out, so after a false return *out may be partly changed and must not
    // be used.
    if (!base64_decode_exact(global, out->global_signature.data(), out->global_signature.size())) {
        *why = "the global signature is not the base64 of a signature";
        return false;
    }
    // The letter decides whether check_signature verifies the hash of the message or the message
    // itself.
    out->prehashed = raw[1] == 'D';
    std::memcpy(out->id.data(), raw + 2, 8);
    std::memcpy(out->signature.data(), raw + 10, 64);
    // The strings own their text, so the result outlives the file buffer.
    out->untrusted_comment = untrusted.substr(untrusted_prefix.size());
    out->trusted_comment = trusted.substr(trusted_prefix.size());
    return true;
}

std::string key_id_text(const key_id &id)
{
    std::uint64_t n = 0;
    // From the last byte down, because the first is the least significant: id bytes 01 02 00 00 00
    // 00 00 00 give "201".
    for (int i = 7; i >= 0; i--)
        n = n << 8 | id[static_cast<std::size_t>(i)];
    // Sixteen digits at most and the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(n));
    return text;
}

signature_check check_signature(const detached_signature &sig, const public_key &key, const unsigned char *message,
                                std::size_t size)
{
    // Compared before the library is touched, so a signature by another key never causes a load.
    if (sig.id != key.id)
        return signature_check::other_key;
    sodium_calls calls = sodium_library();
    if (!calls.verify)
        return signature_check::no_library;
    // 64 bytes, the BLAKE2b-512 length; hashing with another output size would give a different
    // hash, not a shorter one.
    unsigned char hash[crypto_generichash_blake2b_BYTES_MAX];
    if (sig.prehashed) {
        calls.blake2b(hash, sizeof hash, message, size, nullptr, 0);
        // From here on the hash stands in for the message, so one verify call serves both forms.
        message = hash;
        size = sizeof hash;
    }
    if (calls.verify(sig.signature.data(), message, size, key.key.data()) != 0)
        return signature_check::forged;
    // The global signature covers the first one and the trusted comment.
    std::string covered(reinterpret_cast<const char *>(sig.signature.data()), sig.signature.size());
    // The comment goes in without its "trusted comment: " prefix, as parse_signature stored it.
    covered += sig.trusted_comment;
    if (calls.verify(sig.global_signature.data(), reinterpret_cast<const unsigned char *>(covered.data()),
                     covered.size(), key.key.data()) != 0)
        return signature_check::forged;
    return signature_check::good;
}

bool signature_library_loaded() { return sodium_library().verify != nullptr; }

void use_signature_library(const char *soname)
{
    std::lock_guard<std::mutex> lock(sodium_mutex);
    sodium_soname = soname ? soname : SIGNATURE_LIBRARY;
    // Makes the next check load by the new name. The library loaded before is not closed, so
    // copies of its calls stay usable.
    sodium_tried = false;
}
