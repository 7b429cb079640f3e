// The keys the installer trusts, and the check of a set's signature.
#include "archive/set_signature.h"

#include "archive/bounded_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>

bool add_trusted_key_file(const std::string &path, std::vector<trusted_key> *keys, std::string *why)
{
    std::string text, reason;
    trusted_key key;
    // One byte more than a key file may hold, so that a longer one is
    // refused by the parser with its own words.
    if (!read_bounded_file(path, key_file_max + 1, &text, &reason) || !parse_public_key(text, &key.key, &reason)) {
        *why = path + ": " + reason;
        return false;
    }
    key.file = path;
    keys->push_back(key);
    return true;
}

void add_trusted_key_dir(const std::string &dir, std::vector<trusted_key> *keys, std::vector<std::string> *problems)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        if (errno != ENOENT)
            problems->push_back(dir + ": " + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string why;
        if (!add_trusted_key_file(dir + "/" + name, keys, &why))
            problems->push_back(why);
    }
}

set_signature_verdict check_set_signature(const std::string *toc, const std::string *signature,
                                          const std::vector<trusted_key> &keys)
{
    set_signature_verdict verdict;
    if (!signature)
        return verdict;
    detached_signature sig;
    if (!parse_signature(*signature, &sig, &verdict.why)) {
        verdict.state = set_signature::unreadable;
        return verdict;
    }
    verdict.key_id = key_id_text(sig.id);
    if (!toc) {
        verdict.state = set_signature::no_table;
        return verdict;
    }
    verdict.state = set_signature::unknown_key;
    const auto *bytes = reinterpret_cast<const unsigned char *>(toc->data());
    // Two trusted files may hold keys of one id; the signature holds when
    // it holds with any of them.
    for (const trusted_key &k : keys) {
        signature_check c = check_signature(sig, k.key, bytes, toc->size());
        if (c == signature_check::good) {
            verdict.state = set_signature::trusted;
            verdict.trusted_comment = sig.trusted_comment;
            return verdict;
        }
        if (c == signature_check::forged)
            verdict.state = set_signature::forged;
        else if (c == signature_check::no_library && verdict.state != set_signature::forged)
            verdict.state = set_signature::no_library;
    }
    return verdict;
}
