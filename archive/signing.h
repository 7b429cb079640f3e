// Secret keys and signing in minisign's formats, for the maker's side
// (arcset); the installer only checks (archive/signature.h) and links none
// of this.
//
// A secret key file is two lines, an untrusted comment and the base64 of
// 158 bytes:
//     "Ed", the key derivation ("Sc" scrypt, or two zero bytes for none),
//     the checksum ("B2"), the scrypt salt (32 bytes), its operations and
//     memory limits (8 bytes each, little-endian), then 104 bytes that
//     are the key id (8), the Ed25519 secret key (64: seed, then the
//     public key) and the BLAKE2b-256 checksum of "Ed", the id and the key
//     (32).
// Encrypted, those 104 bytes are XORed with as many bytes of scrypt
// (crypto_pwhash_scryptsalsa208sha256) of the passphrase and the salt, so
// that a wrong passphrase shows as a wrong checksum.  minisign 0.11 leaves
// the checksum of an unencrypted key at zero; such a key is read too, and
// its public half is held against its seed instead.
#pragma once

#include "archive/signature.h"

#include <cstdint>
#include <string>
#include <string_view>

struct secret_key {
    key_id id{};
    std::array<unsigned char, 64> key{};
    secret_key() = default;
    secret_key(const secret_key &) = default;
    secret_key &operator=(const secret_key &) = default;
    ~secret_key();  // wipes the key
};

// A secret key file as read, before its passphrase.
struct sealed_secret_key {
    bool encrypted = false;
    std::array<unsigned char, 32> salt{};
    std::uint64_t opslimit = 0;
    std::uint64_t memlimit = 0;
    std::array<unsigned char, 104> sealed{};
};

// The scrypt limits arcset writes, which are minisign's: libsodium's
// "sensitive" ones (33554432 operations, 1 GiB of memory; some seconds).
// A key file that asks for more is refused: its passphrase would take
// whatever memory the file names.
std::uint64_t scrypt_opslimit();
std::uint64_t scrypt_memlimit();

// Sets libsodium up once (its choice of implementations for this
// processor, its source of random bytes); every function here that needs
// it calls it.  False when the library cannot start.
bool signing_library_ready();

// Overwrites a passphrase or a key's text before it is let go.
void wipe_secret(std::string *text);

// Parses a secret key file; false with the reason in *why.
bool parse_secret_key(std::string_view text, sealed_secret_key *out, std::string *why);

// Opens a parsed key with passphrase (ignored for an unencrypted key).
// False with the reason in *why: "wrong passphrase" for an encrypted key
// whose checksum does not come out, or what else is wrong.
bool open_secret_key(const sealed_secret_key &sealed, std::string_view passphrase, secret_key *out, std::string *why);

// A new key pair with a random key id.  False when libsodium cannot start.
bool make_key_pair(secret_key *secret, public_key *pub);

public_key public_half(const secret_key &secret);

// The files' texts.  A secret key is encrypted when passphrase is not
// null (scrypt with scrypt_opslimit and scrypt_memlimit); false with the
// reason in *why when scrypt fails (no memory).
std::string public_key_text(const public_key &key);
bool secret_key_text(const secret_key &secret, const std::string *passphrase, std::string *text, std::string *why);

// Whether a comment may go into a signature file: one line, within
// minisign's bounds, no NUL.  trusted selects the bound.
bool comment_fits(std::string_view comment, bool trusted);

// The signature file of the size bytes at message: prehashed ("ED"), as
// minisign writes them.  The comments must fit (comment_fits).
std::string signature_text(const secret_key &secret, const unsigned char *message, std::size_t size,
                           std::string_view trusted_comment, std::string_view untrusted_comment);
