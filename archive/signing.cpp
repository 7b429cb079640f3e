// Secret keys in minisign's format, and signing, with libsodium.
#include "archive/signing.h"

#include <sodium.h>

#include <cstring>

namespace {

// Reads, writes and unlocks secret key files, makes key pairs, and formats public key and
// signature files. parse_secret_key checks a file's layout and limits and leaves the key sealed;
// open_secret_key then unseals it and hands it out once its checksum and public half are proven.
// secret_key_text goes the other way, and both directions share key_checksum and apply_scrypt,
// whose XOR undoes itself. The functions that make, open or write a secret key start libsodium
// themselves. Buffers that have held an opened key are wiped before these functions return.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t secret_raw_size = 158;
// The fields start at 0 (algorithm), 2 (key derivation), 4 (checksum kind), 6 (salt), 38
// (operations), 46 (memory) and 54 (sealed part); 54 + 104 = 158. The literal offsets further down
// rely on this order.
constexpr std::size_t sealed_offset = 2 + 2 + 2 + 32 + 8 + 8;
static_assert(sealed_offset + 104 == secret_raw_size);

std::uint64_t load_le64(const unsigned char *p)
{
    std::uint64_t n = 0;
    // Takes the highest byte first, so the result doesn't depend on the processor's byte order: 00
    // 00 00 02 00 00 00 00 gives 2 << 24 = 33554432.
    for (int i = 7; i >= 0; i--)
        n = n << 8 | p[i];
    return n;
}

void store_le64(unsigned char *p, std::uint64_t n)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(n >> (8 * i));
}

// BLAKE2b-256 of "Ed", the key id and the key, as minisign sums them.
void key_checksum(const unsigned char *id, const unsigned char *key, unsigned char out[32])
{
    // The sum covers the plain id and key, so it has to be taken before sealing and after
    // unsealing.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>("Ed"), 2);
    crypto_generichash_update(&state, id, 8);
    crypto_generichash_update(&state, key, 64);
    crypto_generichash_final(&state, out, 32);
}

// XORs the 104 sealed bytes with scrypt's stream of the passphrase.
bool apply_scrypt(std::string_view passphrase, const unsigned char *salt, std::uint64_t ops, std::uint64_t mem,
                  unsigned char *bytes)
{
    // One stream byte for each sealed byte; the same call therefore seals and unseals. When scrypt
    // fails, bytes is left as it was.
    unsigned char stream[104];
    if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, passphrase.data(), passphrase.size(), salt,
                                           static_cast<unsigned long long>(ops), static_cast<std::size_t>(mem)) != 0)
        return false;
    for (std::size_t i = 0; i < sizeof stream; i++)
        bytes[i] ^= stream[i];
    // The stream XORed with the file's sealed bytes would give the key, so it is as secret as the
    // key.
    sodium_memzero(stream, sizeof stream);
    return true;
}

}  // namespace

secret_key::~secret_key()
{
    // sodium_memzero is not optimized away, as a memset of a dying object may be. The id stays: it
    // is public, written into public key and signature files.
    sodium_memzero(key.data(), key.size());
}

bool signing_library_ready()
{
    // sodium_init returns 1 when it had already run: still ready.
    static const bool ready = sodium_init() >= 0;
    // The static is set by the first call alone, so a failed start is remembered and not tried
    // again.
    return ready;
}

void wipe_secret(std::string *text)
{
    // Wiping comes before clear(), which sets the size to 0 and would leave nothing to wipe.
    sodium_memzero(text->data(), text->size());
    text->clear();
}

std::uint64_t scrypt_opslimit()
{
    return crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE;
}

std::uint64_t scrypt_memlimit()
{
    return crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE;
}

