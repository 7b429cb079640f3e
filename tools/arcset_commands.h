// The commands of arcset, each taking its options already parsed and
// returning the process's exit status: 0 when it did its work, 1 when it
// refused or failed (the reason on standard error) or, for verify, found
// damage.  Usage errors (status 2) are the command line's business
// (arcset_main.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct create_options {
    std::string source;
    std::string out_dir;
    std::uint64_t volume_size = 1457664;
    std::string volume_name = "INSTALL.ARC";
    std::string set_name;       // UTF-8, as given
    int bits = 12;
    bool block_mode = true;
    bool store = false;
    bool force = false;
    bool checksums = true;      // CRC-32 of every volume and member, in bytes old readers skip
    std::string installer;      // host path of the installer program, or empty
    // Write OUT_DIR/DISK1.IMG, DISK2.IMG, ...: floppy images of this
    // preset's format, each volume filling the image's free space.
    bool images = false;
    std::string preset = "1.44M";
    bool installer_windows = false;  // with installer: its window module too
    bool toc = true;            // the table of contents beside the first volume
    // How many of the source's refused entries are listed; the rest are counted.
    std::size_t max_refusals = SIZE_MAX;
};

int arcset_create(const create_options &options);
int arcset_list(const std::string &set);
int arcset_verify(const std::string &set);
// Standard input to standard output.
int arcset_compress(int bits, bool block_mode);
int arcset_decompress();

// The volume size for a --volume-size value: a byte count, or a diskette
// preset (360K, 720K, 1.2M, 1.44M, 2.88M: the bytes a formatted diskette
// offers).  Returns nothing for a value that is neither.
std::optional<std::uint64_t> parse_volume_size(const std::string &text);

struct keygen_options {
    std::string public_key;   // path of the public key file to write
    std::string secret_key;   // path of the secret key file to write
    bool no_passphrase = false;
    bool force = false;
};
// Writes a new key pair; the secret key encrypted with a passphrase read
// from the terminal (or standard input when it is not one), unless
// no_passphrase.
int arcset_keygen(const keygen_options &options);

struct sign_options {
    std::string target;      // a file: FILE.minisig is written beside it
    std::string secret_key;  // path of the secret key file
    std::optional<std::string> trusted_comment;    // default: minisign's timestamp and file name
    std::optional<std::string> untrusted_comment;
};
int arcset_sign(const sign_options &options);
