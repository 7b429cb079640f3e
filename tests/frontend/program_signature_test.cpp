// Signed sets through the real program in the terminal: a set signed by
// arcset or by Debian's minisign installs with its maker's key trusted and
// shows the signer once; a set changed after signing, one signed by a key
// that is not trusted, and an unsigned one where a signature is required
// are refused before anything is written, and --yes exits 4.
#include "tests/frontend/program_child.h"
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"
#include "tests/tools/arcset_run.h"

#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Two 360K diskettes.
std::vector<tree_file> product()
{
    return {{"APP/DATA.BIN", random_corpus(500'000, 3)}, {"README.TXT", "Read me.\r\n"}};
}

struct outcome {
    int exit = -1;
    std::string output, errors;
};

// Runs the program with --text --yes on the folders DISK1 and DISK2 of set,
// or with images on DISK1.IMG and DISK2.IMG.
outcome install(const program_layout &layout, const std::string &set, std::vector<std::string> args,
                const std::map<std::string, std::string> &env = {}, bool images = false)
{
    const char *suffix = images ? ".IMG" : "";
    args.insert(args.begin(), {"--text", "--yes", "--disk", set + "/DISK1" + suffix, "--disk", set + "/DISK2" + suffix});
    program_child child(layout, args, env);
    // No input: --yes presses OK first; a refused set leaves the dialog
    // open, and the end of the input then cancels it, while an
    // installation goes on to its end.
    child.close_input();
    std::string line;
    while (child.next_line(&line)) {
    }
    outcome o;
    o.exit = child.wait();
    o.output = child.output;
    o.errors = child.errors;
    return o;
}

std::size_t count_of(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

int shell(const std::string &command, std::string *output)
{
    std::string dir = make_temp_dir();
    int rc = std::system((command + " < /dev/null > " + dir + "/out 2>&1").c_str());
    *output = read_host_file(dir + "/out");
    remove_tree(dir);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

void copy_tree(const std::string &from, const std::string &to)
{
    std::string out;
    ASSERT_EQ(shell("cp -a '" + from + "' '" + to + "'", &out), 0) << out;
}

// Flips one bit of the byte at offset of the file at path (from its end
// when offset is negative).
void flip(const std::string &path, long offset)
{
    std::string bytes = read_host_file(path);
    ASSERT_FALSE(bytes.empty()) << path;
    std::size_t at = offset < 0 ? bytes.size() - static_cast<std::size_t>(-offset) : static_cast<std::size_t>(offset);
    bytes.at(at) ^= 0x04;
    ASSERT_TRUE(write_host_file(path, bytes));
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

struct signed_fixture {
    program_layout layout;
    std::string keys, set, maker_pub, maker_key, key_id;
    std::vector<tree_file> files = product();

    signed_fixture()
    {
        keys = layout.root + "/keys";
        set = layout.root + "/set";
        mkdir(keys.c_str(), 0755);
        maker_pub = keys + "/maker.pub";
        maker_key = keys + "/maker.key";
        arcset_result made = run_arcset({"keygen", maker_pub, maker_key, "--no-passphrase"});
        EXPECT_EQ(made.status, 0) << made.err;
        key_id = made.out.substr(7, made.out.find('\n') - 7);
        make_tree(layout.root + "/source", files);
        for (const char *kind : {"", "--images"}) {
            std::vector<std::string> args = {"create", layout.root + "/source", set + (*kind ? "-images" : ""),
                                             "--volume-size", "360K", "--sign", maker_key, "--trusted-comment",
                                             "Example Corp"};
            if (*kind)
                args.push_back(kind);
            arcset_result r = run_arcset(args);
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
    std::string target() const { return layout.drive_c + "/INSTALL"; }
};

TEST(program_signature, a_signed_set_installs_with_its_makers_key_trusted)
{
    signed_fixture f;
    std::string signer = "Processing: Signed by Example Corp (key " + f.key_id + ")\n";
    std::string tmp = f.layout.root + "/tmp";
    mkdir(tmp.c_str(), 0700);
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool images;
    } rows[] = {
        {"--trust", {"--trust", f.maker_pub, "--require-signature"}, {}, false},
        {"INSTALLER_TRUSTED_KEYS among other keys", {}, {{"INSTALLER_TRUSTED_KEYS", "/nonexistent.pub;" + f.maker_pub}},
         false},
        {"floppy images", {"--trust", f.maker_pub}, {{"TMPDIR", tmp}}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        remove_tree(f.target());
        outcome o = install(f.layout, f.set + (r.images ? "-images" : ""), r.args, r.env, r.images);
        EXPECT_EQ(o.exit, 0) << o.output << o.errors;
        EXPECT_EQ(count_of(o.output, signer), 1u) << o.output;
        // Once, and before the first member.
        EXPECT_LT(o.output.find(signer), o.output.find("Processing: Installing APP")) << o.output;
        for (const tree_file &file : f.files)
            EXPECT_TRUE(read_host_file(f.target() + "/" + file.path) == file.content) << file.path;
    }
}

TEST(program_signature, a_set_signed_by_minisign_installs_with_trust)
{
    program_layout layout;
    std::string out;
    ASSERT_EQ(shell("minisign -G -W -p " + layout.root + "/m.pub -s " + layout.root + "/m.key", &out), 0) << out;
    std::vector<tree_file> files = product();
    make_tree(layout.root + "/source", files);
    std::string tmp = layout.root + "/tmp";
    mkdir(tmp.c_str(), 0700);
    for (bool images : {false, true}) {
        SCOPED_TRACE(images ? "floppy images" : "folders");
        std::string set = layout.root + (images ? "/set-images" : "/set");
        std::string sign = "minisign -S -s " + layout.root + "/m.key -t 'Example Corp' -m ";
        if (!images) {
            arcset_result r = run_arcset({"create", layout.root + "/source", set, "--volume-size", "360K"});
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(shell(sign + set + "/DISK1/INSTALL.TOC", &out), 0) << out;
        } else {
            // An image full to the last cluster has no room for a signature:
            // the set is made with room kept (signed by another key), and
            // minisign's signature, over the table copied out, replaces it.
            std::string other = layout.root + "/other";
            arcset_result k = run_arcset({"keygen", other + ".pub", other + ".key", "--no-passphrase"});
            ASSERT_EQ(k.status, 0) << k.err;
            arcset_result r = run_arcset({"create", layout.root + "/source", set, "--volume-size", "360K", "--images",
                                          "--sign", other + ".key"});
            ASSERT_EQ(r.status, 0) << r.err;
            std::string image = set + "/DISK1.IMG", table = layout.root + "/INSTALL.TOC";
            ASSERT_EQ(shell("mcopy -n -i " + image + " ::INSTALL.TOC " + table + " && " + sign + table +
                                " && mcopy -o -i " + image + " " + table + ".minisig ::INSTALL.TOC.minisig",
                            &out),
                      0)
                << out;
        }
        remove_tree(layout.drive_c + "/INSTALL");
        outcome o = install(layout, set, {"--trust", layout.root + "/m.pub", "--require-signature"},
                            {{"TMPDIR", tmp}}, images);
        EXPECT_EQ(o.exit, 0) << o.output << o.errors;
        EXPECT_EQ(count_of(o.output, "Processing: Signed by Example Corp (key "), 1u) << o.output;
        for (const tree_file &file : files)
            EXPECT_TRUE(read_host_file(layout.drive_c + "/INSTALL/" + file.path) == file.content) << file.path;
    }
}

TEST(program_signature, a_set_changed_after_signing_or_not_trusted_is_refused_before_anything_is_written)
{
    signed_fixture f;
    std::string other_pub = f.keys + "/other.pub";
    ASSERT_EQ(run_arcset({"keygen", other_pub, f.keys + "/other.key", "--no-passphrase"}).status, 0);
    const std::string signature = "/DISK1/INSTALL.TOC.minisig";
    const std::string changed = "does not hold: the set was changed after it was signed";
    struct row {
        const char *what;
        std::function<void(const std::string &set)> change;
        std::vector<std::string> args;
        std::string status;
    } rows[] = {
        {"a changed byte in the table", [](const std::string &set) { flip(set + "/DISK1/INSTALL.TOC", 200); },
         {"--trust", f.maker_pub}, changed},
        {"a changed byte in the first volume", [](const std::string &set) { flip(set + "/DISK1/INSTALL.ARC", 1000); },
         {"--trust", f.maker_pub}, "Disk 1 is not the one of this set, or it is damaged: it is not installed"},
        {"a changed byte in the signature",
         [&](const std::string &set) {
             std::string text = read_host_file(set + signature);
             std::size_t line = text.find('\n') + 1;
             text[line + 40] = text[line + 40] == 'A' ? 'B' : 'A';
             ASSERT_TRUE(write_host_file(set + signature, text));
         },
         {"--trust", f.maker_pub}, changed},
        {"a key that is not trusted", [](const std::string &) {}, {"--trust", other_pub},
         "The set is signed by an unknown key " + f.key_id},
        {"no key trusted at all", [](const std::string &) {}, {}, "The set is signed by an unknown key " + f.key_id},
        {"a trusted comment that was changed",
         [&](const std::string &set) {
             ASSERT_TRUE(write_host_file(set + signature, replaced(read_host_file(set + signature),
                                                                   "trusted comment: Example Corp",
                                                                   "trusted comment: Example Corp.")));
         },
         {"--trust", f.maker_pub}, changed},
        {"an unsigned set with --require-signature", [&](const std::string &set) { unlink((set + signature).c_str()); },
         {"--require-signature"}, "The set is not signed, and a signature is required: it is not installed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        remove_tree(f.target());
        std::string set = f.layout.root + "/changed";
        remove_tree(set);
        copy_tree(f.set, set);
        r.change(set);
        outcome o = install(f.layout, set, r.args);
        EXPECT_EQ(o.exit, 4) << o.output << o.errors;
        EXPECT_NE(o.output.find(r.status), std::string::npos) << o.output;
        EXPECT_EQ(o.output.find("Processing: Installing "), std::string::npos) << o.output;
        struct stat st;
        EXPECT_NE(stat(f.target().c_str(), &st), 0) << "the target was made";
    }
}

// Flips one bit of the byte at offset of the volume file inside the
// floppy image at path, found by the bytes around it (the product's data
// is random, so they occur once).
void flip_in_image(const std::string &image, long offset)
{
    std::string out, dir = make_temp_dir();
    ASSERT_EQ(shell("mcopy -n -i '" + image + "' ::INSTALL.ARC '" + dir + "/volume'", &out), 0)
        << out;
    std::string volume = read_host_file(dir + "/volume");
    remove_tree(dir);
    ASSERT_GT(volume.size(), static_cast<std::size_t>(offset) + 32);
    std::string bytes = read_host_file(image);
    std::size_t at = bytes.find(volume.substr(static_cast<std::size_t>(offset), 32));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(volume.substr(static_cast<std::size_t>(offset), 32), at + 1), std::string::npos);
    bytes[at] ^= 0x04;
    ASSERT_TRUE(write_host_file(image, bytes));
}

// Every disk the changer holds is checked whole before the first member:
// a signed set changed on a later disk is refused before anything is
// written, in folders and in images, wherever in the volume the change is.
TEST(program_signature, a_signed_set_changed_on_a_later_disk_is_refused_before_anything_is_written)
{
    signed_fixture f;
    std::string tmp = f.layout.root + "/tmp";
    mkdir(tmp.c_str(), 0700);
    struct row {
        const char *what;
        bool images;
        std::function<void(const std::string &set)> change;
        std::string status;
    } rows[] = {
        {"disk 2's folder, past its first piece", false,
         [](const std::string &set) { flip(set + "/DISK2/INSTALL.ARC", 100'000); },
         "Disk 2 is not the one of this set, or it is damaged: it is not installed"},
        // The changer would never take it for disk 2, but the set was
        // changed all the same.
        {"the disk number in disk 2's header", false,
         [](const std::string &set) { flip(set + "/DISK2/INSTALL.ARC", 2); },
         "Disk 6 is not the one of this set, or it is damaged: it is not installed"},
        {"disk 2's image, past its first piece", true,
         [](const std::string &set) { flip_in_image(set + "/DISK2.IMG", 100'000); },
         "Disk 2 is not the one of this set, or it is damaged: it is not installed"},
        {"disk 1's image", true, [](const std::string &set) { flip_in_image(set + "/DISK1.IMG", 1000); },
         "Disk 1 is not the one of this set, or it is damaged: it is not installed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        remove_tree(f.target());
        std::string set = f.layout.root + "/changed";
        remove_tree(set);
        copy_tree(f.set + (r.images ? "-images" : ""), set);
        r.change(set);
        outcome o = install(f.layout, set, {"--trust", f.maker_pub}, {{"TMPDIR", tmp}}, r.images);
        EXPECT_EQ(o.exit, 4) << o.output << o.errors;
        EXPECT_NE(o.output.find(r.status), std::string::npos) << o.output;
        EXPECT_EQ(o.output.find("Processing: Installing "), std::string::npos) << o.output;
        struct stat st;
        EXPECT_NE(stat(f.target().c_str(), &st), 0) << "the target was made";
    }
    // The changer's copies are gone, none left for the disks checked.
    DIR *d = opendir(tmp.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        EXPECT_TRUE(e->d_name[0] == '.') << e->d_name;
    closedir(d);
}

// A set of three images: disk 3 is read ahead through mtools, not from a
// copy (only the next disk is copied ahead), and read again when it goes
// into the drive.
TEST(program_signature, the_third_image_is_checked_before_anything_is_written_and_again_in_the_drive)
{
    signed_fixture f;
    std::vector<tree_file> files = {{"DATA.BIN", random_corpus(800'000, 5)}};
    make_tree(f.layout.root + "/three", files);
    std::string set = f.layout.root + "/set3";
    arcset_result r = run_arcset({"create", f.layout.root + "/three", set, "--volume-size", "360K", "--images",
                                  "--sign", f.maker_key});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((set + "/DISK3.IMG").c_str(), &st), 0);
    ASSERT_NE(stat((set + "/DISK4.IMG").c_str(), &st), 0);
    std::string tmp = f.layout.root + "/tmp";
    mkdir(tmp.c_str(), 0700);
    std::vector<std::string> args = {"--trust", f.maker_pub, "--disk", set + "/DISK3.IMG"};
    outcome o = install(f.layout, set, args, {{"TMPDIR", tmp}}, true);
    EXPECT_EQ(o.exit, 0) << o.output << o.errors;
    EXPECT_TRUE(read_host_file(f.target() + "/DATA.BIN") == files[0].content);

    remove_tree(f.target());
    flip_in_image(set + "/DISK3.IMG", 50'000);
    o = install(f.layout, set, args, {{"TMPDIR", tmp}}, true);
    EXPECT_EQ(o.exit, 4) << o.output << o.errors;
    EXPECT_NE(o.output.find("Disk 3 is not the one of this set, or it is damaged: it is not installed"),
              std::string::npos)
        << o.output;
    EXPECT_NE(stat(f.target().c_str(), &st), 0) << "the target was made";
}

// An unsigned set is not read ahead (each disk would be read twice): its
// later disk is refused as it enters the drive, after the members before
// it, as a set with a table always was.
TEST(program_signature, an_unsigned_set_is_checked_as_each_disk_enters_the_drive)
{
    signed_fixture f;
    std::string set = f.layout.root + "/changed";
    copy_tree(f.set, set);
    unlink((set + "/DISK1/INSTALL.TOC.minisig").c_str());
    flip(set + "/DISK2/INSTALL.ARC", 100'000);
    outcome o = install(f.layout, set, {});
    EXPECT_EQ(o.exit, 4) << o.output << o.errors;
    EXPECT_NE(o.output.find("disk 2 is not the one of this set, or it is damaged"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("Processing: Installing APP"), std::string::npos) << o.output;
    struct stat st;
    EXPECT_TRUE(stat((f.target() + "/APP").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << o.output;
}

}  // namespace
