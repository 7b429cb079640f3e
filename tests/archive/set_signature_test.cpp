// The trust rules of a set's signature: which keys are trusted, and the
// verdict on a table and its signature.
#include "archive/bounded_file.h"
#include "archive/set_signature.h"
#include "archive/signing.h"
#include "tests/support/install_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks how a set's signature is judged, from reading small files up to the verdict. A key_pair
// makes a fresh pair when constructed, and its sign gives signature text over a table, carrying a
// comment that a trusted verdict has to hand back. The first two tests work on files in a
// temporary directory that they remove at their end. The last stays in memory and gives
// check_set_signature different mixes of table, signature and trusted keys.
struct key_pair {
    secret_key secret;
    public_key pub;
    key_pair() { EXPECT_TRUE(make_key_pair(&secret, &pub)); }
    std::string sign(const std::string &toc, const std::string &comment = "Example Corp") const
    {
        return signature_text(secret, reinterpret_cast<const unsigned char *>(toc.data()), toc.size(), comment, "x");
    }
};

// Key files, signatures and tables are read through one bounded reader:
// whole up to its bound, never a byte past it, never a FIFO waited on.
TEST(set_signature, small_files_are_read_whole_within_their_bound)
{
    std::string dir = make_temp_dir();
    std::string big(200'000, 'x');
    big[199'999] = 'y';
    write_host_file(dir + "/exact", big);
    write_host_file(dir + "/empty", "");
    // Nothing writes to this FIFO, so a reader that opened it in the ordinary blocking way would
    // hang the test instead of failing it.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    mkdir((dir + "/dir").c_str(), 0755);
    // The bound is inclusive: the 200000-byte file reads with a bound of 200000 and is refused
    // with 199999, and an empty file reads even with a bound of 0.
    struct row {
        const char *name;
        std::size_t max;
        bool read;
        const char *why;
    } rows[] = {
        {"exact", 200'000, true, ""},
        {"exact", 199'999, false, "longer than 199999 bytes"},
        {"empty", 0, true, ""},
        {"fifo", 100, false, "not a file"},
        {"dir", 100, false, "not a file"},
        {"missing", 100, false, "No such file or directory"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.max));
        // The stale text shows that a refused read empties the output, so a caller cannot take old
        // content for the file's.
        std::string out = "stale", why;
        EXPECT_EQ(read_bounded_file(dir + "/" + r.name, r.max, &out, &why), r.read);
        EXPECT_EQ(why, r.why);
        if (r.read)
            EXPECT_TRUE(out == read_host_file(dir + "/" + r.name));
        else
            EXPECT_TRUE(out.empty());
    }
    remove_tree(dir);
}

TEST(set_signature, keys_are_read_from_files_and_a_directory)
{
    std::string dir = make_temp_dir();
    key_pair a, b;
    mkdir((dir + "/keys").c_str(), 0755);
    write_host_file(dir + "/keys/b.pub", public_key_text(b.pub));
    write_host_file(dir + "/keys/a.pub", public_key_text(a.pub));
    // Neither this file nor the next holds a key, but the dot file is passed over silently while
    // notes.txt is reported. With the directory sub that makes the two problems expected below.
    write_host_file(dir + "/keys/.hidden", "not a key");
    write_host_file(dir + "/keys/notes.txt", "not a key either\n");
    mkdir((dir + "/keys/sub").c_str(), 0755);
    std::vector<trusted_key> keys;
    std::vector<std::string> problems;
    add_trusted_key_dir(dir + "/keys", &keys, &problems);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].key.id, a.pub.id);  // in name order
    EXPECT_EQ(keys[0].file, dir + "/keys/a.pub");
    EXPECT_EQ(keys[1].key.key, b.pub.key);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("notes.txt: "), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("sub: not a file"), std::string::npos) << problems[1];

    problems.clear();
    // A directory that does not exist counts as one without keys, not as a problem.
    add_trusted_key_dir(dir + "/none", &keys, &problems);
    EXPECT_TRUE(problems.empty());
    std::string why;
    EXPECT_FALSE(add_trusted_key_file(dir + "/keys/notes.txt", &keys, &why));
    EXPECT_NE(why.find("notes.txt: the first line is not an untrusted comment"), std::string::npos) << why;
    EXPECT_FALSE(add_trusted_key_file(dir + "/missing.pub", &keys, &why));
    EXPECT_NE(why.find("missing.pub: No such file"), std::string::npos) << why;
    EXPECT_EQ(keys.size(), 2u);
    remove_tree(dir);
}

TEST(set_signature, verdicts)
{
    key_pair maker, other;
    const std::string toc = "a table of contents";
    const std::string signature = maker.sign(toc);
    trusted_key trusted{maker.pub, "maker.pub"};
    trusted_key stranger{other.pub, "other.pub"};
    // A key file that claims the maker's id with another key.
    trusted_key impostor{other.pub, "impostor.pub"};
    // An id picks out a key but proves nothing. Alone, this key matches the id and fails the
    // check, which gives forged; with the real key after it the verdict is trusted, so the search
    // has to go on past a key that fails.
    impostor.key.id = maker.pub.id;
    std::string changed_comment = signature;
    // Both texts are 12 characters long, so the signature keeps its layout and differs in one
    // letter of the signed comment.
    changed_comment.replace(changed_comment.find("Example Corp"), 12, "Example Corq");
    std::string changed_toc = toc;
    changed_toc[0] ^= 1;
    const std::string not_a_signature = "untrusted comment: x\n";
    struct row {
        const char *what;
        const std::string *toc, *signature;
        std::vector<trusted_key> keys;
        set_signature state;
    } rows[] = {
        {"unsigned", &toc, nullptr, {trusted}, set_signature::not_signed},
        {"unsigned, no table", nullptr, nullptr, {}, set_signature::not_signed},
        {"trusted", &toc, &signature, {stranger, trusted}, set_signature::trusted},
        {"trusted after an impostor", &toc, &signature, {impostor, trusted}, set_signature::trusted},
        {"no keys", &toc, &signature, {}, set_signature::unknown_key},
        {"another key", &toc, &signature, {stranger}, set_signature::unknown_key},
        {"the impostor alone", &toc, &signature, {impostor}, set_signature::forged},
        {"a changed table", &changed_toc, &signature, {trusted}, set_signature::forged},
        {"a changed trusted comment", &toc, &changed_comment, {trusted}, set_signature::forged},
        {"a signature that is none", &toc, &not_a_signature, {trusted}, set_signature::unreadable},
        {"a signature without its table", nullptr, &signature, {trusted}, set_signature::no_table},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        set_signature_verdict v = check_set_signature(r.toc, r.signature, r.keys);
        EXPECT_EQ(v.state, r.state);
        // The id is the signature's own, so it is reported even when no key matches or the table
        // is absent.
        if (r.signature && r.state != set_signature::unreadable) {
            EXPECT_EQ(v.key_id, key_id_text(maker.pub.id));
        }
        // A comment is handed out with a trusted verdict alone; the altered one must come back
        // empty.
        EXPECT_EQ(v.trusted_comment, r.state == set_signature::trusted ? "Example Corp" : "");
        EXPECT_EQ(v.why.empty(), r.state != set_signature::unreadable);
    }
}

}  // namespace
