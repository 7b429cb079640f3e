// The real program in child processes, in the terminal: a whole
// installation across several diskettes, and the exit status of every way
// an installation ends.
#include "tests/frontend/program_child.h"
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"
#include "tools/set_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

const std::string STATUS = "  Processing:";

struct answers {
    std::string setup = "ok";   // lines sent when the setup dialog is shown; empty: end of input
    std::string prompt = "ok";  // at each disk prompt; ending in "ok", the next volume goes in first; empty: end of input
    bool finish = true;         // OK once the installation is complete
};

struct run_result {
    int exit = -1;
    std::vector<std::string> status;   // every text of the status line, in order
    std::vector<std::string> prompts;  // the text of every disk prompt
    std::string output;
    std::string errors;
};

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

run_result run(const program_layout &layout, const answers &a, const std::vector<std::string> &args = {},
               const std::map<std::string, std::string> &env = {}, long file_size_limit = 0)
{
    layout.insert_volume(0);
    program_child child(layout, args, env, file_size_limit);
    run_result r;
    std::string line, dialog;
    std::size_t next_volume = 1;
    bool setup_answered = false;
    bool listing = false;  // a dialog printed as it appears, not a change
    while (child.next_line(&line)) {
        if (line == "INSTALL Install" || line == "Insert Disk") {
            dialog = line;
            listing = true;
        } else if (starts_with(line, STATUS) && !listing) {
            r.status.push_back(line.size() > STATUS.size() ? line.substr(STATUS.size() + 1) : "");
        } else if (starts_with(line, "  [OK]") && !listing && dialog == "INSTALL Install") {
            // OK can be pressed again: the installation is complete.
            if (a.finish)
                child.send("ok");
        } else if (dialog == "Insert Disk" && starts_with(line, "  ") && !starts_with(line, "  [")) {
            r.prompts.push_back(line.substr(2));
        } else if (starts_with(line, "Commands:")) {
            listing = false;
            const std::string &answer = dialog == "Insert Disk" ? a.prompt : a.setup;
            if (dialog == "INSTALL Install" && setup_answered)
                continue;
            setup_answered = setup_answered || dialog == "INSTALL Install";
            bool ok = answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "ok") == 0;
            if (dialog == "Insert Disk" && ok && next_volume < layout.volumes.size())
                layout.insert_volume(next_volume++);
            if (answer.empty())
                child.close_input();
            else
                child.send(answer);
            // What follows a prompt's answer belongs to the setup dialog.
            dialog = "INSTALL Install";
        }
    }
    r.exit = child.wait();
    r.output = child.output;
    r.errors = child.errors;
    return r;
}

std::string text_of(std::size_t n, unsigned seed)
{
    std::string text;
    while (text.size() < n) {
        seed = seed * 1103515245u + 12345u;
        text += "line " + std::to_string(seed % 1000) + " of the guide\r\n";
    }
    text.resize(n);
    return text;
}

