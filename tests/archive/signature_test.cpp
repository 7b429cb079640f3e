// Keys and signatures in minisign's formats: files that Debian's minisign
// 0.11 wrote, kept here as text, parse and check; every change of them is
// refused or found; a key pair of our own signs what it checks.
#include "archive/signature.h"
#include "archive/signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// minisign -G -W: an unencrypted key pair.  Its key id, 0x06A20C67FAFB8464,
// has a leading zero, which minisign does not show.
const std::string minisign_public =
    "untrusted comment: minisign public key 6A20C67FAFB8464\n"
    "RWRkhPv6ZwyiBuj5YsVGsWTOLTZI73MPxV0O+mrVXuqxWDPJTbOBvGAD\n";
// minisign 0.11 leaves an unencrypted key's checksum at zero.
const std::string minisign_secret =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAZIT7+mcMogbT9JDt84nx2fR9Dfns0FyUqE5Kpsb4"
    "TbaRTGzGWO8Vqej5YsVGsWTOLTZI73MPxV0O+mrVXuqxWDPJTbOBvGADAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
// All the signatures below cover these 22 bytes, the final newline among them, so an edit here
// breaks each check that expects good.
const std::string message = "The set knows itself.\n";
// minisign -S -t "Example Corp" -c "made by minisign" -m msg: prehashed.
const std::string minisign_signature =
    "untrusted comment: made by minisign\n"
    "RURkhPv6ZwyiBi4UXhOwvHDf/RRBSwCWVp1OzneKpdl19haWyQejkf7HCBMlUvSyonSHpsgvulKBL9bnJ/usZntkS4sCx29EygI=\n"
    "trusted comment: Example Corp\n"
    "ilGic+ZXE0kAeMwGXYL5jUBRbyrhnyHnPMTbyaaTvyHnpbkA1EDeAGm6H7USOQWvlIB6aDcDh/C0HqTdg68LDA==\n";
// minisign -S -l: the older form, over the file itself.
const std::string minisign_legacy_signature =
    "untrusted comment: signature from minisign secret key\n"
    "RWRkhPv6ZwyiBr6s/otXu+GsazHYhDe1fMqd3w0dsAqjAwPtZJUxXOcs1GFwoKxVfsVl8PPQdkKdIIenN8NUoV8Tg39k4G5PMQ4=\n"
    "trusted comment: Example Corp legacy\n"
    "bUOjRdflbGh29yaEDA+mImd3ws72s6kZFB0KzPjcBacOWZuqc3IjS1U2G+J4hZfVG6nO9fsHew2TmXrUj4PvBQ==\n";

// The pointer aims into s and lasts no longer than s does, so a caller must keep the string alive
// for the whole call that uses it.
const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a function
// that returns one. After a failed parse the test is already marked failed, and the key goes back
// as the parser left it.
public_key parsed_key(const std::string &text)
{
    public_key key;
    std::string why;
    EXPECT_TRUE(parse_public_key(text, &key, &why)) << why;
    return key;
}

// Runs the path a user's files take: signature text and key text are parsed, then the check is
// made over signed_text. A signature that does not parse fails the test through ADD_FAILURE, so
// the other_key returned there cannot pass for a real other_key result.
signature_check check(const std::string &signature_text, const std::string &key_text, const std::string &signed_text)
{
    detached_signature sig;
    std::string why;
    if (!parse_signature(signature_text, &sig, &why)) {
        ADD_FAILURE() << "not parsed: " << why;
        return signature_check::other_key;
    }
    return check_signature(sig, parsed_key(key_text), bytes(signed_text), signed_text.size());
}

// Changes the first match only. A pattern that is not found fails the test; otherwise the text
// would come back unchanged, and a case meant to be damaged would be testing a good file.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Lines count from 0 and come back without their newline. The caller must ask for a line that
// exists: past the last newline, find gives npos, npos + 1 wraps to 0, and the search starts again
// at the top.
std::string line_of(const std::string &text, int n)
{
    std::size_t at = 0;
    for (int i = 0; i < n; i++)
        at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
}

