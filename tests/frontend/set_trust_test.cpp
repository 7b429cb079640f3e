// The installer's trust: where its keys come from, and the status line and
// the refusal it makes of each verdict on a set's signature.
#include "archive/signing.h"
#include "frontend/set_trust.h"
#include "tests/support/install_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Someone who signs sets, with a fresh key pair for each object. Two makers therefore differ in
// key and key id, which lets a test tell a trusted signer from a stranger.
struct maker {
    secret_key secret;
    public_key pub;
    // An EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    maker() { EXPECT_TRUE(make_key_pair(&secret, &pub)); }
    std::string sign(const std::string &table, const std::string &comment) const
    {
        return signature_text(secret, reinterpret_cast<const unsigned char *>(table.data()), table.size(), comment, "x");
    }
};

TEST(set_trust, keys_from_the_options_the_environment_and_the_system)
{
    std::string dir = make_temp_dir();
    maker a, b, c;
    write_host_file(dir + "/a.pub", public_key_text(a.pub));
    write_host_file(dir + "/b.pub", public_key_text(b.pub));
    write_host_file(dir + "/bad.pub", "untrusted comment: x\nnot base64\n");
    mkdir((dir + "/system").c_str(), 0755);
    write_host_file(dir + "/system/c.pub", public_key_text(c.pub));
    std::string why;
    std::vector<std::string> problems;

    // The key list is global, so it is emptied before each load; the count of three below holds
    // only from an empty list.
    trusted_keys.clear();
    // A bad file named by an option makes the whole load fail, with the reason in why, although
    // the other option file is good.
    EXPECT_FALSE(load_trusted_keys({dir + "/a.pub", dir + "/bad.pub"}, nullptr, nullptr, &why, &problems));
    EXPECT_NE(why.find("bad.pub: the key line is not the base64 of a public key"), std::string::npos) << why;

    trusted_keys.clear();
    // Empty entries between and after the semicolons are skipped: five separated places give one
    // key and two problems.
    std::string env = dir + "/b.pub;;" + dir + "/bad.pub;" + dir + "/missing.pub;";
    // Bad files named by the environment do not fail the load. They are reported in problems, and
    // the keys after them are still taken.
    ASSERT_TRUE(load_trusted_keys({dir + "/a.pub"}, env.c_str(), (dir + "/system").c_str(), &why, &problems));
    ASSERT_EQ(trusted_keys.size(), 3u);
    // The order is fixed: options first, then the environment, then the system directory.
    EXPECT_EQ(trusted_keys[0].key.id, a.pub.id);
    EXPECT_EQ(trusted_keys[1].key.id, b.pub.id);
    EXPECT_EQ(trusted_keys[2].key.id, c.pub.id);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("INSTALLER_TRUSTED_KEYS: " + dir + "/bad.pub: "), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("missing.pub: No such file"), std::string::npos) << problems[1];
    trusted_keys.clear();
    remove_tree(dir);
}

