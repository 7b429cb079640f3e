// The real program and the files it writes, however it ends: killed at
// any moment, a directory of the target swapped for a link while it works,
// a temporary file that cannot be removed, and the order of its calls
// under strace (no file takes its name before a flush covers its data, and
// nothing is done to it afterwards).
#include "tests/frontend/program_child.h"
#include "tests/frontend/program_sets.h"
#include "tests/support/install_harness.h"
#include "tools/set_writer.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace {

// Each file's time tells it from the others.
set_member file(const std::string &name, std::string content, std::uint16_t attributes = 0x20, bool compress = false)
{
    return member_file(name, std::move(content), 800'000'000 + static_cast<std::int32_t>(name.size()) * 1000,
                       attributes, compress);
}

set_member directory(const std::string &name) { return member_directory(name, 800'000'000); }

std::string text(std::size_t n, unsigned seed) { return text_lines(n, seed, "text"); }

std::vector<std::string> volumes_of(const std::vector<set_member> &members, std::size_t n = 0)
{
    return cut_set(members, n);
}

std::string host_of(const std::string &target, const std::string &name)
{
    std::string host = target + "/" + name;
    for (char &c : host)
        if (c == '\\')
            c = '/';
    return host;
}

// What a file is, as far as a member can tell: content, mode, time and
// the attribute byte of the extended attribute (-1 when there is none).
struct file_state {
    std::string content;
    mode_t mode = 0;
    time_t mtime = 0;
    int xattr = -1;
    bool operator==(const file_state &) const = default;
};

std::ostream &operator<<(std::ostream &out, const file_state &s)
{
    return out << "{" << s.content.size() << " bytes, mode " << std::oct << s.mode << std::dec << ", time " << s.mtime
               << ", attributes " << s.xattr << "}";
}

bool state_of(const std::string &path, file_state *s)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    s->content = read_host_file(path);
    s->mode = st.st_mode & 07777;
    s->mtime = st.st_mtime;
    unsigned char byte;
    s->xattr = getxattr(path.c_str(), "user.file_attributes", &byte, 1) == 1 ? byte : -1;
    return true;
}

// The old files in the target, each unlike its member in every respect
// the member sets.
struct old_file {
    std::string name;
    std::string content;
    mode_t mode;
    int xattr;
};