std::string noise(std::size_t n, unsigned seed)
{
    std::string out(n, '\0');
    for (char &c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

set_member file(const std::string &name, std::string content, std::int32_t time, std::uint16_t attributes = 0x20,
                bool compress = false)
{
    set_member m;
    m.name = name;
    m.content = std::move(content);
    m.write_time = time;
    m.attributes = attributes;
    m.compress = compress;
    return m;
}

set_member directory(const std::string &name, std::int32_t time)
{
    set_member m;
    m.name = name;
    m.directory = true;
    m.attributes = 0x10;
    m.write_time = time;
    return m;
}

// Cuts the stream into volumes of n stream bytes.
std::vector<std::string> volumes_of(const std::vector<set_member> &members, std::size_t n)
{
    std::string stream = build_member_stream(members);
    std::vector<std::size_t> cuts;
    for (std::size_t at = n; at < stream.size(); at += n)
        cuts.push_back(at);
    return cut_volumes(stream, cuts);
}

void expect_installed(const std::string &target, const std::vector<set_member> &members)
{
    for (const set_member &m : members) {
        SCOPED_TRACE(m.name);
        std::string host = target + "/" + m.name;
        for (char &c : host) {
            if (c == '\\')
                c = '/';
        }
        struct stat st {};
        ASSERT_EQ(lstat(host.c_str(), &st), 0);
        ASSERT_EQ(S_ISDIR(st.st_mode), m.directory);
        if (m.directory)
            continue;
        EXPECT_EQ(read_host_file(host), m.content);
        EXPECT_EQ(st.st_mtime, m.write_time & ~1);
        EXPECT_EQ((st.st_mode & 0222) == 0, (m.attributes & 0x01) != 0);
    }
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

TEST(program_text, installs_across_three_disks_swapped_at_each_prompt)
{
    // Times around the end of daylight saving in 2001 (the local hour 01:00
    // comes twice) and an odd second, which the old dates cannot hold.
    // One member's data comes from the real compress, a writer of the
    // format that this project did not make.
    std::string peer_text = text_of(40'000, 11);
    int status = -1;
    std::string peer_data = run_filter("compress -b 12 -c", peer_text, &status);
    ASSERT_EQ(status, 0) << "compress (ncompress) is needed";
    set_member peer = file("APP\\PEER.TXT", peer_text, 900'000'000, 0x20, true);
    peer.stored_data = peer_data;

    std::vector<set_member> members = {
        directory("APP", 500'000'000),
        peer,
        file("APP\\README.TXT", "Read me first.\r\n", 1004247000),
        file("APP\\GUIDE.TXT", text_of(150'000, 3), 1004250600, 0x20, true),
        file("APP\\DATA.BIN", noise(70'000, 5), 946'684'801),
        directory("APP\\CONF", 600'000'000),
        file("APP\\CONF\\LOCKED.INI", "[lock]\r\n", 700'000'000, 0x21),
        file("APP\\CONF\\EMPTY.DAT", "", 800'000'000),
    };
    program_layout layout;
    layout.volumes = volumes_of(members, 31'000);
    ASSERT_GE(layout.volumes.size(), 3u);

    run_result r = run(layout, {"help\nok", "help\nok", true}, {}, {{"TZ", "EST5EDT"}});
    EXPECT_EQ(r.exit, 0) << r.output << r.errors;
    EXPECT_EQ(r.errors, "");
    expect_installed(layout.drive_c + "/INSTALL", members);

    ASSERT_FALSE(r.status.empty()) << r.output;
    EXPECT_EQ(r.status.front(), "Installing ...");
    EXPECT_EQ(r.status.back(), "Installation Successful!");
    ASSERT_GE(r.status.size(), 2u);
    EXPECT_TRUE(starts_with(r.status[r.status.size() - 2], "Files installed : 8 (")) << r.status[r.status.size() - 2];
    // Every member announced, in order.
    std::size_t at = 0;
    for (const set_member &m : members) {
        std::string announced = "Installing " + m.name + " (" + std::to_string(m.content.size()) + ")";
        while (at < r.status.size() && r.status[at] != announced)
            at++;
        EXPECT_LT(at, r.status.size()) << "never shown, or out of order: " << announced;
    }
    ASSERT_EQ(r.prompts.size(), layout.volumes.size() - 1) << r.output;
    for (std::size_t i = 0; i < r.prompts.size(); i++)
        EXPECT_NE(r.prompts[i].find("disk " + std::to_string(i + 2)), std::string::npos) << r.prompts[i];
    EXPECT_NE(r.output.find("\nHelp: Set the destination drive and destination path.  Press OK to install the product.  "
                            "Press CANCEL to quit.\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("\nHelp: Insert the requested disk and press OK or press Cancel to abort install\n"),
              std::string::npos);
    std::size_t continued = 0;
    for (const std::string &s : r.status)
        continued += s.size() > 11 && s.compare(s.size() - 11, 11, " continued.") == 0;
    EXPECT_EQ(continued, r.prompts.size());
}

TEST(program_text, every_ending_gives_its_exit_status)
{
    std::vector<set_member> two_disks = {
        file("FIRST.TXT", "first\r\n", 700'000'000),
        file("BIG.BIN", noise(40'000, 9), 700'000'000),
        file("LAST.TXT", "last\r\n", 700'000'000),
    };
    set_member damaged_header = file("X", "x", 700'000'000);
    damaged_header.raw_name = std::string(54, 'X');
    set_member not_lzw = file("PACKED.TXT", "text", 700'000'000, 0x20, true);
    not_lzw.stored_data = "this is not an LZW stream";
    set_member large = file("LARGE.DAT", std::string(300'000, 'z'), 700'000'000, 0x20, true);

    struct ending {
        const char *what;
        std::vector<set_member> members;
        answers a;
        long file_size_limit;
        int exit;
        const char *last_status;   // the status line's last text, or null
        const char *error_output;  // a part of standard error, or null
        bool complete;             // every member installed
    } endings[] = {
        {"success", two_disks, {}, 0, 0, "Installation Successful!", nullptr, true},
        {"Cancel in the setup dialog", two_disks, {"cancel", "ok", true}, 0, 0, nullptr, nullptr, false},
        {"end of input in the setup dialog", two_disks, {"", "ok", true}, 0, 0, nullptr, nullptr, false},
        {"Cancel at the disk prompt", two_disks, {"ok", "cancel", true}, 0, 0, "Files installed : 1 (7 bytes)", nullptr, false},
        // The setup dialog takes the end of input as Cancel too, at once.
        {"end of input at the disk prompt", two_disks, {"ok", "", true}, 0, 0, nullptr, nullptr, false},
        {"a damaged member header", {two_disks[0], damaged_header}, {}, 0, 0, "* * * Damaged member header in A:\\INSTALL.arc",
         nullptr, false},
        {"a damaged compressed member", {two_disks[0], not_lzw}, {}, 0, 1, nullptr, "file not in compressed format", false},
        {"a full disk while decoding", {two_disks[0], large}, {}, 100'000, 255, nullptr, "Write error", false},
    };
    for (const ending &e : endings) {
        SCOPED_TRACE(e.what);
        program_layout layout;
        layout.volumes = volumes_of(e.members, 31'000);
        run_result r = run(layout, e.a, {}, {}, e.file_size_limit);
        EXPECT_EQ(r.exit, e.exit) << r.output << r.errors;
        if (e.last_status) {
            ASSERT_FALSE(r.status.empty()) << r.output;
            EXPECT_EQ(r.status.back(), e.last_status);
        }
        if (e.error_output)
            EXPECT_NE(r.errors.find(e.error_output), std::string::npos) << r.errors;
        else
            EXPECT_EQ(r.errors, "");
        std::string last = layout.drive_c + "/INSTALL/" + e.members.back().name;
        EXPECT_EQ(exists(last) && read_host_file(last) == e.members.back().content, e.complete);
    }
}

// Unattended: the options choose drive and directory, --yes presses OK
// at the start and at the end, and --text wins over a display.
TEST(program_text, options_preset_the_dialog_and_press_ok)
{
    std::vector<set_member> members = {directory("DOC", 700'000'000), file("DOC\\A.TXT", "a\r\n", 700'000'000)};
    program_layout layout;
    layout.volumes = volumes_of(members, 31'000);
    std::string drive_d = layout.root + "/d";
    mkdir(drive_d.c_str(), 0755);
    run_result r = run(layout, {"", "ok", false}, {"--drive", "d:", "--path", "MY APP", "--yes", "--text"},
                       {{"INSTALLER_DRIVES", "C=" + layout.drive_c + ";D=" + drive_d}, {"DISPLAY", ":424242"}});
    EXPECT_EQ(r.exit, 0) << r.output << r.errors;
    EXPECT_EQ(r.errors, "");
    expect_installed(drive_d + "/MY APP", members);
    EXPECT_NE(r.output.find("  Target Drive: D:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  Target Path: MY APP"), std::string::npos) << r.output;
    ASSERT_FALSE(r.status.empty());
    EXPECT_EQ(r.status.back(), "Installation Successful!");
}

TEST(program_text, an_unknown_argument_is_refused_with_the_usage)
{
    program_layout layout;
    layout.volumes = volumes_of({file("A.TXT", "a", 700'000'000)}, 31'000);
    run_result r = run(layout, {}, {"--frobnicate"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.errors.find("unknown argument --frobnicate"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("usage: INSTALL"), std::string::npos) << r.errors;
    EXPECT_EQ(r.output, "");
}

}  // namespace
