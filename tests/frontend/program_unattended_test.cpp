// The real program run as a configuration tool runs it: --unattended with
// standard input held open and never written, and --log for the record of
// the run.  Every run must end by itself with its status.
#include "tests/frontend/program_child.h"
#include "tests/frontend/program_sets.h"
#include "tests/support/install_harness.h"
#include "tools/set_writer.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

set_member file(const std::string &name, std::string content, bool compress = false)
{
    return member_file(name, std::move(content), 700'000'000, 0x20, compress);
}

// The set cut into volumes of n stream bytes, named "Quill Tools".
std::vector<std::string> volumes_of(const std::vector<set_member> &members, std::size_t n)
{
    volume_options options;
    options.set_name = "Quill Tools";
    return cut_set(members, n, options);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The log's lines less their time, which each must start with: a local
// time in ISO 8601, with milliseconds and the offset from UTC.
std::vector<std::string> log_lines(const std::string &path)
{
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(read_host_file(path))) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
        lines.push_back(m.empty() ? line : m.suffix().str());
    }
    return lines;
}

const std::vector<set_member> TWO_DISKS = {file("FIRST.TXT", "first\r\n"), file("BIG.BIN", noise(40'000, 9)),
                                           file("LAST.TXT", "last\r\n")};

// Standard input stays open, and nothing is ever written to it: each
// ending is reached without an answer.
TEST(program_unattended, every_state_that_would_wait_ends_the_run_with_its_status)
{
    set_member inner = file("FIRST.TXT\\INNER.TXT", "below a file\r\n");
    set_member damaged = file("X", "x");
    damaged.raw_name = std::string(54, 'X');
    struct ending {
        const char *what;
        std::vector<set_member> members;
        std::size_t loaded;  // volumes in drive A:'s changer
        std::vector<std::string> args;
        int exit;
        const char *status;  // the status line's last text
        const char *box;     // the failure box's text, or null
        bool last_installed;
    } endings[] = {
        {"complete", TWO_DISKS, 2, {}, 0, "Installation Successful!", nullptr, true},
        {"incomplete", {TWO_DISKS[0], inner, TWO_DISKS[2]}, 1, {}, 3,
         "Installation incomplete: 1 not installed, the first FIRST.TXT\\INNER.TXT", nullptr, true},
        {"the target not made", TWO_DISKS, 2, {"--path", "NO\\SUCH"}, 4, "Error 3 creating C:\\NO\\SUCH", nullptr, false},
        {"a disk that no loaded medium holds", TWO_DISKS, 1, {}, 6, "Disk 2 of Quill Tools is not in drive A:",
         "Disk 2 of Quill Tools is not in drive A:", false},
        {"a damaged set", {TWO_DISKS[0], damaged}, 1, {}, 4, nullptr,
         "* * * Damaged member header in A:\\INSTALL.arc", false},
    };
    for (const ending &e : endings) {
        SCOPED_TRACE(e.what);
        program_layout layout;
        layout.volumes = volumes_of(e.members, 31'000);
        // A disk folder for each volume loaded, all in drive A:'s changer.
        layout.insert_volume(0);
        std::vector<std::string> args = {"--unattended", "--disk", layout.disk};
        for (std::size_t i = 1; i < e.loaded && i < layout.volumes.size(); i++) {
            std::string folder = layout.root + "/DISK" + std::to_string(i + 1);
            mkdir(folder.c_str(), 0755);
            ASSERT_TRUE(write_host_file(folder + "/INSTALL.ARC", layout.volumes[i]));
            args.insert(args.end(), {"--disk", folder});
        }
        args.insert(args.end(), e.args.begin(), e.args.end());
        program_child child(layout, args);
        EXPECT_EQ(child.wait(), e.exit) << child.output << child.errors;
        EXPECT_EQ(child.errors, "") << "--unattended implies --text: no word on windows";
        std::string out = "\n" + child.output;
        if (e.status) {
            EXPECT_TRUE(contains(out, "\n  Processing: " + std::string(e.status) + "\n")) << out;
        }
        EXPECT_EQ(contains(out, "\nInstallation failed: "), e.box != nullptr) << out;
        if (e.box) {
            EXPECT_TRUE(contains(out, "\nInstallation failed: " + std::string(e.box) + "\n")) << out;
        }
        EXPECT_FALSE(contains(out, "Insert Disk")) << "no prompt is shown:\n" << out;
        std::string last = layout.drive_c + "/INSTALL/" + e.members.back().name;
        EXPECT_EQ(access(last.c_str(), F_OK) == 0, e.last_installed) << out;
    }
}

// A run with a prompt answered and a failure: its lines in order, the
// last saying how the run ended; a second run appends to the same file.
TEST(program_unattended, the_log_holds_each_line_of_the_run_in_order_and_its_end)
{
    program_layout layout;
    layout.volumes = volumes_of(TWO_DISKS, 31'000);
    layout.insert_volume(0);
    std::string log = layout.root + "/install.log";
    {
        // In the terminal, answered: Help, then OK at a prompt whose disk
        // is still not there, then Cancel.
        program_child child(layout, {"--text", "--log", log});
        child.send("help");
        child.send("ok");
        std::string line;
        int prompts = 0;
        while (child.next_line(&line)) {
            if (line == "Insert Disk" && ++prompts == 1) {
                child.send("ok");
            } else if (line == "Insert Disk") {
                child.send("cancel");
                child.close_input();
            }
        }
        EXPECT_EQ(child.wait(), 0) << child.output << child.errors;
    }
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> first = log_lines(log);
    const std::vector<std::string> expected_start = {
        "start: INSTALL " INSTALLER_VERSION " --text --log " + log,
        "message box: Help: Set the destination drive and destination path.  Press OK to install the product.  Press "
        "CANCEL to quit.",
        "setup dialog: OK: install into C:\\INSTALL",
        "status: Installing ...",
        "status: Disk number 1",
        "status: Installing FIRST.TXT (7)",
        "status: Installing BIG.BIN (40000)",
        "prompt: Please place  disk 2 in drive A / Installing BIG.BIN (40000)",
        "answer: OK",
        "status: Disk 1 was inserted instead of Disk 2",
        "prompt: Please place  disk 2 in drive A / Disk 1 was inserted instead of Disk 2",
        "answer: Cancel",
    };
    ASSERT_GE(first.size(), expected_start.size()) << read_host_file(log);
    for (std::size_t i = 0; i < expected_start.size(); i++)
        EXPECT_EQ(first[i], expected_start[i]) << "line " << i;
    EXPECT_EQ(first.back(), "end: exit status 0: the dialog ended; cancelled");

    {
        // Unattended, a second run into the same log ends at the missing
        // disk, with the words of the exit-status table.
        program_child child(layout, {"--unattended", "--log", log});
        EXPECT_EQ(child.wait(), 6) << child.output << child.errors;
    }
    std::vector<std::string> both = log_lines(log);
    ASSERT_GT(both.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin())) << "the first run's lines are kept";
    EXPECT_EQ(both[first.size()], "start: INSTALL " INSTALLER_VERSION " --unattended --log " + log);
    EXPECT_EQ(both[both.size() - 2], "message box: Installation failed: Disk 2 of Quill Tools is not in drive A:");
    EXPECT_EQ(both.back(), "end: exit status 6: a disk that no loaded medium holds");
}

// The log's last line for the ends that do not come through the dialog,
// and a log that cannot be opened, which is refused before any dialog.
TEST(program_unattended, the_last_line_tells_every_end_and_an_unusable_log_is_a_wrong_use)
{
    set_member not_lzw = file("PACKED.TXT", "text", true);
    not_lzw.stored_data = "this is not an LZW stream";
    struct ending {
        const char *what;
        std::vector<set_member> members;
        std::vector<std::string> args;
        int exit;
        const char *last;
    } endings[] = {
        {"complete", TWO_DISKS, {"--drive", "C:"}, 0, "end: exit status 0: the installation is complete"},
        {"a damaged compressed member", {TWO_DISKS[0], not_lzw}, {}, 1,
         "end: exit status 1: a damaged compressed member"},
        {"a disk path that is no medium", TWO_DISKS, {"--disk", "/nonexistent/DISK9"}, 2, "end: exit status 2: a wrong use"},
    };
    for (const ending &e : endings) {
        SCOPED_TRACE(e.what);
        program_layout layout;
        layout.volumes = volumes_of(e.members, 100'000);
        layout.insert_volume(0);
        std::string log = layout.root + "/install.log";
        std::vector<std::string> args = {"--unattended", "--log", log};
        args.insert(args.end(), e.args.begin(), e.args.end());
        program_child child(layout, args);
        EXPECT_EQ(child.wait(), e.exit) << child.output << child.errors;
        std::vector<std::string> lines = log_lines(log);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), e.last);
    }
    {
        SCOPED_TRACE("a log in a directory that does not exist");
        program_layout layout;
        layout.volumes = volumes_of(TWO_DISKS, 100'000);
        layout.insert_volume(0);
        program_child child(layout, {"--log", layout.root + "/no/such/dir/install.log"});
        EXPECT_EQ(child.wait(), 2);
        EXPECT_EQ(child.output, "") << "no dialog";
        EXPECT_TRUE(contains(child.errors, "INSTALL: cannot open the log " + layout.root +
                                               "/no/such/dir/install.log: No such file or directory\n"))
            << child.errors;
    }
}

}  // namespace

namespace {

// A run cancelled by a signal ends by itself too, with 128 + the signal's
// number, nothing of its own left in the target, and the log saying so.
TEST(program_unattended, a_run_ended_by_a_signal_says_so_in_its_status_and_its_log)
{
    // Enough to write that the run is still at work when the signal comes:
    // it is stopped at its first line, and the signal waits for it.
    std::vector<set_member> members;
    for (int i = 0; i < 300; i++)
        members.push_back(file("F" + std::to_string(1000 + i) + ".DAT", noise(100'000, static_cast<unsigned>(i))));
    program_layout layout;
    layout.volumes = volumes_of(members, 100'000'000);
    layout.insert_volume(0);
    std::string log = layout.root + "/install.log";
    program_child child(layout, {"--unattended", "--log", log});
    std::string line;
    while (child.next_line(&line) && !contains(line, "Installing F"))
        ;
    ASSERT_TRUE(child.running()) << child.output;
    kill(child.pid(), SIGSTOP);
    kill(child.pid(), SIGTERM);
    kill(child.pid(), SIGCONT);
    EXPECT_EQ(child.wait(), 128 + SIGTERM) << child.output << child.errors;
    EXPECT_TRUE(contains(child.errors, "cancelled by SIGTERM")) << child.errors;
    EXPECT_EQ(log_lines(log).back(), "end: exit status 143: cancelled by SIGTERM");
    EXPECT_EQ(temporary_files_in(layout.drive_c + "/INSTALL"), "");
}

}  // namespace