TEST(set_trust, each_verdict_gives_its_line)
{
    maker trusted, stranger;
    const std::string table = "table of contents";
    std::string id = key_id_text(trusted.pub.id);
    std::string good = trusted.sign(table, "Example Corp");
    // minisign's default comment holds tabs; a person's name may hold a
    // letter of code page 437, or one it lacks.
    std::string tabs = trusted.sign(table, "timestamp:1\tfile:INSTALL.TOC\thashed");
    // Each accented letter is two bytes of UTF-8 here and must come out as the single byte 0x82 of
    // code page 437.
    std::string accents = trusted.sign(table, "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale");
    // Two characters of three bytes each: the expected line has six question marks, one for each
    // byte and not for each character.
    std::string foreign = trusted.sign(table, "\xE6\x97\xA5\xE6\x9C\xAC Corp");
    std::string by_stranger = stranger.sign(table, "Example Corp");
    std::string changed = table + ".";
    std::string broken = "untrusted comment: x\n";
    // A null table means that the set has none, and readable false that it has one which cannot be
    // parsed. A null signature means an unsigned set. The verdict has two halves: whether the set
    // installs, and the status line.
    struct row {
        const char *what;
        const std::string *table;
        bool readable;
        const std::string *signature;
        bool required;
        bool installs;
        std::string status;
    } rows[] = {
        {"unsigned", &table, true, nullptr, false, true, "The set is not signed"},
        {"unsigned, without a table", nullptr, true, nullptr, false, true, ""},
        {"unsigned, without a table, a signature required", nullptr, true, nullptr, true, false,
         "The set is not signed, and a signature is required: it is not installed"},
        {"unsigned, a signature required", &table, true, nullptr, true, false,
         "The set is not signed, and a signature is required: it is not installed"},
        {"signed", &table, true, &good, true, true, "Signed by Example Corp (key " + id + ")"},
        {"minisign's comment", &table, true, &tabs, false, true,
         "Signed by timestamp:1 file:INSTALL.TOC hashed (key " + id + ")"},
        {"letters of code page 437", &table, true, &accents, false, true,
         "Signed by Soci\x82t\x82 G\x82n\x82rale (key " + id + ")"},
        {"letters it lacks", &table, true, &foreign, false, true, "Signed by ?????? Corp (key " + id + ")"},
        {"an unknown key", &table, true, &by_stranger, false, false,
         "The set is signed by an unknown key " + key_id_text(stranger.pub.id)},
        {"a changed table", &changed, true, &good, false, false,
         "The set's signature by key " + id + " does not hold: the set was changed after it was signed"},
        {"a table that is none", &table, false, &good, false, false,
         "The set is signed by key " + id + ", but its table of contents cannot be read"},
        {"no table", nullptr, true, &good, false, false, "The set is signed by key " + id + ", but has no table of contents"},
        {"a broken signature", &table, true, &broken, false, false,
         "The set's signature cannot be read (no signature line after the untrusted comment)"},
    };
    // Only one of the two makers is trusted, so the stranger's signature, though made properly
    // over the same table, must be refused.
    trusted_keys = {{trusted.pub, "trusted.pub"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        signature_required = r.required;
        // Emptied for every row, so that a line left by the row before cannot pass for this one's.
        // One row expects no text at all.
        char status[256] = "";
        EXPECT_EQ(judge_set_signature(r.table, r.readable, r.signature, status, sizeof status), r.installs);
        EXPECT_EQ(std::string(status), r.status);
    }
    // The flag is global; the rows below include an unsigned set that must still install.
    signature_required = false;

    // On a machine without libsodium a set signed by a trusted key is
    // refused, for nothing could be checked; what needs no check is judged
    // as before.
    use_signature_library("libsodium.so.0-not-on-this-machine");
    EXPECT_FALSE(signature_library_loaded());
    // The good and the changed table expect the same line here, as without the library nothing can
    // tell them apart. The unknown key is found from the key id alone.
    struct {
        const char *what;
        const std::string *table;
        const std::string *signature;
        bool installs;
        std::string status;
    } without[] = {
        {"signed", &table, &good, false,
         "The set is signed by key " + id +
             ", but the signature cannot be checked without libsodium.so.23: it is not installed"},
        {"a changed table", &changed, &good, false,
         "The set is signed by key " + id +
             ", but the signature cannot be checked without libsodium.so.23: it is not installed"},
        {"an unknown key", &table, &by_stranger, false,
         "The set is signed by an unknown key " + key_id_text(stranger.pub.id)},
        {"unsigned", &table, nullptr, true, "The set is not signed"},
    };
    for (const auto &r : without) {
        SCOPED_TRACE(std::string("without the library: ") + r.what);
        char status[256] = "";
        EXPECT_EQ(judge_set_signature(r.table, true, r.signature, status, sizeof status), r.installs);
        EXPECT_EQ(std::string(status), r.status);
    }
    // Null brings the usual library back. The good signature is then judged once more, to show
    // that the failed load left nothing behind.
    use_signature_library(nullptr);
    EXPECT_TRUE(signature_library_loaded());
    char status[256] = "";
    EXPECT_TRUE(judge_set_signature(&table, true, &good, status, sizeof status));
    trusted_keys.clear();
}

}  // namespace