// The size is part of the question: the decoder must yield exactly that many bytes, so "Zm9v"
// passes for 3 and fails for 2. In "Zh==" the h is 33, binary 100001; its low four bits do not fit
// in the one byte and must be zero, as they are in g, 32.
TEST(signature, strict_base64)
{
    struct row {
        const char *text;
        std::size_t size;
        bool good;
    } rows[] = {
        {"", 0, true},
        {"Zg==", 1, true},
        {"Zm8=", 2, true},
        {"Zm9v", 3, true},
        {"Zm9vYg==", 4, true},
        {"Zh==", 1, false},   // bits left over after the byte
        {"Zm9=", 2, false},
        {"Zg=", 1, false},    // padding cut
        {"Zg", 1, false},     // no padding
        {"Zm9v", 2, false},   // more bytes than asked for
        {"Zg==", 2, false},
        {"Z===", 1, false},
        {"=Zg=", 1, false},
        {"Zm=v", 2, false},   // padding inside a group
        {"Zm9vZg==Zm9v", 7, false},
        {"Zm9 ", 3, false},   // a byte outside the alphabet
        {"Zm9\n", 3, false},
        {"Zm-v", 3, false},   // the URL-safe alphabet is another format
        {"Zm9v\n", 3, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        // Eight bytes hold the largest size asked for in the table, 7.
        unsigned char out[8] = {};
        EXPECT_EQ(base64_decode_exact(r.text, out, r.size), r.good);
        // Encoding the bytes again must give the same text, so each accepted row is also the one
        // spelling that the encoder writes.
        if (r.good) {
            EXPECT_EQ(base64_encode(out, r.size), r.text);
        }
    }
    // Each byte value once, NUL and those above 127 included. As 256 is 85 groups of three and one
    // byte over, the text also ends in padding.
    std::string all;
    for (int i = 0; i < 256; i++)
        all += static_cast<char>(i);
    std::string text = base64_encode(bytes(all), all.size());
    unsigned char back[256];
    ASSERT_TRUE(base64_decode_exact(text, back, sizeof back));
    EXPECT_EQ(std::memcmp(back, all.data(), 256), 0);
}

TEST(signature, minisign_files_parse_and_check)
{
    public_key key = parsed_key(minisign_public);
    // The text form drops the leading zero of the id, as minisign does, so it has 15 digits here
    // and not 16.
    EXPECT_EQ(key_id_text(key.id), "6A20C67FAFB8464");
    detached_signature sig;
    std::string why;
    ASSERT_TRUE(parse_signature(minisign_signature, &sig, &why)) << why;
    EXPECT_TRUE(sig.prehashed);
    EXPECT_EQ(sig.untrusted_comment, "made by minisign");
    EXPECT_EQ(sig.trusted_comment, "Example Corp");
    EXPECT_EQ(key_id_text(sig.id), "6A20C67FAFB8464");
    EXPECT_EQ(check_signature(sig, key, bytes(message), message.size()), signature_check::good);

    // The same sig is parsed into again on purpose: prehashed was true from the first file and
    // must now be false, so the parser has to set the field for both forms.
    ASSERT_TRUE(parse_signature(minisign_legacy_signature, &sig, &why)) << why;
    EXPECT_FALSE(sig.prehashed);
    EXPECT_EQ(check_signature(sig, key, bytes(message), message.size()), signature_check::good);

    // Line ends of another system, and a last line without its end.
    std::string crlf;
    // Each newline becomes a carriage return and a newline. The trusted comment is covered by the
    // global signature, so a carriage return left at its end would turn the result from good to
    // forged.
    for (char c : minisign_signature)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(check(crlf, minisign_public, message), signature_check::good);
    EXPECT_EQ(check(minisign_signature.substr(0, minisign_signature.size() - 1), minisign_public, message),
              signature_check::good);
}

TEST(signature, every_change_is_found)
{
    // Both the id and the key's last byte differ from minisign's key. The key's 42 bytes fill 56
    // characters without padding, so D may become E and the text is still valid base64.
    std::string other_key = replaced(replaced(minisign_public, "RWRkhPv6", "RWRkhPv7"), "GAD\n", "GAE\n");
    // The id is not signed: a signature that claims the right key and is
    // not its own is found by the check.
    std::string signature_of_another_id = replaced(minisign_signature, "RURkhPv6", "RURkhPv7");
    // Each text here still parses, for the damage must reach check_signature and not stop at the
    // parser. An id that differs from the key's gives other_key; once the ids agree, a mismatch
    // anywhere else gives forged. The last row shows this order: signature and key claim the same
    // changed id, and it is the changed key that fails.
    struct row {
        const char *what;
        std::string signature, key, signed_text;
        signature_check expected;
    } rows[] = {
        {"a byte of the file", minisign_signature, minisign_public, "The set knows itselF.\n", signature_check::forged},
        {"a byte more", minisign_signature, minisign_public, message + " ", signature_check::forged},
        {"the trusted comment", replaced(minisign_signature, "Example Corp", "Example Corq"), minisign_public, message,
         signature_check::forged},
        {"the signature", replaced(minisign_signature, "yonSHp", "yonSHq"), minisign_public, message,
         signature_check::forged},
        {"the global signature", replaced(minisign_signature, "ilGic+", "ilGid+"), minisign_public, message,
         signature_check::forged},
        {"the form, prehashed to legacy", replaced(minisign_signature, "RURk", "RWRk"), minisign_public, message,
         signature_check::forged},
        {"the legacy file", minisign_legacy_signature, minisign_public, message + "\n", signature_check::forged},
        {"the key", minisign_signature, replaced(minisign_public, "GAD\n", "GAE\n"), message, signature_check::forged},
        {"another key's id", minisign_signature, other_key, message, signature_check::other_key},
        {"the signature's id", signature_of_another_id, other_key, message, signature_check::forged},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(check(r.signature, r.key, r.signed_text), r.expected);
    }
}

TEST(signature, malformed_files_are_refused)
{
    std::string sig_line = line_of(minisign_signature, 1);
    std::string global_line = line_of(minisign_signature, 3);
    std::string key_line = line_of(minisign_public, 1);
    // The x's alone are as many as the limit for the whole line, so the prefix in front of them,
    // 19 characters for the untrusted comment and 17 for the trusted one, takes the line over it.
    std::string long_comment(comment_line_max, 'x');
    std::string long_trusted(trusted_comment_line_max, 'x');
    // Each text has one thing wrong. The cut and the longer signature are valid base64 of 73 and
    // 76 bytes in place of 74, so it is their length that is refused. The NUL row gives its string
    // a length of 12, because a string made from the bare literal would end at the NUL and leave
    // the harmless comment "Example".
    struct row {
        const char *what;
        std::string text;
    } signatures[] = {
        {"empty", ""},
        {"no untrusted comment", minisign_signature.substr(minisign_signature.find('\n') + 1)},
        {"the comment's prefix", replaced(minisign_signature, "untrusted comment: ", "untrusted comment:")},
        {"three lines", minisign_signature.substr(0, minisign_signature.rfind("ilGic"))},
        {"a fifth line", minisign_signature + "\n"},
        {"a byte after", minisign_signature + "x"},
        {"the lines swapped", "untrusted comment: x\ntrusted comment: Example Corp\n" + sig_line + "\n" + global_line + "\n"},
        {"a cut signature", replaced(minisign_signature, "ygI=", "yg==")},
        {"a longer signature", replaced(minisign_signature, "ygI=", "ygIAAA==")},
        {"another algorithm", replaced(minisign_signature, "RURk", "RUVk")},
        {"a space in the base64", replaced(minisign_signature, "RURk", "RUR k")},
        {"a lone carriage return", replaced(minisign_signature, "Example Corp", "Example\rCorp")},
        {"a NUL in the trusted comment", replaced(minisign_signature, "Example Corp", std::string("Example\0Corp", 12))},
        {"an untrusted comment too long", replaced(minisign_signature, "made by minisign", long_comment)},
        {"a trusted comment too long", replaced(minisign_signature, "Example Corp", long_trusted)},
        {"a cut global signature", replaced(minisign_signature, "LDA==", "LD==")},
    };
    for (const row &r : signatures) {
        SCOPED_TRACE(r.what);
        detached_signature sig;
        std::string why;
        EXPECT_FALSE(parse_signature(r.text, &sig, &why));
        // A refusal must also give its reason, since a caller has nothing else to show the user.
        EXPECT_FALSE(why.empty());
    }
    // The same row type, now for public keys. "vGA=" is valid base64 for one byte less, 41 in
    // place of 42, and RURk marks a prehashed signature, which a key must not carry.
    row keys[] = {
        {"empty", ""},
        {"no comment", key_line + "\n"},
        {"no key line", "untrusted comment: x\n"},
        {"a third line", minisign_public + "\n"},
        {"a signature's algorithm", replaced(minisign_public, "RWRk", "RURk")},
        {"a cut key", replaced(minisign_public, "vGAD\n", "vGA=\n")},
        {"a long comment", replaced(minisign_public, "minisign public key", long_comment)},
        {"a file too long", "untrusted comment: " + std::string(key_file_max, 'x') + "\n" + key_line + "\n"},
    };
    for (const row &r : keys) {
        SCOPED_TRACE(r.what);
        public_key key;
        std::string why;
        EXPECT_FALSE(parse_public_key(r.text, &key, &why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(signing, minisign_secret_key_signs_what_minisign_checks)
{
    sealed_secret_key sealed;
    std::string why;
    ASSERT_TRUE(parse_secret_key(minisign_secret, &sealed, &why)) << why;
    // The file's comment line calls the key encrypted, yet it is not: the parser has to go by the
    // bytes of the key and not by the comment.
    EXPECT_FALSE(sealed.encrypted);
    secret_key secret;
    // The empty passphrase serves here because nothing has to be decrypted. The checksum of zero
    // must be let through as not given, or keys written by minisign 0.11 without a passphrase
    // could not be opened.
    ASSERT_TRUE(open_secret_key(sealed, "", &secret, &why)) << why;
    EXPECT_EQ(key_id_text(secret.id), "6A20C67FAFB8464");
    public_key pub = public_half(secret);
    EXPECT_EQ(pub.key, parsed_key(minisign_public).key);
    // Ed25519 signatures are deterministic: the same key, file and
    // comment give minisign's bytes.
    std::string text = signature_text(secret, bytes(message), message.size(), "Example Corp", "made by minisign");
    EXPECT_EQ(text, minisign_signature);
    // Only the first "minisign" is replaced, the one in the comment, so the id and the base64 line
    // must match minisign's own.
    EXPECT_EQ(public_key_text(pub), replaced(minisign_public, "minisign", "arcset"));
}

TEST(signing, damaged_secret_keys_are_refused)
{
    std::string key_line = line_of(minisign_secret, 1);
    // The 158 bytes: algorithms at 0, salt at 6, limits at 38 and 46,
    // then the id at 54, the seed at 62, the public half at 94 and the
    // checksum at 126.
    auto changed = [&](void (*change)(unsigned char *)) {
        // Holds the fields named above: 6 + 32 + 8 + 8 + 8 + 64 + 32 = 158. The decoder wants the
        // exact size, so a key line of another length fails at once.
        unsigned char raw[158];
        EXPECT_TRUE(base64_decode_exact(key_line, raw, sizeof raw));
        // Encoding the changed bytes anew keeps the base64 valid, so a refusal comes from the
        // changed field and not from the text around it.
        change(raw);
        return "untrusted comment: x\n" + base64_encode(raw, sizeof raw) + "\n";
    };
    // The checksum given, but not the key's; the seed changed, so that it
    // no longer gives the key's public half; an encrypted key that asks
    // scrypt for more than minisign's limits.
    std::string wrong_sum = changed([](unsigned char *raw) { raw[157] ^= 1; });
    // Byte 70 is the ninth of the seed, which runs from 62 to 93. The checksum stays zero and so
    // cannot show the change; comparing the seed with the public half must.
    std::string other_seed = changed([](unsigned char *raw) { raw[70] ^= 1; });
    // "Sc" at 2 marks a key sealed with scrypt. Byte 53 is the highest of the little-endian memory
    // limit at 46, so a 1 there asks for at least 2^56 bytes. This must be refused while parsing,
    // before any memory is taken for it.
    std::string greedy = changed([](unsigned char *raw) {
        raw[2] = 'S';
        raw[3] = 'c';
        raw[53] = 1;
    });
    std::string other_kdf = changed([](unsigned char *raw) { raw[2] = 'A'; });
    std::string other_sum = changed([](unsigned char *raw) { raw[5] = '3'; });
    // parses tells which of the two steps must refuse: false for parse_secret_key, true for
    // open_secret_key. reason is a part of the message expected from that step.
    struct row {
        const char *what;
        std::string text;
        bool parses;
        const char *reason;
    } rows[] = {
        {"a wrong checksum", wrong_sum, true, "the secret key is damaged"},
        {"a changed seed", other_seed, true, "the secret key is damaged"},
        {"greedy scrypt limits", greedy, false, "its passphrase asks for more"},
        {"another key derivation", other_kdf, false, "key derivation"},
        {"another checksum", other_sum, false, "checksum"},
        {"a public key", minisign_public, false, "base64"},
        {"no comment", key_line + "\n", false, "untrusted comment"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sealed_secret_key sealed;
        secret_key secret;
        std::string why;
        bool parsed = parse_secret_key(r.text, &sealed, &why);
        // ASSERT stops here on a mismatch, for opening a key after an unexpected parse would tell
        // nothing more. why is shared, so the search below reads the message of whichever step
        // refused.
        ASSERT_EQ(parsed, r.parses) << why;
        if (parsed) {
            EXPECT_FALSE(open_secret_key(sealed, "", &secret, &why));
        }
        EXPECT_NE(why.find(r.reason), std::string::npos) << why;
    }
}

// scrypt at minisign's limits: 1 GiB for some seconds, three times.
TEST(signing, encrypted_key_round_trip)
{
    secret_key secret;
    public_key pub;
    ASSERT_TRUE(make_key_pair(&secret, &pub));
    std::string passphrase = "correct horse", text, why;
    ASSERT_TRUE(secret_key_text(secret, &passphrase, &text, &why)) << why;
    sealed_secret_key sealed;
    ASSERT_TRUE(parse_secret_key(text, &sealed, &why)) << why;
    EXPECT_TRUE(sealed.encrypted);
    EXPECT_EQ(sealed.opslimit, scrypt_opslimit());
    EXPECT_EQ(sealed.memlimit, scrypt_memlimit());
    // The key and its id are sealed: neither stands in the file.
    EXPECT_EQ(std::search(sealed.sealed.begin(), sealed.sealed.end(), secret.key.begin(), secret.key.begin() + 8),
              sealed.sealed.end());
    secret_key opened;
    // Only the case of the last letter differs. The attempt costs a full scrypt run, because a
    // wrong passphrase shows only after the derivation.
    EXPECT_FALSE(open_secret_key(sealed, "correct horsE", &opened, &why));
    EXPECT_EQ(why, "wrong passphrase");
    ASSERT_TRUE(open_secret_key(sealed, passphrase, &opened, &why)) << why;
    EXPECT_EQ(opened.id, secret.id);
    EXPECT_EQ(opened.key, secret.key);

    // Signs with the reopened key and checks with the public half from before the sealing, passed
    // through its text form, so a loss in either format would show.
    std::string sig = signature_text(opened, bytes(message), message.size(), "Example Corp", "ours");
    EXPECT_EQ(check(sig, public_key_text(pub), message), signature_check::good);
    EXPECT_EQ(check(sig, public_key_text(pub), message + "x"), signature_check::forged);
}

}  // namespace
