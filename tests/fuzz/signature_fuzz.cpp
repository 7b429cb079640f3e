// The parsers of public keys, secret keys and detached signatures on
// arbitrary input, the whole input taken as each of the three files, and
// its lines as base64.
//
// What is accepted must be exactly what the writers give back: a parsed
// public key written out parses to the same key, and a parsed signature's
// fields written out in the same layout parse to the same fields; every
// base64 text that decodes is the one text of its bytes.  An unencrypted
// secret key that opens signs a file that then checks with its public
// half, and not with a byte of the file changed.  An encrypted key is not
// opened: scrypt at the limits a file may name takes seconds.
#include "archive/signature.h"
#include "archive/signing.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check_base64_lines(std::string_view text)
{
    std::string_view line;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.size() > 512 || line.size() % 4)
            continue;
        for (std::size_t cut = 0; cut < 3; cut++) {
            if (line.size() / 4 * 3 < cut)
                break;
            std::size_t size = line.size() / 4 * 3 - cut;
            unsigned char out[384];
            if (base64_decode_exact(line, out, size) && base64_encode(out, size) != line)
                fuzz_fail("base64 took a text that is not the one of its bytes", std::string(line));
        }
    }
}

void check_public_key(std::string_view text)
{
    public_key key;
    std::string why;
    if (!parse_public_key(text, &key, &why)) {
        if (why.empty())
            fuzz_fail("a public key refused without a reason");
        return;
    }
    public_key again;
    if (!parse_public_key(public_key_text(key), &again, &why) || again.id != key.id || again.key != key.key)
        fuzz_fail("a public key written out does not parse back", why);
}

void check_signature_file(std::string_view text, std::string_view message)
{
    detached_signature sig;
    std::string why;
    if (!parse_signature(text, &sig, &why)) {
        if (why.empty())
            fuzz_fail("a signature refused without a reason");
        return;
    }
    unsigned char raw[74] = {'E', static_cast<unsigned char>(sig.prehashed ? 'D' : 'd')};
    std::copy(sig.id.begin(), sig.id.end(), raw + 2);
    std::copy(sig.signature.begin(), sig.signature.end(), raw + 10);
    std::string written = "untrusted comment: " + sig.untrusted_comment + "\n" + base64_encode(raw, sizeof raw) +
                          "\ntrusted comment: " + sig.trusted_comment + "\n" +
                          base64_encode(sig.global_signature.data(), sig.global_signature.size()) + "\n";
    detached_signature again;
    if (!parse_signature(written, &again, &why) || again.prehashed != sig.prehashed || again.id != sig.id ||
        again.signature != sig.signature || again.untrusted_comment != sig.untrusted_comment ||
        again.trusted_comment != sig.trusted_comment || again.global_signature != sig.global_signature)
        fuzz_fail("a signature written out does not parse back", why);
    // Checked with a key of its own id: whatever the verdict, it must be
    // one and not a crash.
    public_key key;
    key.id = sig.id;
    check_signature(sig, key, reinterpret_cast<const unsigned char *>(message.data()), message.size());
}

void check_secret_key(std::string_view text, std::string_view message)
{
    sealed_secret_key sealed;
    std::string why;
    if (!parse_secret_key(text, &sealed, &why)) {
        if (why.empty())
            fuzz_fail("a secret key refused without a reason");
        return;
    }
    if (sealed.encrypted)
        return;
    secret_key secret;
    if (!open_secret_key(sealed, "", &secret, &why))
        return;
    const auto *m = reinterpret_cast<const unsigned char *>(message.data());
    std::string signature = signature_text(secret, m, message.size(), "fuzz", "fuzz");
    detached_signature sig;
    if (!parse_signature(signature, &sig, &why))
        fuzz_fail("a signature just made does not parse", why);
    public_key pub = public_half(secret);
    if (check_signature(sig, pub, m, message.size()) != signature_check::good)
        fuzz_fail("a signature just made does not check");
    std::string changed(message);
    changed += '\0';
    if (check_signature(sig, pub, reinterpret_cast<const unsigned char *>(changed.data()), changed.size()) !=
        signature_check::forged)
        fuzz_fail("a signature checks with a byte more in the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    // The signed file: the input's last 64 bytes, or all of it.
    std::string_view message = text.substr(text.size() > 64 ? text.size() - 64 : 0);
    check_base64_lines(text);
    check_public_key(text);
    check_signature_file(text, message);
    check_secret_key(text, message);
    return 0;
}