bool parse_secret_key(std::string_view text, sealed_secret_key *out, std::string *why)
{
    std::string_view comment, line;
    if (text.size() > key_file_max) {
        *why = "a secret key file is at most " + std::to_string(key_file_max) + " bytes";
        return false;
    }
    if (!take_line(&text, &comment, comment_line_max) || comment.substr(0, untrusted_prefix.size()) != untrusted_prefix) {
        *why = "the first line is not an untrusted comment";
        return false;
    }
    // 158 bytes are 212 characters of base64, within the 256 allowed. Anything after the key line
    // refuses the file.
    if (!take_line(&text, &line, 256) || !text.empty()) {
        *why = "not a comment and a key line";
        return false;
    }
    unsigned char raw[secret_raw_size];
    if (!base64_decode_exact(line, raw, sizeof raw)) {
        *why = "the key line is not the base64 of a secret key";
        return false;
    }
    if (raw[0] != 'E' || raw[1] != 'd') {
        *why = "not an Ed25519 key";
        return false;
    }
    if (raw[4] != 'B' || raw[5] != '2') {
        *why = "a checksum other than BLAKE2b";
        return false;
    }
    if (raw[2] == 'S' && raw[3] == 'c')
        out->encrypted = true;
    else if (raw[2] == 0 && raw[3] == 0)
        out->encrypted = false;
    else {
        *why = "a key derivation other than scrypt";
        return false;
    }
    std::memcpy(out->salt.data(), raw + 6, 32);
    out->opslimit = load_le64(raw + 38);
    out->memlimit = load_le64(raw + 46);
    // The limits matter only where scrypt will run, so those of an unencrypted key are not
    // checked. Values equal to the maximum pass.
    if (out->encrypted && (out->opslimit > scrypt_opslimit() || out->memlimit > scrypt_memlimit())) {
        *why = "its passphrase asks for more work or memory than " + std::to_string(scrypt_opslimit()) +
               " operations and " + std::to_string(scrypt_memlimit() >> 20) + " MiB";
        return false;
    }
    std::memcpy(out->sealed.data(), raw + sealed_offset, 104);
    // For an unencrypted key, raw holds the secret key in the clear.
    sodium_memzero(raw, sizeof raw);
    return true;
}

bool open_secret_key(const sealed_secret_key &sealed, std::string_view passphrase, secret_key *out, std::string *why)
{
    if (!signing_library_ready()) {
        *why = "libsodium could not start";
        return false;
    }
    // Works on a copy, so the sealed key stays as parsed and can be tried again with another
    // passphrase. In it the id is at 0, the seed at 8, the public half at 40 and the checksum at
    // 72.
    unsigned char bytes[104];
    std::memcpy(bytes, sealed.sealed.data(), sizeof bytes);
    if (sealed.encrypted &&
        !apply_scrypt(passphrase, sealed.salt.data(), sealed.opslimit, sealed.memlimit, bytes)) {
        sodium_memzero(bytes, sizeof bytes);
        *why = "scrypt refused the key's limits or found no memory";
        return false;
    }
    unsigned char sum[32];
    key_checksum(bytes, bytes + 8, sum);
    static const unsigned char zero[32] = {};
    bool sum_good = sodium_memcmp(sum, bytes + 72, 32) == 0;
    // A key whose public half is not the one of its seed signs what no
    // one can check.
    unsigned char pk[32], sk[64];
    // Derives the public half anew from the seed; sk is a by-product and is wiped unread.
    crypto_sign_seed_keypair(pk, sk, bytes + 8);
    bool halves_agree = sodium_memcmp(pk, bytes + 40, 32) == 0;
    sodium_memzero(sk, sizeof sk);
    // An all-zero checksum passes only for an unencrypted key, which then rests on halves_agree
    // alone. An encrypted key needs a true checksum, as that is what tells a wrong passphrase.
    bool good = sum_good || (!sealed.encrypted && std::memcmp(bytes + 72, zero, 32) == 0);
    if (!good || !halves_agree) {
        sodium_memzero(bytes, sizeof bytes);
        *why = sealed.encrypted && !sum_good ? "wrong passphrase" : "the secret key is damaged";
        return false;
    }
    // Reached only when every check has passed; on failure *out is untouched.
    std::memcpy(out->id.data(), bytes, 8);
    std::memcpy(out->key.data(), bytes + 8, 64);
    sodium_memzero(bytes, sizeof bytes);
    return true;
}