void lay_out_old_files(const std::string &target, const std::vector<old_file> &old)
{
    remove_tree(target);
    mkdir(target.c_str(), 0755);
    mkdir((target + "/SUB").c_str(), 0755);
    for (const old_file &o : old) {
        std::string path = host_of(target, o.name);
        ASSERT_TRUE(write_host_file(path, o.content));
        if (o.xattr >= 0) {
            unsigned char byte = static_cast<unsigned char>(o.xattr);
            setxattr(path.c_str(), "user.file_attributes", &byte, 1, 0);
        }
        chmod(path.c_str(), o.mode);
        struct timespec times[2] = {{600'000'000, 0}, {600'000'000, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

// What a member's file must be once installed; the extended attribute
// only where the file system keeps one.
// A file that replaces another keeps its permissions but for what the
// read-only bit says, as one truncated in place would.
file_state new_state(const set_member &m, const old_file *replaced, bool xattrs)
{
    mode_t mask = umask(0);
    umask(mask);
    mode_t base = replaced != nullptr ? replaced->mode : 0666 & ~mask;
    file_state s;
    s.content = m.content;
    s.mode = m.attributes & 0x01 ? base & ~0222 : base | 0200;
    s.mtime = m.write_time & ~1;
    int bits = m.attributes & 0x06;
    s.xattr = xattrs && bits != 0 ? bits : -1;
    return s;
}

file_state old_state(const old_file &o, bool xattrs)
{
    return file_state{o.content, o.mode, 600'000'000, xattrs ? o.xattr : -1};
}

bool file_system_keeps_xattrs(const std::string &dir)
{
    std::string probe = dir + "/probe";
    write_host_file(probe, "");
    unsigned char byte = 2;
    bool kept = setxattr(probe.c_str(), "user.file_attributes", &byte, 1, 0) == 0;
    unlink(probe.c_str());
    return kept;
}

// The kill test's set: stored and compressed, read-only, hidden and
// system, in a directory and not, replacing old files and new; and enough
// small files that the renames of a batch take a while of their own.
struct mixed_set {
    std::vector<set_member> members;
    std::vector<old_file> old;
    mixed_set()
    {
        members = {file("STORED.BIN", noise(1'500'000, 1)),
                   file("PACKED.TXT", text(900'000, 2), 0x20, true),
                   file("RO.TXT", text(30'000, 3), 0x21),
                   file("HIDDEN.SYS", noise(20'000, 4), 0x26),
                   directory("SUB"),
                   file("SUB\\NEW.TXT", text(5000, 5), 0x20, true),
                   file("SUB\\WAS_RO.TXT", text(7000, 6), 0x22)};
        old = {{"STORED.BIN", "old stored", 0640, -1},
               {"PACKED.TXT", "old packed", 0600, 0x04},
               {"RO.TXT", "old writable", 0644, 0x02},
               {"HIDDEN.SYS", "old plain", 0444, -1},
               {"SUB\\WAS_RO.TXT", "old read-only", 0444, 0x06}};
        for (int i = 0; i < 60; i++) {
            std::string name = "SUB\\F" + std::to_string(i) + ".TXT";
            members.push_back(file(name, text(200 + i * 37, 100 + i), i % 3 == 0 ? 0x21 : 0x20, i % 2 == 0));
            if (i % 2 == 1)
                old.push_back({name, "old " + name, 0644, -1});
        }
    }
};

const std::regex temporary_name("^.*/\xe2\x82\xacINSTALL-[0-9]+-[0-9]+-[0-9a-f]{16}\\.TMP$");

// After any end: every member's path holds its old file or its whole new
// one, each with all its metadata; a new member's path holds nothing or
// the whole new file.  Returns how many hold the new file.
int expect_old_or_new(const std::string &target, const mixed_set &set, bool xattrs)
{
    int fresh = 0;
    for (const set_member &m : set.members) {
        if (m.directory)
            continue;
        SCOPED_TRACE(m.name);
        file_state now;
        bool there = state_of(host_of(target, m.name), &now);
        const old_file *o = nullptr;
        for (const old_file &candidate : set.old)
            if (candidate.name == m.name)
                o = &candidate;
        file_state wanted = new_state(m, o, xattrs);
        if (there && now == wanted) {
            fresh++;
        } else if (o != nullptr) {
            EXPECT_TRUE(there && now == old_state(*o, xattrs)) << "holds " << now << "; the old file was "
                                                             << old_state(*o, xattrs) << ", the new " << wanted;
        } else {
            EXPECT_FALSE(there) << "holds " << now << " instead of " << wanted;
        }
    }
    return fresh;
}

TEST(program_files, killed_at_any_moment_each_path_holds_its_old_file_or_its_whole_new_one)
{
    mixed_set set;
    program_layout layout;
    layout.volumes = volumes_of(set.members);
    layout.insert_volume(0);
    const std::string target = layout.drive_c + "/INSTALL";
    mkdir(target.c_str(), 0755);
    const bool xattrs = file_system_keeps_xattrs(target);

    auto run_whole = [&] {
        program_child child(layout, {"--yes"});
        int status = child.wait();
        EXPECT_EQ(status, 0) << child.output << child.errors;
    };
    // The length of a whole run, from the start of the process to its end.
    std::vector<double> lengths;
    for (int i = 0; i < 3; i++) {
        lay_out_old_files(target, set.old);
        auto start = std::chrono::steady_clock::now();
        run_whole();
        lengths.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(expect_old_or_new(target, set, xattrs), static_cast<int>(set.members.size()) - 1);
    }
    std::sort(lengths.begin(), lengths.end());
    const double length = lengths[1];

    std::mt19937 random(18);
    std::uniform_real_distribution<double> moment(0.0, 1.1);
    int with_temporaries = 0, partly_new = 0;
    // At least 150 runs, and more while fewer than a tenth of them caught
    // the run at work: a machine busy with other tests stretches a run
    // beyond the length measured above.
    constexpr int runs = 150, most_runs = 450;
    int run = 0;
    for (; run < runs || (with_temporaries <= runs / 10 && run < most_runs); run++) {
        double at = moment(random) * length;
        SCOPED_TRACE("killed after " + std::to_string(at * 1000) + " ms of a run of " +
                     std::to_string(length * 1000) + " ms (run " + std::to_string(run) + ")");
        lay_out_old_files(target, set.old);
        {
            program_child child(layout, {"--yes"});
            std::this_thread::sleep_for(std::chrono::duration<double>(at));
            kill(child.pid(), SIGKILL);
            child.wait();
        }
        int fresh = expect_old_or_new(target, set, xattrs);
        if (fresh > 0 && fresh < static_cast<int>(set.members.size()) - 1)
            partly_new++;
        std::istringstream left(temporary_files_in(target));
        std::string line;
        bool any = false;
        while (std::getline(left, line)) {
            EXPECT_TRUE(std::regex_match(line, temporary_name)) << line;
            any = true;
        }
        with_temporaries += any;

        // The next run takes no stale file for a member and leaves none.
        run_whole();
        EXPECT_EQ(expect_old_or_new(target, set, xattrs), static_cast<int>(set.members.size()) - 1);
        EXPECT_EQ(temporary_files_in(target), "");
        if (HasFailure())
            return;
    }
    // The moments did fall inside the work, not only before or after it.
    EXPECT_GT(with_temporaries, runs / 10) << "in " << run << " runs";
    RecordProperty("runs_with_temporary_files", with_temporaries);
    RecordProperty("runs_partly_new", partly_new);
}

// A directory of the target moved out while the installer waits at a
// disk prompt, and a link to it put in its place: nothing more lands in
// it, and the members of that directory are not installed.
TEST(program_files, a_directory_swapped_for_a_link_takes_nothing_outside_the_target)
{
    std::vector<set_member> members = {directory("SUB"), file("SUB\\A.TXT", "a\r\n"),
                                       file("SUB\\BIG.BIN", noise(60'000, 7)), file("SUB\\C.TXT", "c\r\n"),
                                       file("SUB\\DEEP\\D.TXT", "d\r\n"), file("TOP.TXT", "top\r\n")};
    program_layout layout;
    layout.volumes = volumes_of(members, 31'000);
    ASSERT_EQ(layout.volumes.size(), 2u);
    layout.insert_volume(0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(layout.drive_c.c_str(), 65534, 65534), 0);
    }
    const std::string target = layout.drive_c + "/INSTALL";
    const std::string moved = layout.drive_c + "/MOVED";
    program_child child(layout, {"--yes"}, {}, 0, true);
    std::string line;
    while (child.next_line(&line) && line.find("Please place  disk 2") == std::string::npos) {
    }
    ASSERT_TRUE(child.running()) << child.output << child.errors;
    // At the prompt the worker is inside BIG.BIN; A.TXT is in place.
    ASSERT_EQ(rename((target + "/SUB").c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(moved.c_str(), (target + "/SUB").c_str()), 0);
    layout.insert_volume(1);
    child.send("ok");
    EXPECT_EQ(child.wait(), 3) << child.output << child.errors;
    for (const char *name : {"SUB\\BIG.BIN", "SUB\\C.TXT", "SUB\\DEEP\\D.TXT"})
        EXPECT_NE(child.output.find(std::string("* * * Can't create ") + name), std::string::npos) << name << child.output;
    EXPECT_EQ(read_host_file(target + "/TOP.TXT"), "top\r\n");
    // The moved directory holds what it held when it was moved, no more.
    EXPECT_EQ(read_host_file(moved + "/A.TXT"), "a\r\n");
    for (const char *name : {"BIG.BIN", "C.TXT", "DEEP"}) {
        struct stat st;
        EXPECT_NE(lstat((moved + "/" + name).c_str(), &st), 0) << name;
    }
    EXPECT_EQ(temporary_files_in(moved), "");
    EXPECT_EQ(temporary_files_in(target), "");
}

// A temporary file that cannot be removed at the end is named, so that the
// person can remove it.
TEST(program_files, a_temporary_file_that_cannot_be_removed_is_named)
{
    std::vector<set_member> members = {directory("SUB"), file("SUB\\BIG.BIN", noise(60'000, 8))};
    program_layout layout;
    layout.volumes = volumes_of(members, 31'000);
    layout.insert_volume(0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(layout.drive_c.c_str(), 65534, 65534), 0);
    }
    const std::string sub = layout.drive_c + "/INSTALL/SUB";
    program_child child(layout, {"--yes"}, {}, 0, true);
    std::string line;
    while (child.next_line(&line) && line.find("Please place  disk 2") == std::string::npos) {
    }
    ASSERT_TRUE(child.running()) << child.output << child.errors;
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    child.send("cancel");
    EXPECT_EQ(child.wait(), 5) << child.output << child.errors;
    chmod(sub.c_str(), 0755);
    std::string left = temporary_files_in(sub);
    ASSERT_NE(left, "") << "the directory could be written: " << child.errors;
    left.pop_back();
    EXPECT_NE(child.errors.find("INSTALL: cannot remove the temporary file " + left + ": Permission denied\n"),
              std::string::npos)
        << child.errors;
}

// Under strace: every rename of a temporary file comes after a flush that
// follows the last write to it, its mode and attributes are set through
// its descriptor before, and nothing touches it by path afterwards.  Two
// diskettes, so that a batch goes in place before the prompt, another at
// the end.
TEST(program_files, no_file_takes_its_name_before_a_flush_covers_its_data)
{
    std::vector<set_member> members = {file("RO.TXT", "read-only\r\n", 0x21), file("HIDDEN.SYS", noise(100'000, 9), 0x22),
                                       directory("SUB")};
    for (int i = 0; i < 300; i++)
        members.push_back(file("SUB\\F" + std::to_string(i), text(100 + i, i), 0x20, i % 4 == 0));
    program_layout layout;
    layout.volumes = volumes_of(members, build_member_stream(members).size() / 2);
    ASSERT_EQ(layout.volumes.size(), 2u);
    layout.insert_volume(0);
    const std::string trace = layout.root + "/trace";
    program_child child(layout, {"--yes"}, {}, 0, false,
                        {"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace, "-e",
                         "trace=openat,write,close,fchmod,fchmodat,chmod,fsetxattr,setxattr,lsetxattr,fremovexattr,"
                         "removexattr,utimensat,syncfs,sync,rename,renameat,renameat2"});
    std::string line;
    while (child.next_line(&line) && line.find("Please place  disk 2") == std::string::npos) {
    }
    layout.insert_volume(1);
    child.send("ok");
    ASSERT_EQ(child.wait(), 0) << child.output << child.errors;

    // Lines by the temporary file they name through a descriptor.
    // strace writes the euro sign of the names as octal escapes.
    const std::regex on_temporary("<([^>]*INSTALL-[0-9]+-[0-9]+-[0-9a-f]{16}\\.TMP)>");
    const std::regex renamed("renameat2?\\([0-9]+<([^>]*)>, \"([^\"]*)\", [0-9]+<([^>]*)>, \"([^\"]*)\".*= 0");
    std::map<std::string, std::size_t> last_write, attributes_set;
    std::vector<std::size_t> flushes;
    std::map<std::string, std::size_t> renamed_at;  // real host path -> line
    std::vector<std::string> lines;
    {
        std::istringstream in(read_host_file(trace));
        std::string l;
        while (std::getline(in, l))
            lines.push_back(l);
    }
    std::size_t renames = 0;
    for (std::size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        std::smatch m;
        if (l.find("syncfs(") != std::string::npos && l.find("= 0") != std::string::npos) {
            flushes.push_back(i);
        } else if (std::regex_search(l, m, renamed)) {
            std::string from = m[1].str() + "/" + m[2].str();
            std::string to = m[3].str() + "/" + m[4].str();
            // The install record has a write, flush and rename of its own.
            if (from.find(".REC-") != std::string::npos)
                continue;
            SCOPED_TRACE(l);
            ASSERT_TRUE(last_write.count(from)) << "a rename of a file never written";
            auto flush = std::lower_bound(flushes.begin(), flushes.end(), last_write[from]);
            EXPECT_TRUE(flush != flushes.end()) << "no flush between the data and the rename";
            // A new file that needs neither read-only nor the extended
            // attribute is as it should be from the start.
            bool needs_attributes = m[4].str() == "RO.TXT" || m[4].str() == "HIDDEN.SYS";
            EXPECT_TRUE(!needs_attributes || attributes_set.count(from)) << "the attributes were not set before the rename";
            renamed_at[to] = i;
            renames++;
        } else if (std::regex_search(l, m, on_temporary)) {
            bool metadata = l.find("fchmod(") != std::string::npos || l.find("fsetxattr(") != std::string::npos ||
                            l.find("fremovexattr(") != std::string::npos;
            (metadata ? attributes_set : last_write)[m[1].str()] = i;
            if (metadata)
                last_write.emplace(m[1].str(), i);
        }
    }
    EXPECT_EQ(renames, members.size() - 1);
    EXPECT_GE(flushes.size(), 3u) << "a batch before the prompt, one at the end, and the flush at the end";
    // Some files took their names before the prompt, while others were
    // still to be written.
    std::size_t first_rename = lines.size(), last_data = 0;
    for (const auto &[path, at] : renamed_at)
        first_rename = std::min(first_rename, at);
    for (const auto &[path, at] : last_write)
        last_data = std::max(last_data, at);
    EXPECT_LT(first_rename, last_data);
    // After its rename a file is not changed again, by path or descriptor.
    // Reading it back, as the install record does, leaves it as it is.
    const std::regex reads_only("^[0-9]+ +(openat\\([^)]*O_RDONLY[^)]*\\)|(f|l)?getxattr\\(|newfstatat\\(|fstat\\(|statx\\(|"
                                "close\\(|read\\(|pread64\\()");
    for (const auto &[path, at] : renamed_at) {
        for (std::size_t i = at + 1; i < lines.size(); i++) {
            if (std::regex_search(lines[i], reads_only))
                continue;
            EXPECT_EQ(lines[i].find(path + ">"), std::string::npos) << lines[i];
            EXPECT_EQ(lines[i].find(path + "\""), std::string::npos) << lines[i];
        }
        if (HasFailure())
            return;
    }
}

}  // namespace

namespace {

// The lookups of an installation ask the kernel whether the directories'
// watches hold events, and read the queue only when they do: under
// strace, no read of the inotify descriptor finds it empty, while names
// made by another process are still seen (the test of the file layer).
// Members in directories of either case, so that the walk and the search
// that ignores case both run.
TEST(program_files, no_lookup_reads_an_empty_queue_of_events)
{
    std::vector<set_member> members = {directory("DATA"), directory("DATA\\SUB"), file("TOP.TXT", "top")};
    for (int i = 0; i < 200; i++)
        members.push_back(file((i % 2 ? "DATA\\SUB\\F" : "data\\G") + std::to_string(i), text(50 + i, i)));
    program_layout layout;
    layout.volumes = volumes_of(members);
    layout.insert_volume(0);
    const std::string trace = layout.root + "/trace";
    program_child child(layout, {"--yes"}, {}, 0, false,
                        {"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=read,ioctl,inotify_add_watch"});
    ASSERT_EQ(child.wait(), 0) << child.output << child.errors;
    std::istringstream in(read_host_file(trace));
    std::size_t asked = 0, watched = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.find("inotify_add_watch(") != std::string::npos && l.find("= -1") == std::string::npos)
            watched++;
        if (l.find("<anon_inode:inotify>") == std::string::npos)
            continue;
        asked++;
        bool read_empty = l.find("read(") != std::string::npos && l.find("= -1 EAGAIN") != std::string::npos;
        EXPECT_FALSE(read_empty) << l;
    }
    EXPECT_GT(watched, 0u) << "no directory was watched";
    EXPECT_GT(asked, 0u);
}

}  // namespace
