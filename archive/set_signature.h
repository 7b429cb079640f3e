// Whether a set is as its maker built it: the signature of its table of
// contents (INSTALL.TOC.minisig beside INSTALL.TOC on disk 1), checked
// with the public keys the person installing trusts, never with a key
// that came with the set.  The table names every volume's SHA-256, so a
// table that checks makes every volume checkable as it enters the drive.
//
// The keys trusted are those of the key files given with --trust, those
// of the files named in INSTALLER_TRUSTED_KEYS (';' between them) and
// those in the system's directory of trusted keys, which only its
// administrator can write.
#pragma once

#include "archive/signature.h"

#include <string>
#include <vector>

struct trusted_key {
    public_key key;
    std::string file;  // the host path it was read from
};

// Reads the public key file at host path and adds its key to *keys.
// False with the reason in *why (a text that names the file) when it
// cannot be read or is not a public key.
bool add_trusted_key_file(const std::string &path, std::vector<trusted_key> *keys, std::string *why);

// Adds the key of every file of the directory at host path whose name
// does not start with '.', in name order.  A file that is not a key is
// skipped with a line in *problems; a directory that does not exist adds
// nothing and is no problem.
void add_trusted_key_dir(const std::string &dir, std::vector<trusted_key> *keys, std::vector<std::string> *problems);

enum class set_signature {
    not_signed,      // no signature file
    trusted,         // signed with a trusted key, and the signature holds
    unknown_key,     // signed with a key that is not trusted
    forged,          // a trusted key's id, and the table, its trusted comment
                     // or the signature was changed
    unreadable,      // a signature file that is not one
    no_table,        // a signature, but no table of contents it could sign
    no_library,      // a trusted key's id, but the library that checks
                     // signatures cannot be loaded: nothing holds
};

struct set_signature_verdict {
    set_signature state = set_signature::not_signed;
    std::string key_id;           // as minisign shows it, when there is a signature
    std::string trusted_comment;  // when trusted
    std::string why;              // when unreadable
};

// The verdict on a set whose table is toc (null when there is none) and
// whose signature file holds signature (null when there is none).
set_signature_verdict check_set_signature(const std::string *toc, const std::string *signature,
                                          const std::vector<trusted_key> &keys);