bool make_key_pair(secret_key *secret, public_key *pub)
{
    if (!signing_library_ready())
        return false;
    crypto_sign_keypair(pub->key.data(), secret->key.data());
    randombytes_buf(secret->id.data(), secret->id.size());
    // Both halves carry the same id, which signature_text also copies into each signature.
    pub->id = secret->id;
    return true;
}

public_key public_half(const secret_key &secret)
{
    public_key pub;
    pub.id = secret.id;
    // The 64 bytes are the seed followed by the public key, so the public half starts at 32.
    std::memcpy(pub.key.data(), secret.key.data() + 32, 32);
    return pub;
}

std::string public_key_text(const public_key &key)
{
    unsigned char raw[2 + 8 + 32] = {'E', 'd'};
    std::memcpy(raw + 2, key.id.data(), 8);
    std::memcpy(raw + 10, key.key.data(), 32);
    return std::string(untrusted_prefix) + "arcset public key " + key_id_text(key.id) + "\n" +
           base64_encode(raw, sizeof raw) + "\n";
}

bool secret_key_text(const secret_key &secret, const std::string *passphrase, std::string *text, std::string *why)
{
    if (!signing_library_ready()) {
        *why = "libsodium could not start";
        return false;
    }
    // The bytes not named are zero, so an unencrypted file has a zero salt and zero limits.
    unsigned char raw[secret_raw_size] = {'E', 'd', 0, 0, 'B', '2'};
    unsigned char *sealed = raw + sealed_offset;
    std::memcpy(sealed, secret.id.data(), 8);
    std::memcpy(sealed + 8, secret.key.data(), 64);
    key_checksum(sealed, sealed + 8, sealed + 72);
    if (passphrase) {
        raw[2] = 'S';
        raw[3] = 'c';
        // A new salt for each file gives the same passphrase a different stream each time.
        randombytes_buf(raw + 6, 32);
        store_le64(raw + 38, scrypt_opslimit());
        store_le64(raw + 46, scrypt_memlimit());
        if (!apply_scrypt(*passphrase, raw + 6, scrypt_opslimit(), scrypt_memlimit(), sealed)) {
            // After a failed scrypt the sealed part is still the plain key.
            sodium_memzero(raw, sizeof raw);
            *why = "scrypt found no memory for the passphrase";
            return false;
        }
    }
    *text = std::string(untrusted_prefix) + (passphrase ? "arcset encrypted secret key" : "arcset secret key, not encrypted") +
            "\n" + base64_encode(raw, sizeof raw) + "\n";
    sodium_memzero(raw, sizeof raw);
    return true;
}

bool comment_fits(std::string_view comment, bool trusted)
{
    std::size_t prefix = trusted ? trusted_prefix.size() : untrusted_prefix.size();
    std::size_t max = trusted ? trusted_comment_line_max : comment_line_max;
    // The bound counts the prefix too: 17 characters for a trusted comment, 19 for an untrusted
    // one. The length 3 is given because the NUL would otherwise end the set of characters.
    return prefix + comment.size() <= max && comment.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

std::string signature_text(const secret_key &secret, const unsigned char *message, std::size_t size,
                           std::string_view trusted_comment, std::string_view untrusted_comment)
{
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // The message is reduced to a 64-byte hash and the hash is signed, whatever the message's
    // size; "ED" instead of "Ed" marks this.
    crypto_generichash(hash, sizeof hash, message, size, nullptr, 0);
    unsigned char raw[2 + 8 + 64] = {'E', 'D'};
    std::memcpy(raw + 2, secret.id.data(), 8);
    crypto_sign_detached(raw + 10, nullptr, hash, sizeof hash, secret.key.data());
    // The second signature covers the first one's 64 bytes and the trusted comment without its
    // prefix, which ties that comment to this signature. The untrusted comment is covered by
    // neither.
    std::string covered(reinterpret_cast<const char *>(raw + 10), 64);
    covered += trusted_comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char *>(covered.data()), covered.size(),
                         secret.key.data());
    return std::string(untrusted_prefix) + std::string(untrusted_comment) + "\n" + base64_encode(raw, sizeof raw) +
           "\n" + std::string(trusted_prefix) + std::string(trusted_comment) + "\n" + base64_encode(global, sizeof global) +
           "\n";
}
