// The install record through the real program, as an ordinary user: an
// uninstallation takes back exactly what is still as it was installed, a
// link is never followed, an upgrade merges the record, and a run killed
// halfway is finished without writing again what was whole.
#include "archive/install_record.h"
#include "tests/frontend/program_child.h"
#include "tests/frontend/program_sets.h"
#include "tests/support/install_harness.h"
#include "tools/set_writer.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Begins with a slash so that it can be appended straight to a target path; the escaped bytes are
// the UTF-8 forms of the single angle quotation marks around INSTALL.
const char *const RECORD = "/\xe2\x80\xb9INSTALL\xe2\x80\xba.REC";

// Every member gets the same fixed time, so members differ only in name, content, attributes and
// packing. In the attributes 0x20 is the DOS archive bit, and 0x21 adds read-only to it.
set_member file(const std::string &name, std::string content, std::uint16_t attributes = 0x20, bool compress = false)
{
    return member_file(name, std::move(content), 700'000'000, attributes, compress);
}

set_member directory(const std::string &name) { return member_directory(name, 700'000'000); }

// The set in volumes of at most n stream bytes.
std::vector<std::string> volumes_of(const std::vector<set_member> &members, std::size_t n = 1'000'000)
{
    // The contents passed through install() are far smaller than the default n, so such a set
    // comes out as one volume; tests that need a set to run on past the first disk pass 31'000.
    volume_options options;
    options.checksums = true;
    options.set_name = "PRODUCT";
    return cut_set(members, n, options);
}

struct outcome {
    // Stays -1 until wait() has returned; wait() also gives -1 for a child that was killed.
    int exit = -1;
    std::string output, errors;
};

// The program in the terminal, unattended, as the user nobody where the
// test runs as root; drive C: is then nobody's.
outcome run(const program_layout &layout, std::vector<std::string> args)
{
    // Only the folder of drive C: itself changes owner, not what already lies in it, so a target
    // that a test makes as root beforehand has to be opened through its mode.
    if (geteuid() == 0) {
        EXPECT_EQ(chown(layout.drive_c.c_str(), 65534, 65534), 0);
    }
    args.insert(args.begin(), {"--text", "--yes"});
    program_child child(layout, args, {}, 0, true);
    // The input ends before the wait, so a prompt that --yes does not answer meets the end of the
    // input instead of holding up the test.
    child.close_input();
    outcome o;
    o.exit = child.wait();
    o.output = child.output;
    o.errors = child.errors;
    return o;
}

// Replaces the volumes held by the layout and inserts only the first, so the members must fit in
// one volume. Called again on the same layout it acts as an upgrade, because drive C: keeps what
// the earlier run put there.
outcome install(program_layout &layout, const std::vector<set_member> &members)
{
    layout.volumes = volumes_of(members);
    layout.insert_volume(0);
    return run(layout, {});
}

