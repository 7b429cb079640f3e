// The real program in the terminal with drive A: as a changer: sets of
// disk folders and of floppy images (written by the real arcset) install
// without a prompt; a missing or foreign disk, or an image mtools cannot
// read, brings the prompt once; a path that is neither folder nor image is
// refused at start.
#include "tests/frontend/program_child.h"
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"
#include "tests/tools/arcset_run.h"
#include "tools/set_writer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Three 360K diskettes: a file of noise spans all of them.
std::vector<tree_file> product(unsigned seed)
{
    std::string guide;
    for (int i = 0; guide.size() < 200'000; i++)
        guide += "step " + std::to_string(i * seed % 977) + " of the guide\r\n";
    return {{"APP/DATA.BIN", random_corpus(800'000, seed)}, {"APP/GUIDE.TXT", guide}, {"README.TXT", "Read me.\r\n"}};
}

// Writes the set of files into out: folders DISK1, ..., or images with
// --images.
void make_set(const std::string &root, const std::vector<tree_file> &files, const std::string &set_name,
              const std::string &out, bool images = false, const std::vector<std::string> &more = {})
{
    std::string source = root + "/source-" + set_name;
    make_tree(source, files);
    std::vector<std::string> args = {"create", source, out, "--volume-size", "360K", "--set-name", set_name};
    if (images)
        args.push_back("--images");
    args.insert(args.end(), more.begin(), more.end());
    arcset_result r = run_arcset(args);
    ASSERT_EQ(r.status, 0) << r.err;
    remove_tree(source);
}

void copy_folder(const std::string &from, const std::string &to)
{
    mkdir(to.c_str(), 0755);
    if (DIR *d = opendir(from.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') {
                EXPECT_TRUE(write_host_file(to + "/" + e->d_name, read_host_file(from + "/" + e->d_name)));
            }
        }
        closedir(d);
    }
}

// Runs the program from dir instead of the layout's own diskette.
void move_program(program_layout &layout, const std::string &dir)
{
    EXPECT_TRUE(write_host_file(dir + "/INSTALL", read_host_file(layout.disk + "/INSTALL")));
    chmod((dir + "/INSTALL").c_str(), 0755);
    layout.disk = dir;
}

struct outcome {
    int exit = -1;
    int prompts = 0;
    std::vector<std::string> prompt_texts;
    std::vector<std::vector<std::string>> prompt_lines;  // every line of each prompt, from its request on
    std::string output, errors;
};

// Runs the program with --text --yes.  At a disk prompt at_prompt runs and
// OK is typed; without at_prompt the input ends, which cancels.
outcome install(const program_layout &layout, std::vector<std::string> args,
                const std::map<std::string, std::string> &env = {}, const std::function<void()> &at_prompt = {})
{
    args.insert(args.begin(), {"--text", "--yes"});
    program_child child(layout, args, env);
    outcome o;
    std::string line;
    bool prompt = false;
    while (child.next_line(&line)) {
        if (line == "Insert Disk") {
            o.prompts++;
            prompt = true;
            o.prompt_lines.emplace_back();
        } else if (prompt && starts_with(line, "  Please place")) {
            o.prompt_texts.push_back(line.substr(2));
            o.prompt_lines.back().push_back(line.substr(2));
        } else if (prompt && starts_with(line, "    ")) {
            o.prompt_lines.back().push_back(line.substr(4));
        } else if (prompt && starts_with(line, "Commands:")) {
            prompt = false;
            if (at_prompt) {
                at_prompt();
                child.send("ok");
            } else {
                child.close_input();
            }
        }
    }
    o.exit = child.wait();
    o.output = child.output;
    o.errors = child.errors;
    return o;
}

void expect_installed(const std::string &target, const std::vector<tree_file> &files)
{
    for (const tree_file &f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_TRUE(read_host_file(target + "/" + f.path) == f.content);
    }
}

bool empty_directory(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    int entries = 0;
    while (dirent *e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    return entries == 0;
}

TEST(program_changer, a_set_of_folders_or_images_installs_with_no_prompt)
{
    const std::vector<tree_file> files = product(7);
    enum class media { siblings, disk_options, images };
    struct row {
        const char *what;
        media kind;
        std::vector<std::string> folders;  // the names of disks 1, 2, 3
    } rows[] = {
        {"sibling folders DISK1, DISK2, DISK3", media::siblings, {"DISK1", "DISK2", "DISK3"}},
        {"sibling folders of a stem in mixed case", media::siblings, {"Disk 1", "disk 2", "DISK 3"}},
        {"--disk folders in the order 3, 1, 2", media::disk_options, {"one", "two", "three"}},
        {"arcset --images images in INSTALLER_DISKS in the order 2, 3, 1", media::images, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        program_layout layout;
        std::string set = layout.root + "/set";
        make_set(layout.root, files, "Changer Test", set, r.kind == media::images);
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string tmp = layout.root + "/tmp";
        mkdir(tmp.c_str(), 0700);
        env["TMPDIR"] = tmp;
        if (r.kind == media::images) {
            env["INSTALLER_DISKS"] = set + "/DISK2.IMG;" + set + "/DISK3.IMG;" + set + "/DISK1.IMG";
        } else {
            for (int i = 0; i < 3; i++)
                copy_folder(set + "/DISK" + std::to_string(i + 1), layout.root + "/" + r.folders[i]);
            if (r.kind == media::siblings) {
                move_program(layout, layout.root + "/" + r.folders[0]);
            } else {
                for (int i : {2, 0, 1})
                    args.insert(args.end(), {"--disk", layout.root + "/" + r.folders[i]});
            }
        }
        outcome o = install(layout, args, env);
        EXPECT_EQ(o.exit, 0) << o.output << o.errors;
        EXPECT_EQ(o.errors, "");
        EXPECT_EQ(o.prompts, 0) << o.output;
        expect_installed(layout.drive_c + "/INSTALL", files);
        EXPECT_NE(o.output.find("Processing: Disk 3 of Changer Test\n"), std::string::npos) << o.output;
        EXPECT_TRUE(empty_directory(tmp)) << "the copies of the volume files stay behind";
    }
}

TEST(program_changer, a_missing_foreign_or_unreadable_disk_is_asked_for_once_and_found_after_ok)
{
    const std::vector<tree_file> files = product(7);
    enum class disk2 { missing, foreign, not_an_image, fifo };
    for (disk2 kind : {disk2::missing, disk2::foreign, disk2::not_an_image, disk2::fifo}) {
        SCOPED_TRACE(kind == disk2::missing   ? "DISK2 is missing"
                     : kind == disk2::foreign ? "DISK2 holds disk 2 of another set"
                     : kind == disk2::fifo    ? "DISK2's INSTALL.ARC is a FIFO, which must not be waited on"
                                              : "disk 2 is an image that mtools cannot read");
        program_layout layout;
        std::string set = layout.root + "/set";
        make_set(layout.root, files, "Changer Test", set);
        for (const char *disk : {"DISK1", "DISK3"})
            copy_folder(set + "/" + disk, layout.root + "/" + disk);
        std::vector<std::string> args;
        std::string image = layout.root + "/disk2.img";
        std::function<void()> insert_disk2 = [&] {
            remove_tree(layout.root + "/DISK2");
            copy_folder(set + "/DISK2", layout.root + "/DISK2");
        };
        if (kind == disk2::foreign) {
            make_set(layout.root, product(8), "Other Set", layout.root + "/other");
            copy_folder(layout.root + "/other/DISK2", layout.root + "/DISK2");
        } else if (kind == disk2::fifo) {
            mkdir((layout.root + "/DISK2").c_str(), 0755);
            ASSERT_EQ(mkfifo((layout.root + "/DISK2/INSTALL.ARC").c_str(), 0644), 0);
        } else if (kind == disk2::not_an_image) {
            ASSERT_TRUE(write_host_file(image, std::string(368640, 'x')));
            args = {"--disk", layout.root + "/DISK1", "--disk", image, "--disk", layout.root + "/DISK3"};
            make_set(layout.root, files, "Changer Test", layout.root + "/images", true);
            // The person puts the right image in its place.
            insert_disk2 = [&] { ASSERT_EQ(rename((layout.root + "/images/DISK2.IMG").c_str(), image.c_str()), 0); };
        }
        move_program(layout, layout.root + "/DISK1");

        outcome o = install(layout, args, {}, insert_disk2);
        EXPECT_EQ(o.exit, 0) << o.output << o.errors;
        EXPECT_EQ(o.prompts, 1) << o.output;
        EXPECT_EQ(o.prompt_texts, std::vector<std::string>{"Please place  disk 2 in drive A"});
        expect_installed(layout.drive_c + "/INSTALL", files);
        // The prompt says why the folder DISK2, which has a disk 2, was
        // passed over, under the count of the set's disks.
        bool told = o.output.find("\n  Please place  disk 2 in drive A\n    Disk 2 of 3\n    DISK2 holds Disk 2 of Other "
                                  "Set, not of Changer Test\n") != std::string::npos;
        EXPECT_EQ(told, kind == disk2::foreign) << o.output;
    }
}

// Another set's disk 2 put in the drive at the prompt, as the old single
// drive wanted: it is refused, and the prompt names the set it is of.  A
// set without checksums has nothing else that could tell.
TEST(program_changer, another_sets_disk_at_the_prompt_is_refused_and_none_of_its_bytes_installed)
{
    const std::vector<tree_file> alpha = product(7), beta = product(8);
    for (bool then_alpha : {true, false}) {
        SCOPED_TRACE(then_alpha ? "then ALPHA's disk 2, and disk 3" : "then the end of the input");
        program_layout layout;
        make_set(layout.root, alpha, "ALPHA", layout.root + "/alpha", false, {"--no-checksums"});
        make_set(layout.root, beta, "BETA", layout.root + "/beta", false, {"--no-checksums"});
        copy_folder(layout.root + "/alpha/DISK1", layout.root + "/DISK1");
        move_program(layout, layout.root + "/DISK1");
        const std::string drive = layout.root + "/DISK1/INSTALL.ARC";

        program_child child(layout, {"--text", "--yes"});
        std::vector<std::string> notes;  // the second line of each prompt
        std::string line;
        int prompts = 0;
        bool prompt = false;
        while (child.next_line(&line)) {
            if (line == "Insert Disk") {
                prompts++;
                prompt = true;
                notes.emplace_back();
            } else if (prompt && starts_with(line, "    ")) {
                notes.back() = line.substr(4);
            } else if (prompt && starts_with(line, "Commands:")) {
                prompt = false;
                if (prompts == 1 || then_alpha) {
                    const std::string volume = prompts == 1 ? "/beta/DISK2" : "/alpha/DISK" + std::to_string(prompts);
                    ASSERT_TRUE(write_host_file(drive, read_host_file(layout.root + volume + "/INSTALL.ARC")));
                    child.send("ok");
                } else {
                    child.close_input();
                }
            }
        }
        int exit = child.wait();
        EXPECT_EQ(exit, then_alpha ? 0 : 5) << child.output << child.errors;
        EXPECT_EQ(child.errors, "");
        ASSERT_GE(notes.size(), 2u) << child.output;
        EXPECT_EQ(notes[1], "Disk 2 of BETA was inserted instead of Disk 2 of ALPHA") << child.output;
        EXPECT_EQ(prompts, then_alpha ? 3 : 2) << child.output;
        EXPECT_EQ(child.output.find("Disk 2 of BETA\n"), std::string::npos) << "BETA's disk was taken in";
        if (then_alpha)
            expect_installed(layout.drive_c + "/INSTALL", alpha);
        // Both sets have APP/DATA.BIN and APP/GUIDE.TXT, of other bytes.
        for (std::size_t i : {0, 1}) {
            SCOPED_TRACE(beta[i].path);
            ASSERT_NE(beta[i].content, alpha[i].content);
            EXPECT_FALSE(read_host_file(layout.drive_c + "/INSTALL/" + beta[i].path) == beta[i].content);
        }
        EXPECT_EQ(temporary_files_in(layout.drive_c), "");
    }
}

// The only medium that has disk 2 is of another format version: the
// changer puts it in the drive, and the installer's own check of its
// header ends the installation, wherever the disk change falls.
TEST(program_changer, a_disk_of_another_version_is_read_and_refused)
{
    std::string guide;
    for (int i = 0; guide.size() < 400'000; i++)
        guide += "entry " + std::to_string(i * 7919 % 100'003) + " of the index\r\n";
    struct row {
        const char *what;
        std::vector<tree_file> files;
        std::vector<std::string> options;
    } rows[] = {
        {"the change inside stored data", product(7), {}},
        {"the change inside compressed data", {{"INDEX.TXT", guide}}, {"--volume-size", "40000"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        program_layout layout;
        make_set(layout.root, r.files, "Versions", layout.root + "/set", false, r.options);
        for (const char *disk : {"DISK1", "DISK2"})
            copy_folder(layout.root + "/set/" + disk, layout.root + "/" + disk);
        std::string second = read_host_file(layout.root + "/DISK2/INSTALL.ARC");
        ASSERT_GT(second.size(), 80u);
        second[0] = 3;
        ASSERT_TRUE(write_host_file(layout.root + "/DISK2/INSTALL.ARC", second));
        move_program(layout, layout.root + "/DISK1");

        outcome o = install(layout, {});
        EXPECT_EQ(o.exit, 4) << o.output << o.errors;
        EXPECT_EQ(o.prompts, 0) << o.output;
        EXPECT_NE(o.output.find("\n  Processing: This disk was created with version 3\n"), std::string::npos) << o.output;
        EXPECT_EQ(o.errors, "");
        EXPECT_EQ(temporary_files_in(layout.drive_c), "");
    }
}

TEST(program_changer, a_medium_that_is_neither_folder_nor_image_is_refused_at_start)
{
    program_layout layout;
    std::string folder = layout.root + "/disk";
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string named;  // as the message must show it
    } rows[] = {
        {"a missing folder, named in UTF-8", {"--disk", "Diskette nö 2"}, {}, "Diskette nö 2"},
        {"a device", {"--disk", folder, "--disk", "/dev/null"}, {}, "/dev/null"},
        {"a missing image in INSTALLER_DISKS", {}, {{"INSTALLER_DISKS", folder + ";gone.img"}}, "gone.img"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        outcome o = install(layout, r.args, r.env);
        EXPECT_EQ(o.exit, 2);
        EXPECT_NE(o.errors.find(r.named + ": not a folder nor a readable floppy image"), std::string::npos) << o.errors;
        EXPECT_EQ(o.output.find("INSTALL Install"), std::string::npos) << o.output;
    }

    // An image the user may not read.  Root may read anything, so then the
    // program runs as nobody.
    std::string locked = layout.root + "/locked.img";
    ASSERT_TRUE(write_host_file(locked, std::string(368640, '\0')));
    chmod(locked.c_str(), geteuid() == 0 ? 0600 : 0);
    chmod(layout.root.c_str(), 0755);
    if (geteuid() == 0) {
        std::string program = layout.disk + "/INSTALL";
        std::string wrapper = layout.root + "/as-nobody";
        mkdir(wrapper.c_str(), 0755);
        ASSERT_TRUE(write_host_file(wrapper + "/INSTALL", "#!/bin/sh\nexec setpriv --reuid=nobody --regid=nogroup "
                                                          "--clear-groups " + program + " \"$@\"\n"));
        chmod((wrapper + "/INSTALL").c_str(), 0755);
        layout.disk = wrapper;
    }
    outcome o = install(layout, {"--disk", locked});
    EXPECT_EQ(o.exit, 2);
    EXPECT_NE(o.errors.find(locked + ": not a folder nor a readable floppy image (it cannot be read"), std::string::npos)
        << o.errors;
}

std::size_t count_of(const std::string &text, const std::string &part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

void change_byte(const std::string &path, std::size_t offset)
{
    std::string bytes = read_host_file(path);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
    ASSERT_TRUE(write_host_file(path, bytes));
}

TEST(program_changer, a_disk_that_differs_from_the_table_of_contents_is_refused_at_the_prompt_and_by_the_changer)
{
    const std::vector<tree_file> files = product(7);
    // Disk 2 from another set of the same name and disk numbers (another
    // source), or this set's disk 2 with one byte changed where no member
    // lies: in the padding of its header's set name, which neither the
    // reader of the plain layout nor the volume's CRC looks at.
    enum class wrong { other_source, byte_in_header_slack };
    for (wrong kind : {wrong::other_source, wrong::byte_in_header_slack}) {
        for (bool by_changer : {true, false}) {
            SCOPED_TRACE(std::string(kind == wrong::other_source ? "disk 2 of a set made from another source"
                                                                 : "disk 2 with a byte changed outside any member") +
                         (by_changer ? ", loaded beside disk 1" : ", put in the drive at the prompt"));
            program_layout layout;
            std::string set = layout.root + "/set";
            make_set(layout.root, files, "Same Name", set);
            std::string wrong_disk2 = layout.root + "/wrong2";
            if (kind == wrong::other_source) {
                make_set(layout.root, product(8), "Same Name", layout.root + "/other");
                copy_folder(layout.root + "/other/DISK2", wrong_disk2);
            } else {
                copy_folder(set + "/DISK2", wrong_disk2);
                change_byte(wrong_disk2 + "/INSTALL.ARC", 70);
            }
            for (const char *disk : {"DISK1", "DISK3"})
                copy_folder(set + "/" + disk, layout.root + "/" + disk);
            std::vector<std::string> args;
            int prompt = 0;
            std::function<void()> at_prompt;
            if (by_changer) {
                // The changer passes over the wrong disk 2; the person then
                // puts the right one beside the others.
                copy_folder(wrong_disk2, layout.root + "/DISK2");
                at_prompt = [&] {
                    prompt++;
                    remove_tree(layout.root + "/DISK2");
                    copy_folder(set + "/DISK2", layout.root + "/DISK2");
                };
            } else {
                // One drive, as on the old machines: the wrong disk 2 goes
                // in first, then the right one.
                args = {"--disk", layout.root + "/DISK1"};
                at_prompt = [&] {
                    std::string from = ++prompt == 1 ? wrong_disk2 : set + "/DISK" + std::to_string(prompt);
                    EXPECT_TRUE(write_host_file(layout.root + "/DISK1/INSTALL.ARC", read_host_file(from + "/INSTALL.ARC")));
                };
            }
            move_program(layout, layout.root + "/DISK1");
            outcome o = install(layout, args, {}, at_prompt);
            EXPECT_EQ(o.exit, 0) << o.output << o.errors;
            expect_installed(layout.drive_c + "/INSTALL", files);
            ASSERT_GE(o.prompt_lines.size(), 1u) << o.output;
            // Every prompt says how many disks the set has.
            for (const auto &lines : o.prompt_lines) {
                ASSERT_GE(lines.size(), 2u);
                EXPECT_EQ(lines[1].substr(0, 5), "Disk ");
                EXPECT_NE(lines[1].find(" of 3"), std::string::npos) << lines[1];
            }
            if (by_changer) {
                EXPECT_EQ(o.prompts, 1) << o.output;
                EXPECT_EQ(o.prompt_lines[0],
                          (std::vector<std::string>{"Please place  disk 2 in drive A", "Disk 2 of 3",
                                                    "DISK2 holds a Disk 2 that is not the one of this set, or is "
                                                    "damaged"}));
            } else {
                ASSERT_EQ(o.prompts, 3) << o.output;
                // The prompt after the wrong disk says why it asks again.
                EXPECT_EQ(o.prompt_lines[1],
                          (std::vector<std::string>{"Please place  disk 2 in drive A", "Disk 2 of 3",
                                                    "Disk 2 is not the one of this set, or it is damaged"}));
            }
        }
    }
}

TEST(program_changer, a_piece_that_differs_later_in_a_volume_ends_the_run_naming_the_disk)
{
    // The first two files lie whole on disk 1; the third begins there and
    // goes on to disk 2, whose second piece (at 65536) is changed.
    const std::vector<tree_file> files = {
        {"A.TXT", "first\r\n"}, {"B.BIN", random_corpus(200'000, 3)}, {"C.BIN", random_corpus(600'000, 4)}};
    program_layout layout;
    std::string set = layout.root + "/set";
    make_set(layout.root, files, "Pieces", set);
    for (const char *disk : {"DISK1", "DISK2", "DISK3"})
        copy_folder(set + "/" + disk, layout.root + "/" + disk);
    change_byte(layout.root + "/DISK2/INSTALL.ARC", 100'000);
    move_program(layout, layout.root + "/DISK1");
    outcome o = install(layout, {});
    EXPECT_EQ(o.exit, 4) << o.output << o.errors;
    EXPECT_EQ(o.prompts, 0) << o.output;
    EXPECT_NE(o.output.find("Read error A:\\INSTALL.arc: disk 2 is not the one of this set, or it is damaged"),
              std::string::npos)
        << o.output;
    EXPECT_EQ(read_host_file(layout.drive_c + "/INSTALL/A.TXT"), files[0].content);
    EXPECT_EQ(read_host_file(layout.drive_c + "/INSTALL/B.BIN"), files[1].content);
    EXPECT_FALSE(host_exists(layout.drive_c + "/INSTALL/C.BIN"));
}

TEST(program_changer, a_table_of_contents_that_cannot_be_read_is_said_once_and_the_set_installs_without_it)
{
    const std::vector<tree_file> files = product(7);
    program_layout layout;
    std::string set = layout.root + "/set";
    make_set(layout.root, files, "Torn Table", set);
    const std::string table = read_host_file(set + "/DISK1/INSTALL.TOC");
    ASSERT_GT(table.size(), 200u);
    const std::string program = read_host_file(layout.disk + "/INSTALL");
    struct row {
        const char *what;
        std::string bytes;
        const char *why;
    } rows[] = {
        {"cut in half", table.substr(0, table.size() / 2), "it is cut short or has bytes added"},
        {"empty", "", "it is not a table of contents"},
        {"one byte changed", table.substr(0, 150) + static_cast<char>(table[150] ^ 1) + table.substr(151),
         "it is damaged"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        remove_tree(layout.drive_c + "/INSTALL");
        for (const char *disk : {"DISK1", "DISK2", "DISK3"}) {
            remove_tree(layout.root + "/" + disk);
            copy_folder(set + "/" + disk, layout.root + "/" + disk);
        }
        ASSERT_TRUE(write_host_file(layout.root + "/DISK1/INSTALL.TOC", r.bytes));
        ASSERT_TRUE(write_host_file(layout.root + "/DISK1/INSTALL", program));
        chmod((layout.root + "/DISK1/INSTALL").c_str(), 0755);
        layout.disk = layout.root + "/DISK1";
        // Disk 2 missing at first: the prompt of a set without a table.
        remove_tree(layout.root + "/DISK2");
        outcome o = install(layout, {}, {}, [&] { copy_folder(set + "/DISK2", layout.root + "/DISK2"); });
        EXPECT_EQ(o.exit, 0) << o.output << o.errors;
        expect_installed(layout.drive_c + "/INSTALL", files);
        std::string said = std::string("The table of contents INSTALL.TOC cannot be read (") + r.why +
                           "): the set is installed without it";
        EXPECT_EQ(count_of(o.output, "Processing: " + said), 1u) << o.output;
        ASSERT_EQ(o.prompt_lines.size(), 1u);
        EXPECT_EQ(o.prompt_lines[0].size(), 2u);
        EXPECT_EQ(o.output.find(" of 3"), std::string::npos) << o.output;
    }
}

// mtools reads the images with nothing of the person's: a ~/.mtoolsrc it
// cannot parse, or settings of its own in the environment, change
// nothing, and an image's name is a name ("@@" in it is no offset).
TEST(program_changer, mtools_reads_the_images_with_nothing_of_the_persons)
{
    const std::vector<tree_file> files = product(7);
    struct row {
        const char *what;
        std::string image_name;  // of disk n, with N for n
        std::string mtoolsrc;    // the person's ~/.mtoolsrc
        std::map<std::string, std::string> env;
    } rows[] = {
        {"a ~/.mtoolsrc that mtools cannot parse", "DISKN.IMG", "this is no setting of mtools\n", {}},
        {"images named with @@", "DISK@@N.IMG", "", {}},
        {"the person's MTOOLS_ settings", "DISKN.IMG", "", {{"MTOOLS_SKIP_CHECK", "0"}, {"MTOOLS_LOWER_CASE", "1"},
                                                            {"MCWD", "/nonexistent/mcwd"}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        program_layout layout;
        std::string set = layout.root + "/set";
        make_set(layout.root, files, "Changer Test", set, true);
        std::string home = layout.root + "/home";
        mkdir(home.c_str(), 0755);
        if (!r.mtoolsrc.empty()) {
            ASSERT_TRUE(write_host_file(home + "/.mtoolsrc", r.mtoolsrc));
        }
        std::string tmp = layout.root + "/tmp";
        mkdir(tmp.c_str(), 0700);
        std::map<std::string, std::string> env = r.env;
        env["HOME"] = home;
        env["TMPDIR"] = tmp;
        std::string disks;
        for (int disk = 1; disk <= 3; disk++) {
            std::string name = r.image_name;
            name.replace(name.find('N'), 1, std::to_string(disk));
            std::string image = set + "/" + name;
            if (name != "DISK" + std::to_string(disk) + ".IMG") {
                ASSERT_EQ(rename((set + "/DISK" + std::to_string(disk) + ".IMG").c_str(), image.c_str()), 0);
            }
            disks += (disks.empty() ? "" : ";") + image;
        }
        env["INSTALLER_DISKS"] = disks;
        outcome o = install(layout, {}, env);
        EXPECT_EQ(o.exit, 0) << o.output << o.errors;
        EXPECT_EQ(o.prompts, 0) << o.output;
        expect_installed(layout.drive_c + "/INSTALL", files);
        EXPECT_TRUE(empty_directory(tmp)) << "the changer's private directory stays behind";
    }
}

// The bytes of the files below dir.
std::uint64_t bytes_below(const std::string &dir)
{
    std::uint64_t total = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st {};
            if (lstat((dir + "/" + name).c_str(), &st) != 0)
                continue;
            total += S_ISDIR(st.st_mode) ? bytes_below(dir + "/" + name)
                     : S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        }
        closedir(d);
    }
    return total;
}

// A loaded image is copied out only when its disk goes into the drive:
// an image of 40 MB whose volume file (of another set) claims 30 MB of
// it, never asked for, puts nothing in TMPDIR.
TEST(program_changer, an_image_is_copied_out_only_when_its_disk_is_needed)
{
    program_layout layout;
    std::string set = layout.root + "/set";
    make_set(layout.root, product(7), "Changer Test", set, true);
    make_set(layout.root, product(8), "Other Set", layout.root + "/other");
    std::string volume = layout.root + "/big-volume";
    ASSERT_TRUE(write_host_file(volume, read_host_file(layout.root + "/other/DISK2/INSTALL.ARC").substr(0, 80)));
    ASSERT_EQ(truncate(volume.c_str(), 30 << 20), 0);
    std::string big = layout.root + "/BIG.IMG";
    ASSERT_TRUE(write_host_file(big, ""));
    ASSERT_EQ(truncate(big.c_str(), 40 << 20), 0);
    std::string mtools = "MTOOLSRC=/dev/null mformat -i " + big + " -T 81920 -h 16 -s 32 :: >/dev/null && "
                         "MTOOLSRC=/dev/null mcopy -i " + big + " " + volume + " ::/INSTALL.ARC";
    ASSERT_EQ(std::system(mtools.c_str()), 0);
    std::string tmp = layout.root + "/tmp";
    mkdir(tmp.c_str(), 0700);

    program_child child(layout, {"--text", "--yes"},
                        {{"INSTALLER_DISKS", big + ";" + set + "/DISK1.IMG"}, {"TMPDIR", tmp}});
    std::string line;
    bool prompt = false;
    std::uint64_t at_prompt = 0;
    while (child.next_line(&line)) {
        if (line == "Insert Disk")
            prompt = true;
        if (prompt && starts_with(line, "Commands:")) {
            at_prompt = bytes_below(tmp);
            child.close_input();
        }
    }
    EXPECT_EQ(child.wait(), 5) << child.output << child.errors;
    EXPECT_TRUE(prompt) << child.output;
    // Disk 1's copy, and nothing of the image that was not asked for.
    EXPECT_GT(at_prompt, 0u);
    EXPECT_LE(at_prompt, 368'640u);
    EXPECT_TRUE(empty_directory(tmp));
}

// SIGTERM, SIGINT and SIGHUP (kill, Ctrl-C, a closed terminal) at any
// moment of an installation from floppy images over old files: each run
// ends as Cancel does, with 128 + the signal, no temporary file in the
// target, no copy of a volume file in TMPDIR, and every member's path
// holding its old file or the whole new one.  A signal that comes after
// the end finds the installation complete.
TEST(program_changer, a_polite_signal_at_any_moment_ends_the_run_with_nothing_left_behind)
{
    std::vector<tree_file> files = product(11);
    files.push_back({"APP/LOCKED.TXT", "read only\r\n", 788832058, true});
    files.push_back({"APP/MORE.BIN", random_corpus(1'500'000, 12)});
    std::string manual;
    for (int i = 0; manual.size() < 1'500'000; i++)
        manual += "chapter " + std::to_string(i * 7 % 1013) + " of the manual\r\n";
    files.push_back({"DOC/MANUAL.TXT", manual});
    for (int i = 0; i < 12; i++)
        files.push_back({"APP/SMALL" + std::to_string(i) + ".TXT", random_corpus(3000 + i * 1500, 40 + i)});
    // The target before the installation: an old file under some of the
    // members' names, one of them read-only.
    const std::map<std::string, std::pair<std::string, mode_t>> old_files = {
        {"APP/DATA.BIN", {"the old data\r\n", 0644}},
        {"APP/GUIDE.TXT", {"the old guide\r\n", 0444}},
        {"APP/SMALL3.TXT", {"the old small file\r\n", 0644}},
        {"README.TXT", {"the old read-me\r\n", 0600}},
    };
    program_layout layout;
    std::string set = layout.root + "/set";
    make_set(layout.root, files, "Signal Test", set, true);
    std::string images;
    for (int disk = 1; host_exists(set + "/DISK" + std::to_string(disk) + ".IMG"); disk++)
        images += (images.empty() ? "" : ";") + set + "/DISK" + std::to_string(disk) + ".IMG";
    std::string target = layout.drive_c + "/INSTALL";
    std::string tmp = layout.root + "/tmp";

    // One run: the signal sig (0: none) after delay from the program's
    // first line.  Returns the exit status; without a signal, the time
    // from that line to the installation's end in *took (the end of the
    // process may take longer, in a sanitizer's build much longer).
    auto run_once = [&](int sig, std::chrono::microseconds delay, std::chrono::microseconds *took) {
        remove_tree(layout.drive_c);
        mkdir(layout.drive_c.c_str(), 0755);
        mkdir(target.c_str(), 0755);
        mkdir((target + "/APP").c_str(), 0755);
        for (const auto &[path, old] : old_files) {
            EXPECT_TRUE(write_host_file(target + "/" + path, old.first));
            chmod((target + "/" + path).c_str(), old.second);
        }
        remove_tree(tmp);
        mkdir(tmp.c_str(), 0700);
        program_child child(layout, {"--text", "--yes"}, {{"INSTALLER_DISKS", images}, {"TMPDIR", tmp}});
        std::string line;
        child.next_line(&line);
        auto start = std::chrono::steady_clock::now();
        if (sig != 0) {
            std::this_thread::sleep_for(delay);
            kill(child.pid(), sig);
        }
        while (sig == 0 && child.next_line(&line)) {
            if (line.find("Installation Successful!") != std::string::npos)
                break;
        }
        *took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        int status = child.wait();
        if (status != 0 && status != 128 + sig) {
            ADD_FAILURE() << "exit " << status << "\n" << child.output << child.errors;
        } else if (status != 0) {
            EXPECT_NE(child.errors.find("INSTALL: cancelled by SIG"), std::string::npos) << child.errors;
        }
        return status;
    };

    // The moments are spread over the time that a whole run takes here,
    // from the last whole runs, as the machine's pace changes.
    std::vector<std::chrono::microseconds> whole(3);
    for (auto &took : whole)
        ASSERT_EQ(run_once(0, {}, &took), 0);
    auto span = [&] {
        std::vector<std::chrono::microseconds> last(whole.end() - 3, whole.end());
        std::sort(last.begin(), last.end());
        return last[1];
    };

    // 80 rounds where a run is quick; a slower build (a sanitizer's) does
    // as many as fit in about a minute, and at least five.
    std::mt19937 random(20261221);
    int cut = 0, runs = 0;
    auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < 80 && (round < 5 || std::chrono::steady_clock::now() < budget_end); round++) {
        if (round % 4 == 3) {
            whole.emplace_back();
            ASSERT_EQ(run_once(0, {}, &whole.back()), 0);
        }
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, span().count())(random));
            SCOPED_TRACE(std::string(strsignal(sig)) + " after " + std::to_string(delay.count()) + " us");
            std::chrono::microseconds took;
            int status = run_once(sig, delay, &took);
            runs++;
            cut += status == 128 + sig;
            EXPECT_EQ(temporary_files_in(layout.drive_c), "");
            EXPECT_TRUE(empty_directory(tmp)) << "the copies of the volume files stay behind";
            for (const tree_file &f : files) {
                SCOPED_TRACE(f.path);
                std::string path = target + "/" + f.path;
                std::string now = read_host_file(path);
                auto old = old_files.find(f.path);
                struct stat st {};
                bool there = stat(path.c_str(), &st) == 0;
                if (status == 0) {
                    EXPECT_EQ(now, f.content);
                } else if (old != old_files.end() && now == old->second.first) {
                    EXPECT_EQ(st.st_mode & 07777, old->second.second);
                } else if (there) {
                    EXPECT_TRUE(now == f.content) << "neither the old file nor the whole new one";
                }
                if (old != old_files.end()) {
                    EXPECT_TRUE(there) << "the old file is gone";
                }
            }
            if (HasFailure())
                return;
        }
    }
    // Most moments fall inside the run: the test saw what it is for.
    EXPECT_GE(cut * 3, runs) << cut << " of " << runs << " runs were ended by the signal (a whole run took "
                             << span().count() << " us)";
}

}  // namespace
