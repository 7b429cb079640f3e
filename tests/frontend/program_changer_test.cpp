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

#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
        } else if (prompt && starts_with(line, "  Please place")) {
            o.prompt_texts.push_back(line.substr(2));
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
    enum class disk2 { missing, foreign, not_an_image };
    for (disk2 kind : {disk2::missing, disk2::foreign, disk2::not_an_image}) {
        SCOPED_TRACE(kind == disk2::missing   ? "DISK2 is missing"
                     : kind == disk2::foreign ? "DISK2 holds disk 2 of another set"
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
        // passed over.
        bool told = o.output.find("\n  Please place  disk 2 in drive A\n    DISK2 holds Disk 2 of Other Set, not of "
                                  "Changer Test\n") != std::string::npos;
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

}  // namespace