bool exists(const std::string &path)
{
    // lstat looks at the name itself, so a symbolic link counts as existing even if it leads
    // nowhere; stat would answer for the file behind it.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

install_record record_of(const std::string &target)
{
    install_record r;
    std::string why;
    // A record that does not parse fails the test but does not stop it, and r is returned as the
    // parser left it. A caller that indexes the entries therefore asserts their number first.
    EXPECT_TRUE(parse_record(read_host_file(target + RECORD), &r, &why)) << why;
    return r;
}

TEST(program_record, uninstall_removes_exactly_what_is_as_it_was_installed)
{
    program_layout layout;
    std::string target = layout.drive_c + "/INSTALL";
    // A file of the person's in the target before the installation.
    mkdir(target.c_str(), 0777);
    // The mode given to mkdir is reduced by the umask, and run() hands over only the drive's
    // folder, so without this the user nobody might be unable to write in the target.
    chmod(target.c_str(), 0777);
    ASSERT_TRUE(write_host_file(target + "/MINE.TXT", "mine\n"));
    std::vector<set_member> members = {directory("DOC"),
                                       file("DOC\\A.TXT", "alpha\r\n"),
                                       file("DOC\\RO.TXT", "read-only\r\n", 0x21),
                                       directory("DOC\\SUB"),
                                       file("DOC\\SUB\\C.TXT", noise(5000, 1), 0x20, true),
                                       directory("EMPTY\\"),  // a directory's name may end in its separator
                                       directory("KEEP"),
                                       file("KEEP\\K.TXT", "k\r\n"),
                                       file("TOP.TXT", "top\r\n")};
    outcome first = install(layout, members);
    ASSERT_EQ(first.exit, 0) << first.output << first.errors;
    install_record installed = record_of(target);
    EXPECT_EQ(installed.set_name, "PRODUCT");
    // One entry for each of the nine members, five files and four directories; MINE.TXT was there
    // before and gets none.
    EXPECT_EQ(installed.entries.size(), members.size());
    ASSERT_NE(find_entry(installed, "DOC\\SUB"), nullptr);
    EXPECT_TRUE(find_entry(installed, "DOC\\SUB")->made);
    // The member carried 0x21, but the record holds only the read-only bit.
    EXPECT_EQ(find_entry(installed, "DOC\\RO.TXT")->attributes, 0x01);
    EXPECT_EQ(find_entry(installed, "MINE.TXT"), nullptr);
    // The member was named with a trailing separator; the record lists it without one.
    EXPECT_NE(find_entry(installed, "EMPTY"), nullptr);

    // One file changed, keeping its size so that only its CRC-32 tells;
    // one added in a directory of the installation.
    std::string changed = noise(5000, 2);
    ASSERT_TRUE(write_host_file(target + "/DOC/SUB/C.TXT", changed));
    ASSERT_TRUE(write_host_file(target + "/KEEP/NEW.TXT", "new\n"));

    outcome removal = run(layout, {"--uninstall"});
    // Exit 3 tells that the uninstallation ran but had to keep something.
    EXPECT_EQ(removal.exit, 3) << removal.output << removal.errors;
    for (const char *gone : {"/DOC/A.TXT", "/DOC/RO.TXT", "/KEEP/K.TXT", "/TOP.TXT", "/EMPTY"})
        EXPECT_FALSE(exists(target + gone)) << gone;
    for (const char *stays : {"/DOC", "/DOC/SUB", "/KEEP", "/KEEP/NEW.TXT", "/MINE.TXT"})
        EXPECT_TRUE(exists(target + stays)) << stays;
    EXPECT_EQ(read_host_file(target + "/DOC/SUB/C.TXT"), changed);
    EXPECT_EQ(read_host_file(target + "/MINE.TXT"), "mine\n");
    EXPECT_TRUE(has(removal.output, "Kept DOC\\SUB\\C.TXT: changed since it was installed")) << removal.output;
    EXPECT_TRUE(has(removal.output, "Kept KEEP\\NEW.TXT: not of this installation")) << removal.output;
    EXPECT_TRUE(has(removal.output, "Kept MINE.TXT: not of this installation")) << removal.output;
    EXPECT_TRUE(has(removal.output, "Removed DOC\\RO.TXT")) << removal.output;
    // Of the five files installed C.TXT stays, which leaves four removed, and EMPTY is the one
    // directory with nothing left in it. The three kept are C.TXT, NEW.TXT and MINE.TXT;
    // directories that stay because of them are not counted.
    EXPECT_TRUE(has(removal.output, "Removed 4 files and 1 directory from C:\\INSTALL; 3 kept")) << removal.output;

    // The record now lists what stays of the installation, and no more.
    install_record left = record_of(target);
    std::vector<std::string> paths;
    for (const record_entry &e : left.entries)
        paths.push_back(e.path);
    // DOC and DOC\SUB stay listed because C.TXT still lies beneath them, and KEEP because of
    // NEW.TXT, which itself is not listed. The comparison also fixes the order, which is that of
    // the members.
    EXPECT_EQ(paths, (std::vector<std::string>{"DOC", "DOC\\SUB", "DOC\\SUB\\C.TXT", "KEEP"}));

    // Once the person has taken away what was theirs, the rest goes, and
    // the record with it.
    ASSERT_EQ(unlink((target + "/DOC/SUB/C.TXT").c_str()), 0);
    ASSERT_EQ(unlink((target + "/KEEP/NEW.TXT").c_str()), 0);
    ASSERT_EQ(unlink((target + "/MINE.TXT").c_str()), 0);
    outcome rest = run(layout, {"--uninstall"});
    EXPECT_EQ(rest.exit, 0) << rest.output << rest.errors;
    // The three are DOC, DOC\SUB and KEEP. C.TXT is still in the record but gone from the disk; it
    // counts neither as removed nor as kept, so the exit is 0.
    EXPECT_TRUE(has(rest.output, "Removed 0 files and 3 directories")) << rest.output;
    EXPECT_FALSE(exists(target + RECORD));
    EXPECT_FALSE(exists(target + "/DOC"));
    EXPECT_FALSE(exists(target + "/KEEP"));
}

// Covers both places where a link can mislead: as the last part of a recorded path (A.TXT) and as
// a directory on the way to it (DOC\B.TXT). Each link leads to content that matches the record, so
// comparing size and CRC-32 alone would not protect the files outside.
TEST(program_record, a_link_planted_where_a_recorded_file_was_is_not_followed)
{
    program_layout layout;
    std::string target = layout.drive_c + "/INSTALL";
    outcome first = install(layout, {file("A.TXT", "same\r\n"), directory("DOC"), file("DOC\\B.TXT", "bee\r\n")});
    ASSERT_EQ(first.exit, 0) << first.output << first.errors;
    // Outside the target, files of the very size and content recorded:
    // only following a link could make them look like the installation's.
    std::string outside = layout.root + "/outside";
    mkdir(outside.c_str(), 0777);
    // The folder's own mode lets any user delete in it, so that files surviving here show what the
    // program chose and not merely a refused permission.
    chmod(outside.c_str(), 0777);
    ASSERT_TRUE(write_host_file(outside + "/A.TXT", "same\r\n"));
    ASSERT_TRUE(write_host_file(outside + "/B.TXT", "bee\r\n"));
    ASSERT_EQ(unlink((target + "/A.TXT").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/A.TXT").c_str(), (target + "/A.TXT").c_str()), 0);
    // rmdir takes only an empty directory, so B.TXT has to go before DOC can be replaced by the
    // link.
    ASSERT_EQ(unlink((target + "/DOC/B.TXT").c_str()), 0);
    ASSERT_EQ(rmdir((target + "/DOC").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (target + "/DOC").c_str()), 0);

    outcome removal = run(layout, {"--uninstall"});
    EXPECT_EQ(removal.exit, 3) << removal.output << removal.errors;
    EXPECT_EQ(read_host_file(outside + "/A.TXT"), "same\r\n");
    EXPECT_EQ(read_host_file(outside + "/B.TXT"), "bee\r\n");
    EXPECT_TRUE(exists(target + "/A.TXT")) << "the link itself is the person's";
    EXPECT_TRUE(exists(target + "/DOC"));
    EXPECT_TRUE(has(removal.output, "Kept A.TXT: changed since it was installed")) << removal.output;
    EXPECT_TRUE(has(removal.output, "Removed 0 files and 0 directories")) << removal.output;
    EXPECT_FALSE(has(removal.output, "Removed A.TXT")) << removal.output;
    EXPECT_FALSE(has(removal.output, "Removed DOC")) << removal.output;
}

// The second set leaves out DOC and changes A.TXT, so a record that was overwritten instead of
// merged would lose DOC\B.TXT, and the uninstallation would leave it behind.
TEST(program_record, an_upgrade_merges_the_record_and_is_taken_back_whole)
{
    program_layout layout;
    std::string target = layout.drive_c + "/INSTALL";
    outcome first = install(layout, {file("A.TXT", "version one\r\n"), directory("DOC"), file("DOC\\B.TXT", "bee\r\n")});
    ASSERT_EQ(first.exit, 0) << first.output << first.errors;
    outcome second = install(layout, {file("A.TXT", "version two, longer\r\n"), file("C.TXT", "new in two\r\n")});
    ASSERT_EQ(second.exit, 0) << second.output << second.errors;
    install_record merged = record_of(target);
    // Three entries from the first run and C.TXT from the second; A.TXT is in both sets but has
    // one entry.
    ASSERT_EQ(merged.entries.size(), 4u);
    const record_entry *a = find_entry(merged, "A.TXT");
    ASSERT_NE(a, nullptr);
    // The size of the second text: 19 characters and the two of the line end. The old entry's 13
    // would make the upgraded file look changed to the uninstallation.
    EXPECT_EQ(a->size, 21);
    EXPECT_FALSE(a->replaced) << "nothing stood there before the first installation";
    EXPECT_NE(find_entry(merged, "DOC\\B.TXT"), nullptr);
    EXPECT_NE(find_entry(merged, "C.TXT"), nullptr);

    outcome removal = run(layout, {"--uninstall"});
    EXPECT_EQ(removal.exit, 0) << removal.output << removal.errors;
    for (const char *gone : {"/A.TXT", "/C.TXT", "/DOC", RECORD})
        EXPECT_FALSE(exists(target + gone)) << gone;
}

// Without the diskettes: the copy of the installer kept beside the record
// takes the installation back from where it lies, and goes with it.
TEST(program_record, the_installer_kept_beside_the_record_uninstalls_without_the_diskettes)
{
    program_layout layout;
    std::string target = layout.drive_c + "/INSTALL";
    outcome first = install(layout, {directory("DOC"), file("DOC\\A.TXT", "alpha\r\n"), file("B.TXT", "bee\r\n")});
    ASSERT_EQ(first.exit, 0) << first.output << first.errors;
    std::string kept = target + "/\xe2\x80\xb9INSTALL\xe2\x80\xba";
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0100, 0u) << "the copy can be run";
    EXPECT_EQ(read_host_file(kept), read_host_file(layout.disk + "/INSTALL"));
    // With the volume gone from the disk folder, the uninstallation cannot draw on the set.
    ASSERT_EQ(unlink((layout.disk + "/INSTALL.ARC").c_str()), 0);

    // From here the child is started from the copy in the target, so the program has to remove the
    // very file it runs from. Linux allows this: the name goes at once, the content when the
    // process ends.
    layout.program = kept;
    outcome removal = run(layout, {"--uninstall"});
    EXPECT_EQ(removal.exit, 0) << removal.output << removal.errors;
    // Counts only the set's members, A.TXT, B.TXT and DOC; the record and the installer's copy go
    // too but are not in the numbers.
    EXPECT_TRUE(has(removal.output, "Removed 2 files and 1 directory")) << removal.output;
    EXPECT_FALSE(has(removal.output, "Kept")) << removal.output;
    for (const char *gone : {"/DOC", "/B.TXT", RECORD, "/\xe2\x80\xb9INSTALL\xe2\x80\xba"})
        EXPECT_FALSE(exists(target + gone)) << gone;
}

// A run that stops once files are in place writes them down too, and its
// last line says what stays and how to take it back.
TEST(program_record, a_run_that_stops_records_what_stays_and_says_so_last)
{
    struct ending {
        const char *what;
        bool cut;  // the first volume marked as the last: the set ends inside BIG.DAT
        int exit;
    } endings[] = {{"Cancel at the disk prompt", false, 5}, {"a set cut inside a member", true, 4}};
    for (const ending &e : endings) {
        SCOPED_TRACE(e.what);
        program_layout layout;
        std::string target = layout.drive_c + "/INSTALL";
        layout.volumes = volumes_of({file("FIRST.TXT", "first\r\n"), file("SECOND.TXT", "second\r\n"),
                                     file("BIG.DAT", noise(60'000, 3))},
                                    31'000);
        if (e.cut) {
            // Volumes after the first are dropped, and byte 8 of the one that stays is set to mark
            // it as the last. The program then meets the end of the set inside BIG.DAT instead of
            // asking for disk 2.
            layout.volumes.resize(1);
            layout.volumes[0][8] = 'Y';
        }
        layout.insert_volume(0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(layout.drive_c.c_str(), 65534, 65534), 0);
        }
        // run() closes the input at once, so the child is started directly here: the cancel below
        // needs an open input.
        program_child child(layout, {"--text", "--yes"}, {}, 0, true);
        std::string line;
        // Also ends when the output does, so a missing prompt shows up as a failed check below and
        // not as a test that hangs.
        while (child.next_line(&line) && !has(line, "Commands: ok, cancel, help")) {
        }
        child.send("cancel");
        EXPECT_EQ(child.wait(), e.exit) << child.output << child.errors;
        std::string output = child.output;
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        // Trailing newlines are gone by now, so the last one found stands before the final line.
        // If there is none, npos + 1 wraps to 0 and the whole output is taken.
        std::string last = output.substr(output.rfind('\n') + 1);
        EXPECT_EQ(last, "INSTALL: 2 files of this installation stay in C:\\INSTALL; "
                        "INSTALL --uninstall --drive C: --path INSTALL removes them")
            << child.output;
        install_record r = record_of(target);
        // BIG.DAT was begun but never completed, so it must not be recorded.
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[0].path, "FIRST.TXT");
        EXPECT_EQ(r.entries[1].path, "SECOND.TXT");
    }
}

// Each setting must end with exit 4 and leave the files alone, including one outside the target
// that the damaged record names.
TEST(program_record, without_a_whole_record_nothing_is_removed)
{
    struct setting {
        const char *what;
        std::string record;  // empty: none
        const char *message;
    } settings[] = {
        {"no record", "", "holds no install record"},
        {"a damaged record", "INSTALL RECORD 1\nset -\nidentity -\nrun 0\nentries 1\nF 1 00000000 0 0000 0 ..\\X\nend\n",
         "cannot be read (line 6: a path that does not stay beneath the target)"},
        {"a later version", "INSTALL RECORD 2\n", "cannot be read (line 1: a version"},
    };
    for (const setting &s : settings) {
        SCOPED_TRACE(s.what);
        program_layout layout;
        std::string target = layout.drive_c + "/INSTALL";
        mkdir(target.c_str(), 0777);
        ASSERT_TRUE(write_host_file(target + "/A.TXT", "a"));
        // The damaged record's path ..\X, taken from C:\INSTALL, leads to this file.
        ASSERT_TRUE(write_host_file(layout.drive_c + "/X", "x"));
        if (!s.record.empty()) {
            ASSERT_TRUE(write_host_file(target + RECORD, s.record));
        }
        outcome o = run(layout, {"--uninstall"});
        EXPECT_EQ(o.exit, 4) << o.output << o.errors;
        EXPECT_TRUE(has(o.output, s.message)) << o.output;
        EXPECT_TRUE(has(o.output, "nothing is removed")) << o.output;
        EXPECT_EQ(read_host_file(target + "/A.TXT"), "a");
        EXPECT_EQ(read_host_file(layout.drive_c + "/X"), "x");
        // The record is compared byte for byte as well: one that cannot be read is left as it was,
        // neither rewritten nor deleted.
        EXPECT_EQ(read_host_file(target + RECORD), s.record);
    }
}

TEST(program_record, a_run_killed_halfway_is_finished_without_writing_again_what_was_whole)
{
    std::vector<set_member> members = {file("FIRST.TXT", "first\r\n"), file("RO.TXT", "read-only\r\n", 0x21),
                                       directory("DOC"), file("DOC\\PACKED.TXT", std::string(20'000, 'z'), 0x20, true),
                                       file("BIG.DAT", noise(60'000, 4)), file("LAST.TXT", "last\r\n")};
    program_layout layout;
    layout.volumes = volumes_of(members, 31'000);
    // The second run below is given volumes 0 and 1 only, so the set has to span two disks and
    // must not need a third.
    ASSERT_GE(layout.volumes.size(), 2u);
    std::string target = layout.drive_c + "/INSTALL";
    layout.insert_volume(0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(layout.drive_c.c_str(), 65534, 65534), 0);
    }
    // Kept outside the block because the child object ends with it, while the last check still
    // names the process.
    int killed = 0;
    {
        program_child child(layout, {"--text", "--yes"}, {}, 0, true);
        killed = child.pid();
        std::string line;
        bool asked = false;
        // At the prompt for disk 2 the worker is inside BIG.DAT.
        while (!asked && child.next_line(&line))
            asked = has(line, "disk 2 in drive A");
        ASSERT_TRUE(asked) << child.output;
        ASSERT_TRUE(child.running());
        // SIGKILL cannot be caught, so the program gets no chance to tidy up or to write a closing
        // record.
        kill(child.pid(), SIGKILL);
        EXPECT_EQ(child.wait(), -1);
    }
    const char *whole[] = {"/FIRST.TXT", "/RO.TXT", "/DOC/PACKED.TXT"};
    struct stat before[3];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(stat((target + whole[i]).c_str(), &before[i]), 0) << whole[i];
    // The part of BIG.DAT already received is not under the member's own name, so a half-written
    // file cannot pass for an installed one.
    EXPECT_FALSE(exists(target + "/BIG.DAT"));

    // Both diskettes now, the second as a folder of its own.
    std::string disk2 = layout.root + "/disk2";
    mkdir(disk2.c_str(), 0755);
    ASSERT_TRUE(write_host_file(disk2 + "/INSTALL.ARC", layout.volumes[1]));
    layout.insert_volume(0);
    outcome again = run(layout, {"--disk", layout.disk, "--disk", disk2});
    EXPECT_EQ(again.exit, 0) << again.output << again.errors;
    EXPECT_TRUE(has(again.output, "Files already in place : 3")) << again.output;
    // All six members count here, the directory DOC and the three files already in place included.
    EXPECT_TRUE(has(again.output, "Files installed : 6 (")) << again.output;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(whole[i]);
        struct stat after {};
        ASSERT_EQ(stat((target + whole[i]).c_str(), &after), 0);
        // A file replaced by a new one would normally get another inode, and one rewritten in
        // place a new change time, so both are compared. The modification time would prove little,
        // since a program can set it to any value, which it cannot do with the change time.
        EXPECT_EQ(after.st_ino, before[i].st_ino);
        EXPECT_EQ(after.st_ctim.tv_sec, before[i].st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before[i].st_ctim.tv_nsec);
    }
    for (const set_member &m : members) {
        SCOPED_TRACE(m.name);
        std::string host = target + "/" + m.name;
        for (char &c : host)
            c = c == '\\' ? '/' : c;
        if (!m.directory) {
            // Compared inside EXPECT_TRUE so that a failure does not print 60,000 bytes of noise.
            EXPECT_TRUE(read_host_file(host) == m.content);
        }
    }
    // The killed run's file of the member it was writing is swept by the
    // second run, which leaves none of its own.
    std::string left = temporary_files_in(target);
    EXPECT_EQ(left, "") << "left by " << killed;
    EXPECT_EQ(record_of(target).entries.size(), members.size());
}

}  // namespace
