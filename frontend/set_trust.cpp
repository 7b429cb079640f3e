// The installer's trust in a set's signature.
#include "frontend/set_trust.h"

#include "archive/extract.h"
#include "archive/sha256.h"
#include "archive/volume_check.h"
#include "platform/codepage.h"
#include "platform/files.h"

#include <cstdio>
#include <cstring>

const char *const SYSTEM_TRUSTED_KEYS_DIR = INSTALLER_TRUSTED_KEYS_DIR;
std::vector<trusted_key> trusted_keys;
bool signature_required = false;
char set_trust_status[256];
bool set_refused = false;

namespace {

// The trusted comment as the status line can show it: code page 437,
// each character it lacks and each control character (minisign's default
// comment holds tabs) as a space or '?'.
std::string shown_comment(const std::string &comment)
{
    std::string out;
    if (utf8_to_cp437(comment, &out)) {
        for (char &c : out)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = ' ';
        return out;
    }
    for (char c : comment)
        out += static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F ? (c == '\t' ? ' ' : '?') : c;
    return out;
}

}  // namespace

bool load_trusted_keys(const std::vector<std::string> &trust_files, const char *env, const char *system_dir,
                       std::string *why, std::vector<std::string> *problems)
{
    for (const std::string &file : trust_files)
        if (!add_trusted_key_file(file, &trusted_keys, why))
            return false;
    if (env) {
        std::string list = env;
        std::size_t start = 0;
        while (start <= list.size()) {
            std::size_t end = list.find(';', start);
            if (end == std::string::npos)
                end = list.size();
            std::string file = list.substr(start, end - start);
            std::string reason;
            if (!file.empty() && !add_trusted_key_file(file, &trusted_keys, &reason))
                problems->push_back("INSTALLER_TRUSTED_KEYS: " + reason);
            start = end + 1;
        }
    }
    if (system_dir)
        add_trusted_key_dir(system_dir, &trusted_keys, problems);
    return true;
}

bool judge_set_signature(const std::string *table, bool table_readable, const std::string *signature, char *status,
                         std::size_t size)
{
    set_signature_verdict v = check_set_signature(table, signature, trusted_keys);
    const char *id = v.key_id.c_str();
    switch (v.state) {
    case set_signature::not_signed:
        if (signature_required) {
            std::snprintf(status, size, "The set is not signed, and a signature is required: it is not installed");
            return false;
        }
        // A set without a table of contents (made before tables, or with
        // --no-toc) cannot carry a signature: it installs as it always
        // did, without a word.
        if (table)
            std::snprintf(status, size, "The set is not signed");
        else if (size > 0)
            status[0] = '\0';
        return true;
    case set_signature::trusted:
        // The table names every volume's hash: a table that cannot be read
        // leaves the volumes unchecked.
        if (!table_readable) {
            std::snprintf(status, size, "The set is signed by key %s, but its table of contents cannot be read", id);
            return false;
        }
        std::snprintf(status, size, "Signed by %s (key %s)", shown_comment(v.trusted_comment).c_str(), id);
        return true;
    case set_signature::unknown_key:
        std::snprintf(status, size, "The set is signed by an unknown key %s", id);
        return false;
    case set_signature::forged:
        std::snprintf(status, size, "The set's signature by key %s does not hold: the set was changed after it was signed",
                      id);
        return false;
    case set_signature::unreadable:
        std::snprintf(status, size, "The set's signature cannot be read (%s)", v.why.c_str());
        return false;
    case set_signature::no_library:
        std::snprintf(status, size,
                      "The set is signed by key %s, but the signature cannot be checked without %s: it is not installed",
                      id, SIGNATURE_LIBRARY);
        return false;
    case set_signature::no_table:
        std::snprintf(status, size, "The set is signed by key %s, but has no table of contents", id);
        return false;
    }
    return false;
}

void judge_the_set(const char *table_path, const std::string *table, bool table_readable)
{
    char path[300];
    std::snprintf(path, sizeof path, "%s.minisig", table_path);
    std::string signature;
    bool signed_set = false;
    int handle = file_open_read(path);
    if (handle >= 0) {
        signed_set = true;
        char buffer[4096];
        long n;
        // A file longer than any signature is read only so far: the
        // parser refuses it for its length.
        while (signature.size() <= signature_file_max && (n = file_read(handle, buffer, sizeof buffer)) > 0)
            signature.append(buffer, static_cast<std::size_t>(n));
        file_close(handle);
    }
    set_refused = !judge_set_signature(table, table_readable, signed_set ? &signature : nullptr, set_trust_status,
                                       sizeof set_trust_status);
    // A signed set is held to its table from the first byte: disk 1, in
    // the drive now, and every volume that the changer holds are checked
    // whole before anything is made, so that a set changed anywhere is
    // refused before its first member.  A disk that is not at hand is
    // checked as it enters the drive; every disk is checked there again,
    // piece by piece before its bytes are used, as a folder or an image
    // may change between now and then.
    if (!set_refused && signed_set && set_table()) {
        int disk = 1;
        if (!first_volume_matches_table() || !volumes_at_hand_match_table(&disk)) {
            std::snprintf(set_trust_status, sizeof set_trust_status,
                          "Disk %d is not the one of this set, or it is damaged: it is not installed", disk);
            set_refused = true;
        }
    }
}

bool first_volume_matches_table()
{
    const set_toc *toc = set_table();
    if (!toc || toc->volumes.empty())
        return false;
    char path[ARCHIVE_PATH_SIZE + 8];
    std::snprintf(path, sizeof path, "%s.arc", archive_path);
    int handle = file_open_read(path);
    if (handle < 0)
        return false;
    sha256_stream digest;
    std::uint64_t size = 0;
    static unsigned char buffer[65536];
    long n;
    while ((n = file_read(handle, buffer, sizeof buffer)) > 0) {
        digest.update(buffer, static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    file_close(handle);
    unsigned char found[SHA256_SIZE];
    digest.finish(found);
    const toc_volume &first = toc->volumes.front();
    return n == 0 && size == first.size && std::memcmp(found, first.digest.data(), SHA256_SIZE) == 0;
}
