// What the person installing trusts, and what the setup dialog makes of
// a set's signature: the keys, given on the command line, in
// INSTALLER_TRUSTED_KEYS and in the system's directory, never taken from
// the set; and the one status line that says whether, and by whom, the
// set is signed, or why it is refused before anything is written.
#pragma once

#include "archive/set_signature.h"

#include <cstddef>
#include <string>
#include <vector>

// The system's directory of trusted keys, which the package makes empty
// and only its administrator fills.  Absolute: a directory beside the
// program would be on the set's own diskette.
extern const char *const SYSTEM_TRUSTED_KEYS_DIR;

// The keys trusted for this run, and whether an unsigned set is refused
// (--require-signature).  Filled by the program start.
extern std::vector<trusted_key> trusted_keys;
extern bool signature_required;

// Loads the trusted keys: every file of trust_files (--trust), each of
// which must be a public key; every file named in env
// (INSTALLER_TRUSTED_KEYS, ';' between them, empty entries ignored); and
// every key in system_dir.  A file of env or of the directory that is not
// a key is reported in *problems and skipped.  Returns false, with the
// reason in *why, when a --trust file is not a key.
bool load_trusted_keys(const std::vector<std::string> &trust_files, const char *env, const char *system_dir,
                       std::string *why, std::vector<std::string> *problems);

// The verdict on the set as the setup dialog shows it: into status (code
// page 437, at most size bytes) the one line about the set's signature,
// or nothing when there is none to show (an unsigned set without a table
// of contents); returns true when the set may be installed.  table is the bytes of the table of contents (null when the
// set has none), table_readable whether it was read as one, signature the
// bytes of the signature file beside it (null when there is none).
bool judge_set_signature(const std::string *table, bool table_readable, const std::string *signature, char *status,
                         std::size_t size);

// What judge_the_set found, for the setup dialog: the status line to show
// when the dialog opens (empty for none), and whether OK may install.
extern char set_trust_status[256];
extern bool set_refused;

// Reads the signature beside the table at table_path (old form,
// A:\INSTALL.TOC: its signature is A:\INSTALL.TOC.minisig) and judges the
// set, into set_trust_status and set_refused.  table is the bytes of the
// table as they were read for use (null when the set has none), so that
// the bytes checked are the bytes used; table_readable as for
// judge_set_signature.
void judge_the_set(const char *table_path, const std::string *table, bool table_readable);
