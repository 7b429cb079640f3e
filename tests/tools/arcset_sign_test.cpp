// arcset keygen and arcset sign against Debian's minisign, the tool a
// maker may already use: what one signs the other checks, and the keys
// each makes the other reads.  Encrypted keys cost scrypt at minisign's
// limits (1 GiB, some seconds) at every use.
#include "archive/signature.h"
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"
#include "tests/tools/arcset_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// Runs a shell command with input on its standard input; returns its exit
// status, its standard output and error in *output.
int shell(const scratch &s, const std::string &command, const std::string &input, std::string *output = nullptr)
{
    // Input goes through a file, so a program that asks for a passphrase reads it from there and
    // meets the end of the file instead of waiting for a terminal.
    write_host_file(s / "shell.in", input);
    // 2>&1 comes after the output redirection, so both streams land in shell.out in the order they
    // are written.
    int rc = std::system((command + " < " + s / "shell.in" + " > " + s / "shell.out" + " 2>&1").c_str());
    if (output)
        *output = read_host_file(s / "shell.out");
    // A shell killed by a signal has no exit status and gives -1, which matches no expected 0.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

signature_check check_files(const std::string &file, const std::string &signature, const std::string &key_file)
{
    public_key key;
    detached_signature sig;
    std::string why;
    // The second parse is skipped when the first fails, so why explains the one that went wrong.
    if (!parse_public_key(read_host_file(key_file), &key, &why) || !parse_signature(read_host_file(signature), &sig, &why)) {
        ADD_FAILURE() << why;
        // The test has already failed here. other_key is returned because the callers expect good
        // or forged, so their comparison fails too.
        return signature_check::other_key;
    }
    std::string bytes = read_host_file(file);
    return check_signature(sig, key, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

int mode_of(const std::string &path)
{
    struct stat st;
    // The mask drops the file type and keeps the permission bits, so a plain file of mode 0600
    // compares equal to 0600. A missing file gives -1.
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(arcset_sign, what_arcset_signs_minisign_checks)
{
    struct row {
        const char *what;
        bool encrypted;
    } rows[] = {{"unencrypted", false}, {"encrypted", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A new directory for each row: keygen refuses to replace keys that exist, so the second
        // row could not reuse the first one's names.
        scratch s;
        std::string pub = s / "maker.pub", key = s / "maker.key", file = s / "INSTALL.TOC";
        write_host_file(file, "volume hashes\n");
        std::vector<std::string> keygen = {"keygen", pub, key};
        if (!r.encrypted)
            keygen.push_back("--no-passphrase");
        // One line is enough for keygen here, while minisign -G below is given the passphrase
        // twice.
        arcset_result made = run_arcset(keygen, r.encrypted ? "correct horse\n" : "");
        ASSERT_EQ(made.status, 0) << made.err;
        // The secret key must be readable by its owner alone; the public key is meant to be handed
        // out.
        EXPECT_EQ(mode_of(key), 0600);
        EXPECT_EQ(mode_of(pub), 0644);
        public_key parsed;
        std::string why;
        ASSERT_TRUE(parse_public_key(read_host_file(pub), &parsed, &why)) << why;
        // The id worked out from the parsed key has to appear both in what keygen printed and in
        // the comment of the public key file, so a maker can match the two.
        EXPECT_NE(made.out.find("key id " + key_id_text(parsed.id) + "\n"), std::string::npos) << made.out;
        EXPECT_NE(read_host_file(pub).find("public key " + key_id_text(parsed.id) + "\n"), std::string::npos);

        if (r.encrypted) {
            // Only the case of the last letter differs. The refusal must come before any signature
            // file is made, or a useless .minisig would be left beside the file.
            arcset_result wrong = run_arcset({"sign", file, key}, "correct horsE\n");
            EXPECT_EQ(wrong.status, 1);
            EXPECT_NE(wrong.err.find("wrong passphrase"), std::string::npos) << wrong.err;
            EXPECT_FALSE(host_exists(file + ".minisig"));
        }
        arcset_result signed_ = run_arcset({"sign", file, key, "--trusted-comment", "Example Corp"},
                                           r.encrypted ? "correct horse\n" : "");
        ASSERT_EQ(signed_.status, 0) << signed_.err;
        std::string out;
        // Without -x minisign looks for the signature in the file's name plus .minisig, so this
        // also checks where arcset put it.
        EXPECT_EQ(shell(s, "minisign -Vm " + file + " -p " + pub, "", &out), 0) << out;
        EXPECT_NE(out.find("Trusted comment: Example Corp\n"), std::string::npos) << out;
        // The signature stays as it was while the file gains one character, so minisign must now
        // refuse it.
        write_host_file(file, "volume hashes.\n");
        EXPECT_NE(shell(s, "minisign -Vm " + file + " -p " + pub, "", &out), 0) << out;

        // minisign signs with arcset's secret key, and it checks here.
        write_host_file(s / "other", "signed by minisign\n");
        // The command passes through a shell, so the comment needs quotes to stay one argument.
        std::string minisign_sign = "minisign -S -s " + key + " -m " + s / "other" + " -t 'by minisign'";
        ASSERT_EQ(shell(s, minisign_sign, r.encrypted ? "correct horse\n" : "", &out), 0) << out;
        EXPECT_EQ(check_files(s / "other", s / "other.minisig", pub), signature_check::good);
        write_host_file(s / "other", "signed by minisign?\n");
        // The key still belongs to the signature and only the bytes have changed, which is why
        // forged is expected and not other_key.
        EXPECT_EQ(check_files(s / "other", s / "other.minisig", pub), signature_check::forged);
    }
}

TEST(arcset_sign, minisign_keys_sign_here_and_check_there)
{
    struct row {
        const char *what;
        std::string generate;  // minisign -G's options and the input it reads
        // The passphrase appears twice here, for entry and confirmation, and once in the field
        // below, for signing.
        std::string input;
        std::string passphrase;
    } rows[] = {
        {"unencrypted", "-W", "", ""},
        {"encrypted", "", "pass phrase\npass phrase\n", "pass phrase\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scratch s;
        std::string pub = s / "m.pub", key = s / "m.key", out;
        ASSERT_EQ(shell(s, "minisign -G " + r.generate + " -p " + pub + " -s " + key, r.input, &out), 0) << out;
        write_host_file(s / "f", "a file\n");
        arcset_result signed_ = run_arcset({"sign", s / "f", key}, r.passphrase);
        ASSERT_EQ(signed_.status, 0) << signed_.err;
        // Here minisign made the keys and arcset the signature, the reverse of the exchange in the
        // test above.
        EXPECT_EQ(shell(s, "minisign -Vm " + s / "f" + " -p " + pub, "", &out), 0) << out;
        // The default trusted comment is minisign's.
        EXPECT_NE(out.find("\tfile:f\thashed\n"), std::string::npos) << out;
        EXPECT_EQ(check_files(s / "f", s / "f.minisig", pub), signature_check::good);
    }
    // A signature by minisign's own hand, checked here.
    scratch s;
    std::string out;
    ASSERT_EQ(shell(s, "minisign -G -W -p " + s / "m.pub" + " -s " + s / "m.key", "", &out), 0) << out;
    write_host_file(s / "f", "a file\n");
    ASSERT_EQ(shell(s, "minisign -S -s " + s / "m.key" + " -m " + s / "f", "", &out), 0) << out;
    EXPECT_EQ(check_files(s / "f", s / "f.minisig", s / "m.pub"), signature_check::good);
    // -l asks minisign for its legacy signature, made over the file itself and not over its hash.
    // It goes to the same f.minisig, so the check that follows reads this one.
    ASSERT_EQ(shell(s, "minisign -S -l -s " + s / "m.key" + " -m " + s / "f", "", &out), 0) << out;
    EXPECT_EQ(check_files(s / "f", s / "f.minisig", s / "m.pub"), signature_check::good);
}

TEST(arcset_sign, refusals_leave_the_files_as_they_were)
{
    scratch s;
    std::string pub = s / "k.pub", key = s / "k.key";
    ASSERT_EQ(run_arcset({"keygen", pub, key, "--no-passphrase"}).status, 0);
    // Kept to show after the refusals that neither key file was touched.
    std::string pub_text = read_host_file(pub), key_text = read_host_file(key);
    write_host_file(s / "f", "x");
    mkdir((s / "dir").c_str(), 0755);
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        // 2 is expected for one path given twice and for a missing key, 1 for the other refusals.
        int status;
        const char *message;
    } rows[] = {
        {"keys that exist", {"keygen", pub, key, "--no-passphrase"}, "", 1, "exists (--force replaces it)"},
        {"an empty passphrase", {"keygen", s / "n.pub", s / "n.key"}, "\n", 1, "--no-passphrase"},
        {"no passphrase at all", {"keygen", s / "n.pub", s / "n.key"}, "", 1, "no passphrase"},
        {"one path for both", {"keygen", pub, pub}, "", 2, "two paths"},
        {"a trusted comment of two lines", {"sign", s / "f", key, "--trusted-comment", "a\nb"}, "", 1, "one line"},
        {"a directory", {"sign", s / "dir", key}, "", 1, "not a file"},
        {"a public key to sign with", {"sign", s / "f", pub}, "", 1, "not a secret key"},
        {"no key", {"sign", s / "f"}, "", 2, "FILE and SECRET_KEY"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        arcset_result result = run_arcset(r.args, r.input);
        EXPECT_EQ(result.status, r.status);
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    }
    // Checked after the loop because the rows share one directory: a file written by any of the
    // refused runs would still be there.
    EXPECT_EQ(read_host_file(pub), pub_text);
    EXPECT_EQ(read_host_file(key), key_text);
    EXPECT_FALSE(host_exists(s / "n.key"));
    EXPECT_FALSE(host_exists(s / "f.minisig"));

    ASSERT_EQ(run_arcset({"keygen", pub, key, "--no-passphrase", "--force"}).status, 0);
    // A forced keygen must make a new key, not write the old one back, and the replacement must
    // again be private to its owner.
    EXPECT_NE(read_host_file(key), key_text);
    EXPECT_EQ(mode_of(key), 0600);
    // With the time fixed, the same file signs to the same bytes.
    std::vector<std::pair<std::string, std::string>> epoch = {{"SOURCE_DATE_EPOCH", "788832058"}};
    ASSERT_EQ(run_arcset({"sign", s / "f", key}, "", epoch).status, 0);
    std::string first = read_host_file(s / "f.minisig");
    EXPECT_NE(first.find("trusted comment: timestamp:788832058\tfile:f\thashed\n"), std::string::npos) << first;
    // The second run finds f.minisig in place and must still succeed: sign replaces a signature
    // without --force, unlike keygen with its keys.
    ASSERT_EQ(run_arcset({"sign", s / "f", key}, "", epoch).status, 0);
    EXPECT_EQ(read_host_file(s / "f.minisig"), first);
}

}  // namespace
