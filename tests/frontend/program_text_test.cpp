// The real program in child processes, in the terminal: a whole
// installation across several diskettes, and the exit status of every way
// an installation ends.
#include "tests/frontend/program_child.h"
#include "tests/frontend/program_sets.h"
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"
#include "tools/set_writer.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <numeric>
#include <regex>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string STATUS = "  Processing:";

struct answers {
    std::string setup = "ok";   // lines sent when the setup dialog is shown; empty: end of input
    std::string prompt = "ok";  // at each disk prompt; ending in "ok", the next volume goes in first; empty: end of input
    bool finish = true;         // OK once the installation is complete
    std::string finish_with = "ok";  // the lines sent then
};

struct run_result {
    int exit = -1;
    std::vector<std::string> status;   // every text of the status line, in order
    std::vector<std::string> prompts;  // the text of every disk prompt
    std::string output;
    std::string errors;         // less the note below
    std::string windows_note;   // the line on why there are no windows, or empty
};

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

run_result run(const program_layout &layout, const answers &a, const std::vector<std::string> &args = {},
               const std::map<std::string, std::string> &env = {}, long file_size_limit = 0, bool as_nobody = false)
{
    layout.insert_volume(0);
    program_child child(layout, args, env, file_size_limit, as_nobody);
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
        } else if (line == "  [OK] (Cancel) [Help]" && !listing && dialog == "INSTALL Install") {
            // OK can be pressed again and Cancel no longer: the worker
            // enables the one before it disables the other, and only then
            // is the installation complete.
            if (a.finish)
                child.send(a.finish_with);
        } else if (dialog == "Insert Disk" && starts_with(line, "  ") && !starts_with(line, "  [") &&
                   !starts_with(line, "    ")) {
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
    // Every run that did not ask for the terminal says first why it has no
    // windows, in one line.
    const std::string note = "INSTALL: no windows: ";
    if (starts_with(r.errors, note)) {
        std::size_t end = r.errors.find('\n') + 1;
        r.windows_note = r.errors.substr(0, end);
        r.errors.erase(0, end);
    }
    bool text = std::find(args.begin(), args.end(), "--text") != args.end();
    bool usage = std::find(args.begin(), args.end(), "--frobnicate") != args.end();
    if (!usage) {
        EXPECT_EQ(r.windows_note.empty(), text) << r.windows_note;
    }
    return r;
}

std::string text_of(std::size_t n, unsigned seed) { return text_lines(n, seed, "guide"); }

set_member file(const std::string &name, std::string content, std::int32_t time, std::uint16_t attributes = 0x20,
                bool compress = false)
{
    return member_file(name, std::move(content), time, attributes, compress);
}

set_member directory(const std::string &name, std::int32_t time) { return member_directory(name, time); }

// Cuts the stream into volumes of n stream bytes.
std::vector<std::string> volumes_of(const std::vector<set_member> &members, std::size_t n, bool checksums = false)
{
    volume_options options;
    options.checksums = checksums;
    return cut_set(members, n, options);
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

TEST(program_text, a_burst_of_thousands_of_members_keeps_every_status_line_in_order)
{
    // The worker posts its status texts without waiting for the terminal,
    // which writes them in batches: none may be lost, doubled or moved,
    // also across the prompts, which show under their request the status
    // of that moment.
    std::vector<set_member> members;
    for (int d = 0; d < 12; d++) {
        std::string dir = "D" + std::to_string(10 + d);
        members.push_back(directory(dir, 600'000'000));
        for (int f = 0; f < 250; f++)
            members.push_back(file(dir + "\\F" + std::to_string(1000 + f) + ".TXT",
                                   "file " + std::to_string(f) + " of " + dir + "\r\n", 700'000'000));
    }
    program_layout layout;
    layout.volumes = volumes_of(members, 120'000);
    ASSERT_GE(layout.volumes.size(), 3u);

    run_result r = run(layout, {"ok", "ok", true}, {"--text"});
    ASSERT_EQ(r.exit, 0) << r.errors;
    expect_installed(layout.drive_c + "/INSTALL", members);

    std::vector<std::string> announced;
    for (const std::string &s : r.status) {
        if (starts_with(s, "Installing ") && s != "Installing ...")
            announced.push_back(s);
    }
    ASSERT_EQ(announced.size(), members.size());
    for (std::size_t i = 0; i < members.size(); i++) {
        ASSERT_EQ(announced[i], "Installing " + members[i].name + " (" + std::to_string(members[i].content.size()) + ")")
            << "line " << i;
    }
    ASSERT_GE(r.status.size(), 2u);
    EXPECT_EQ(r.status[r.status.size() - 2],
              "Files installed : " + std::to_string(members.size()) + " (" +
                  std::to_string(std::accumulate(members.begin(), members.end(), std::size_t{0},
                                                 [](std::size_t t, const set_member &m) { return t + m.content.size(); })) +
                  " bytes)");
    EXPECT_EQ(r.status.back(), "Installation Successful!");

    // Each prompt follows the status line it shows under its request, and
    // the member it interrupted goes on right after it.
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = r.output.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.output.substr(at, end - at));
    std::string last_status;
    std::size_t prompts = 0;
    for (std::size_t i = 0; i < lines.size(); i++) {
        if (starts_with(lines[i], STATUS + " "))
            last_status = lines[i].substr(STATUS.size() + 1);
        if (lines[i] != "Insert Disk")
            continue;
        prompts++;
        ASSERT_LT(i + 2, lines.size());
        EXPECT_TRUE(starts_with(lines[i + 1], "  Please place")) << lines[i + 1];
        EXPECT_EQ(lines[i + 2], "    " + last_status);
        ASSERT_TRUE(starts_with(last_status, "Installing ")) << last_status;
        std::string name = last_status.substr(11, last_status.rfind(" (") - 11);
        auto next = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end(),
                                 [](const std::string &l) { return starts_with(l, STATUS + " Installing "); });
        auto continued = std::find(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end(),
                                   STATUS + " " + name + " continued.");
        EXPECT_LT(continued, next) << name;
    }
    EXPECT_EQ(prompts, layout.volumes.size() - 1);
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

// Without windows the installer runs in the terminal and installs as
// well: the note names the reason, and no Qt is ever needed.
TEST(program_text, installs_in_the_terminal_where_there_can_be_no_windows)
{
    std::vector<set_member> members = {
        directory("APP", 700'000'000),
        file("APP\\NOTES.TXT", text_of(20'000, 4), 800'000'000, 0x20, true),
        file("APP\\DATA.BIN", noise(9'000, 6), 900'000'001),
    };
    struct setting {
        const char *what;
        std::map<std::string, std::string> env;
        bool module_beside;
        const char *note;  // a part of the note; null: no note (--text)
        std::vector<std::string> args;
    } settings[] = {
        {"no display", {}, true, "no display", {}},
        {"no window module", {{"QT_QPA_PLATFORM", "offscreen"}}, false, "libinstaller-qt.so is neither beside", {}},
        {"Qt unusable", {{"QT_QPA_PLATFORM", "offscreen"}, {"LD_LIBRARY_PATH", HOLLOW_QT_DIR}}, true,
         "libinstaller-qt.so: undefined symbol", {}},
        {"--text with a display and the module", {{"DISPLAY", ":424242"}}, true, nullptr, {"--text"}},
    };
    for (const setting &s : settings) {
        SCOPED_TRACE(s.what);
        if (s.module_beside && !HAVE_WINDOW_MODULE)
            continue;
        program_layout layout;
        if (s.module_beside)
            layout.add_window_module();
        layout.volumes = volumes_of(members, 31'000);
        std::vector<std::string> args = s.args;
        args.push_back("--yes");
        run_result r = run(layout, {"", "ok", false}, args, s.env);
        EXPECT_EQ(r.exit, 0) << r.output << r.errors;
        EXPECT_EQ(r.errors, "");
        if (s.note) {
            EXPECT_NE(r.windows_note.find(s.note), std::string::npos) << r.windows_note;
            EXPECT_NE(r.windows_note.find("; running in the terminal\n"), std::string::npos) << r.windows_note;
        }
        expect_installed(layout.drive_c + "/INSTALL", members);
    }
}

// printf 'ok\n' | INSTALL --text: the end of the input answers only where
// an answer is awaited, once, and every status line is printed first.
TEST(program_text, the_end_of_input_answers_where_an_answer_is_awaited)
{
    std::vector<set_member> members = {file("FIRST.TXT", "first\r\n", 700'000'000),
                                       file("BIG.BIN", noise(40'000, 9), 700'000'000),
                                       file("LAST.TXT", "last\r\n", 700'000'000)};
    struct state {
        const char *what;
        const char *input;  // sent before the input ends
        std::size_t volume_bytes;
        const char *answer;           // what the end of the input printed
        std::vector<std::string> shown;  // status lines that must have been printed
        bool complete;
    } states[] = {
        {"the setup dialog, ready", "", 31'000, "(end of input: Cancel)", {}, false},
        {"the installation running, then complete", "ok\n", 100'000, "(end of input: OK)",
         {"Installing ...", "Installing LAST.TXT (6)", "Files installed : 3 (40013 bytes)", "Installation Successful!"},
         true},
        {"a disk prompt", "ok\n", 31'000, "(end of input: Cancel)", {"Installing ...", "Installing BIG.BIN (40000)"},
         false},
        // Both answers typed ahead, as the demo's "ok, and ok again at the
        // end" invites: the second comes before the installation has
        // disabled OK, and changes nothing.
        {"two answers at once", "ok\nok\n", 100'000, "(end of input: OK)",
         {"Installing ...", "Installing LAST.TXT (6)", "Installation Successful!"}, true},
    };
    for (const state &st : states) {
        SCOPED_TRACE(st.what);
        program_layout layout;
        layout.volumes = volumes_of(members, st.volume_bytes);
        layout.insert_volume(0);
        program_child child(layout, {"--text"});
        if (*st.input)
            child.send(std::string(st.input, std::strlen(st.input) - 1));
        child.close_input();
        EXPECT_EQ(child.wait(), 0) << child.output << child.errors;
        const std::string &out = child.output;
        std::size_t answered = out.find(st.answer);
        ASSERT_NE(answered, std::string::npos) << out;
        EXPECT_EQ(out.find("(end of input:", answered + 1), std::string::npos) << "answered twice:\n" << out;
        for (const std::string &line : st.shown)
            EXPECT_NE(out.find("  Processing: " + line + "\n"), std::string::npos) << line << " never printed:\n" << out;
        EXPECT_EQ(exists(layout.drive_c + "/INSTALL/LAST.TXT"), st.complete) << out;
    }
}

// The commands line of each state names only what can be done in it, and
// "path" with nothing after it empties the path: the set goes into the
// drive's root.
TEST(program_text, commands_follow_the_state_and_path_alone_empties_the_path)
{
    program_layout layout;
    layout.volumes = volumes_of({file("A.TXT", "a\r\n", 700'000'000)}, 31'000);
    layout.insert_volume(0);
    program_child child(layout, {"--text"});
    std::vector<std::string> commands;
    std::string line;
    bool complete = false;
    while (child.next_line(&line)) {
        if (!starts_with(line, "Commands: ")) {
            if (line == "  [OK] (Cancel) [Help]" && !complete)
                child.send("");  // an empty line shows the dialog again
            complete = complete || line == "  [OK] (Cancel) [Help]";
            continue;
        }
        commands.push_back(line.substr(10));
        if (commands.size() == 1) {
            child.send("path");
            child.send("ok");
        } else {
            child.send("ok");
        }
    }
    EXPECT_EQ(child.wait(), 0) << child.output;
    EXPECT_EQ(commands, (std::vector<std::string>{"drive X:, path TEXT, ok, cancel, help", "ok, help"})) << child.output;
    EXPECT_NE(child.output.find("  Target Path:\n"), std::string::npos) << child.output;
    EXPECT_EQ(read_host_file(layout.drive_c + "/A.TXT"), "a\r\n") << child.output;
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

// -h answers as --help does, as arcset's does, before any dialog.
TEST(program_text, h_and_help_print_the_usage_and_end_with_0)
{
    for (const char *option : {"-h", "--help"}) {
        SCOPED_TRACE(option);
        program_layout layout;
        program_child child(layout, {option});
        EXPECT_EQ(child.wait(), 0) << child.errors;
        EXPECT_EQ(child.output.rfind("usage: INSTALL", 0), 0u) << child.output;
        EXPECT_NE(child.output.find("-h, --help"), std::string::npos) << child.output;
        EXPECT_EQ(child.errors, "");
    }
}

}  // namespace

namespace {

std::string temporaries_of(const std::string &dir) { return temporary_files_in(dir); }

std::size_t count_lines(const std::string &text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The names in a host directory, one a line, sorted.
std::string list_of(const std::string &dir)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                found.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::string names;
    for (const std::string &name : found)
        names += name + "\n";
    return names;
}

// Unattended, every way an installation ends has its own exit status,
// and a wrong use is refused before any dialog.
TEST(program_text, with_yes_the_exit_status_tells_the_outcome)
{
    std::vector<set_member> two_disks = {
        file("FIRST.TXT", "first\r\n", 700'000'000),
        file("BIG.BIN", noise(40'000, 9), 700'000'000),
        file("LAST.TXT", "last\r\n", 700'000'000),
    };
    std::vector<set_member> one_left_out = {file("PLAIN", "a file\r\n", 700'000'000),
                                            file("PLAIN\\INNER.TXT", "below a file\r\n", 700'000'000),
                                            file("LAST.TXT", "last\r\n", 700'000'000)};
    set_member damaged_header = file("X", "x", 700'000'000);
    damaged_header.raw_name = std::string(54, 'X');
    set_member not_lzw = file("PACKED.TXT", "text", 700'000'000, 0x20, true);
    not_lzw.stored_data = "this is not an LZW stream";
    set_member large = file("LARGE.DAT", std::string(300'000, 'z'), 700'000'000, 0x20, true);

    const std::vector<std::string> yes = {"--yes"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), "--yes");
        return more;
    };
    struct ending {
        const char *what;
        std::vector<set_member> members;
        std::function<void(std::vector<std::string> &)> damage;  // of the volumes
        answers a;
        std::vector<std::string> args;
        long file_size_limit;
        int exit;
        const char *said;  // a line of standard output or, for a wrong use, a part of standard error
    } endings[] = {
        {"complete", two_disks, {}, {"help", "ok", false}, yes, 0, 0, "  Processing: Installation Successful!"},
        {"incomplete", one_left_out, {}, {"", "ok", false}, yes, 0, 3,
         "  Processing: Installation incomplete: 1 not installed, the first PLAIN\\INNER.TXT"},
        {"a damaged set", {two_disks[0], damaged_header}, {}, {"", "ok", false}, yes, 0, 4,
         "Installation failed: * * * Damaged member header in A:\\INSTALL.arc"},
        {"a read error", two_disks, [](std::vector<std::string> &v) { v[0].resize(20'000); }, {"", "ok", false}, yes,
         0, 4, "  Processing: Read error A:\\INSTALL.arc"},
        {"a refused volume", two_disks, [](std::vector<std::string> &v) { v[1][0] = 9; }, {"help", "ok", false}, yes, 0,
         4, "  Processing: This disk was created with version 9"},
        {"the target not made", two_disks, {}, {"", "ok", false}, with({"--path", "NO\\SUCH"}), 0, 4,
         "  Processing: Error 3 creating C:\\NO\\SUCH"},
        {"Cancel at a disk prompt", two_disks, {}, {"help", "cancel", false}, yes, 0, 5, nullptr},
        {"the end of input at a disk prompt", two_disks, {}, {"", "", false}, yes, 0, 5, nullptr},
        {"an unknown option", two_disks, {}, {}, with({"--frobnicate"}), 0, 2, "unknown argument --frobnicate"},
        {"a drive not in the list", two_disks, {}, {}, with({"--drive", "Q:"}), 0, 2,
         "--drive Q: is not in the drive list (C:)"},
        {"a path longer than the entry takes", two_disks, {}, {}, with({"--path", std::string(256, 'P')}), 0, 2,
         "--path may have at most 255 characters"},
        {"a path outside code page 437", two_disks, {}, {}, with({"--path", "\xe2\x82\xac"}), 0, 2,
         "--path can hold only characters of code page 437"},
        {"a damaged compressed member", {two_disks[0], not_lzw}, {}, {"", "ok", false}, yes, 0, 1, nullptr},
        {"a full disk while decoding", {two_disks[0], large}, {}, {"", "ok", false}, yes, 100'000, 255, nullptr},
    };
    for (const ending &e : endings) {
        SCOPED_TRACE(e.what);
        program_layout layout;
        layout.volumes = volumes_of(e.members, 31'000);
        if (e.damage)
            e.damage(layout.volumes);
        run_result r = run(layout, e.a, e.args, {}, e.file_size_limit);
        EXPECT_EQ(r.exit, e.exit) << r.output << r.errors;
        if (e.exit == 2) {
            EXPECT_NE(r.errors.find(e.said), std::string::npos) << r.errors;
            EXPECT_EQ(r.output, "") << "a wrong use shows no dialog";
        } else if (e.said) {
            EXPECT_NE(r.output.find("\n" + std::string(e.said) + "\n"), std::string::npos) << r.output;
        }
        // A failure of the extraction is shown before the dialog closes.
        bool box = r.output.find("\nInstallation failed: ") != std::string::npos;
        EXPECT_EQ(box, e.exit == 4 && e.args == yes) << r.output;
        EXPECT_EQ(temporaries_of(layout.drive_c), "");
    }
}

TEST(program_text, an_incomplete_installation_says_so_and_its_help_tells_what_happened)
{
    std::vector<set_member> members = {file("PLAIN", "a file\r\n", 700'000'000),
                                       file("PLAIN\\INNER.TXT", "below a file\r\n", 700'000'000),
                                       file("..\\OUTSIDE.TXT", "outside\r\n", 700'000'000),
                                       file("LAST.TXT", "last\r\n", 700'000'000)};
    program_layout layout;
    layout.volumes = volumes_of(members, 31'000);
    run_result r = run(layout, {"ok", "ok", true, "help\nok"});
    EXPECT_EQ(r.exit, 0) << r.output << r.errors;
    ASSERT_GE(r.status.size(), 2u) << r.output;
    EXPECT_EQ(r.status.back(), "Installation incomplete: 2 not installed, the first PLAIN\\INNER.TXT");
    EXPECT_EQ(r.status[r.status.size() - 2], "Files installed : 2 (14 bytes)");
    // Every member that was left out is named in the terminal.
    for (const char *name : {"PLAIN\\INNER.TXT", "..\\OUTSIDE.TXT"}) {
        EXPECT_NE(std::find(r.status.begin(), r.status.end(), std::string("* * * Can't create ") + name), r.status.end());
    }
    EXPECT_NE(r.output.find("\n  [OK] (Cancel) [Help]\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\nHelp: Installation is incomplete: 2 of the members were not installed, the first "
                            "PLAIN\\INNER.TXT.  The rest is in place.  Run the installer in the terminal "
                            "(INSTALL --text) to see every member in its status messages.  Press OK to exit "
                            "install program\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(read_host_file(layout.drive_c + "/INSTALL/LAST.TXT"), "last\r\n");
}

// Root may write anywhere; these faults show only to an ordinary user.
TEST(program_text, as_an_ordinary_user)
{
    {
        SCOPED_TRACE("a read-only directory member takes its files");
        std::vector<set_member> members = {directory("RO", 700'000'000), file("RO\\A.TXT", "a\r\n", 700'000'000),
                                           directory("RO\\SUB", 700'000'000), file("RO\\SUB\\B.TXT", "b\r\n", 700'000'000)};
        members[0].attributes = 0x11;
        members[2].attributes = 0x37;
        program_layout layout;
        layout.volumes = volumes_of(members, 31'000);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(layout.drive_c.c_str(), 65534, 65534), 0);
        }
        run_result r = run(layout, {}, {}, {}, 0, true);
        EXPECT_EQ(r.exit, 0) << r.output << r.errors;
        ASSERT_FALSE(r.status.empty()) << r.output << r.errors;
        EXPECT_EQ(r.status.back(), "Installation Successful!") << r.output;
        expect_installed(layout.drive_c + "/INSTALL", members);
    }
    {
        SCOPED_TRACE("a target under a parent that may not be written");
        program_layout layout;
        layout.volumes = volumes_of({file("A.TXT", "a\r\n", 700'000'000)}, 31'000);
        mkdir((layout.drive_c + "/LOCKED").c_str(), 0555);
        run_result r = run(layout, {"path LOCKED\\APP\nok\ncancel", "ok", false}, {}, {}, 0, true);
        EXPECT_EQ(r.exit, 0) << r.output << r.errors;
        ASSERT_FALSE(r.status.empty()) << r.output << r.errors;
        EXPECT_EQ(r.status.back(), "Error 5 creating C:\\LOCKED\\APP");
        EXPECT_EQ(std::find(r.status.begin(), r.status.end(), "Installing ..."), r.status.end()) << "a worker ran";
        EXPECT_FALSE(exists(layout.drive_c + "/A.TXT"));
        EXPECT_FALSE(exists(layout.drive_c + "/LOCKED/A.TXT"));
    }
}

// A file that is there before the installation: a member of its name that
// fails keeps it as it was, with no temporary file beside it.
TEST(program_text, a_member_that_fails_keeps_the_file_it_would_replace)
{
    const std::string old_content = "the old content\r\n";
    std::vector<set_member> members = {file("FIRST.TXT", "first\r\n", 700'000'000),
                                       file("OLD.TXT", noise(60'000, 4), 700'000'000)};
    struct failure {
        const char *what;
        std::function<void(std::vector<std::string> &)> damage;
        answers a;
        long file_size_limit;
        int exit;
    } failures[] = {
        {"a set cut in its data", [](std::vector<std::string> &v) { v.resize(1); v[0][8] = 'Y'; }, {"", "ok", false}, 0, 4},
        {"a full disk", {}, {"help", "ok", false}, 40'000, 255},
        {"Cancel at the disk prompt", {}, {"help", "cancel", false}, 0, 5},
    };
    for (const failure &f : failures) {
        SCOPED_TRACE(f.what);
        program_layout layout;
        layout.volumes = volumes_of(members, 31'000);
        if (f.damage)
            f.damage(layout.volumes);
        std::string target = layout.drive_c + "/INSTALL";
        mkdir(target.c_str(), 0755);
        ASSERT_TRUE(write_host_file(target + "/OLD.TXT", old_content));
        chmod((target + "/OLD.TXT").c_str(), 0444);
        run_result r = run(layout, f.a, {"--yes"}, {}, f.file_size_limit);
        EXPECT_EQ(r.exit, f.exit) << r.output << r.errors;
        EXPECT_EQ(read_host_file(target + "/FIRST.TXT"), "first\r\n");
        EXPECT_EQ(read_host_file(target + "/OLD.TXT"), old_content);
        struct stat st {};
        ASSERT_EQ(stat((target + "/OLD.TXT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_EQ(temporaries_of(layout.drive_c), "");
    }
}

// Started where there is no set (an installed copy, say) and given no
// medium, the program says so before anything is made; a --disk that
// names the volume file loads the folder that holds it.
TEST(program_text, without_a_set_it_says_so_and_makes_nothing_and_a_volume_file_stands_for_its_folder)
{
    {
        program_layout layout;
        program_child child(layout, {"--yes"});
        std::string line;
        std::vector<std::string> status;
        // Shown as the dialog opens and again when --yes presses OK; then
        // the end of the input cancels, and the run counts as failed.
        while (child.next_line(&line)) {
            if (starts_with(line, STATUS + " ")) {
                status.push_back(line.substr(STATUS.size() + 1));
                if (status.size() == 2)
                    child.close_input();
            }
        }
        int exit = child.wait();
        EXPECT_EQ(exit, 4) << child.output << child.errors;
        EXPECT_EQ(status.size(), 2u) << child.output;
        ASSERT_FALSE(status.empty()) << child.output;
        EXPECT_EQ(status.front(), "No installation set in drive A: (give --disk PATH)");
        EXPECT_EQ(std::count_if(status.begin(), status.end(), [](const std::string &t) { return starts_with(t, "Installing"); }), 0);
        EXPECT_FALSE(exists(layout.drive_c + "/INSTALL")) << "a target directory was made for nothing";
    }
    {
        program_layout layout;
        layout.volumes = volumes_of({file("ONE.TXT", "one\r\n", 700'000'000)}, 31'000);
        std::string folder = layout.root + "/product/DISK1";
        ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
        ASSERT_TRUE(write_host_file(folder + "/INSTALL.ARC", layout.volumes[0]));
        run_result r = run(layout, {"", "ok", false}, {"--yes", "--disk", folder + "/INSTALL.ARC"});
        EXPECT_EQ(r.exit, 0) << r.output << r.errors;
        EXPECT_EQ(read_host_file(layout.drive_c + "/INSTALL/ONE.TXT"), "one\r\n");
    }
}

// A real full disk: the target is a small tmpfs of its own, mounted in a
// mount namespace of this test process alone, which the child inherits and
// which goes with the process.  Stored or decoded, the ending is the same:
// status 255, the message once, nothing under the member's name.
TEST(program_text, a_full_file_system_ends_with_255_and_one_message_for_stored_and_decoded_data)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    struct full_case {
        const char *what;
        bool compress;
    } cases[] = {{"stored data", false}, {"decoded data", true}};
    for (const full_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<set_member> members = {file("FIRST.TXT", "first\r\n", 700'000'000),
                                           file("BIG.BIN", noise(600'000, 3), 700'000'000, 0x20, c.compress),
                                           file("LAST.TXT", "last\r\n", 700'000'000)};
        if (c.compress)
            members[1].content = std::string(600'000, 'z');
        program_layout layout;
        layout.volumes = volumes_of(members, 1'000'000);
        ASSERT_EQ(mount("tmpfs", layout.drive_c.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << std::strerror(errno);
        run_result r = run(layout, {"", "ok", false}, {"--yes"});
        EXPECT_EQ(r.exit, 255) << r.output << r.errors;
        EXPECT_EQ(r.errors, "Write error for file BIG.BIN\n");
        EXPECT_EQ(r.output.find("Write error"), std::string::npos) << r.output;
        EXPECT_EQ(read_host_file(layout.drive_c + "/INSTALL/FIRST.TXT"), "first\r\n");
        EXPECT_FALSE(exists(layout.drive_c + "/INSTALL/BIG.BIN"));
        EXPECT_FALSE(exists(layout.drive_c + "/INSTALL/LAST.TXT"));
        EXPECT_EQ(temporaries_of(layout.drive_c), "");
        EXPECT_EQ(umount(layout.drive_c.c_str()), 0) << std::strerror(errno);
    }
}

// Cancel, or the end of the input, at the prompt for the disk on which a
// compressed member goes on ends as a Cancel anywhere else: the set is not
// damaged, so the decoder says nothing; the member is dropped and the file
// it would replace keeps its content and mode.
TEST(program_text, cancel_inside_a_compressed_member_ends_like_a_cancel_with_nothing_on_standard_error)
{
    const std::string old_content = "the old content\r\n";
    std::vector<set_member> members = {file("FIRST.TXT", "first\r\n", 700'000'000),
                                       file("OLD.TXT", noise(60'000, 4), 700'000'000, 0x20, true),
                                       file("LAST.TXT", "last\r\n", 700'000'000)};
    for (const char *answer : {"cancel", ""}) {
        SCOPED_TRACE(*answer ? "Cancel" : "the end of the input");
        program_layout layout;
        layout.volumes = volumes_of(members, 31'000);
        ASSERT_GE(layout.volumes.size(), 2u);
        std::string target = layout.drive_c + "/INSTALL";
        mkdir(target.c_str(), 0755);
        ASSERT_TRUE(write_host_file(target + "/OLD.TXT", old_content));
        chmod((target + "/OLD.TXT").c_str(), 0444);
        run_result r = run(layout, {"", answer, false}, {"--yes"});
        EXPECT_EQ(r.exit, 5) << r.output << r.errors;
        EXPECT_EQ(r.errors, "");
        ASSERT_EQ(r.prompts.size(), 1u) << r.output;
        EXPECT_EQ(r.output.find("Unexpected EOF"), std::string::npos) << r.output;
        EXPECT_EQ(read_host_file(target + "/FIRST.TXT"), "first\r\n");
        EXPECT_EQ(read_host_file(target + "/OLD.TXT"), old_content);
        struct stat st {};
        ASSERT_EQ(stat((target + "/OLD.TXT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_FALSE(exists(target + "/LAST.TXT"));
        EXPECT_EQ(temporaries_of(layout.drive_c), "");
    }
}

// A member name is outside input: one with a control byte is refused like
// one that would leave the target, and the terminal never receives the
// byte, in the status lines, the summary or the help.
TEST(program_text, a_name_with_a_control_byte_is_refused_and_never_reaches_the_terminal)
{
    std::vector<set_member> members = {file("FIRST.TXT", "first\r\n", 700'000'000),
                                       file("E\x1b[2J\x1b]0;owned\x07.TXT", "hostile\r\n", 700'000'000),
                                       file("LAST.TXT", "last\r\n", 700'000'000)};
    program_layout layout;
    layout.volumes = volumes_of(members, 31'000);
    run_result r = run(layout, {"ok", "ok", true, "help\nok"});
    EXPECT_EQ(r.exit, 0) << r.output << r.errors;
    EXPECT_EQ(r.errors, "");
    const std::string shown = "E^[[2J^[]0;owned^G.TXT";
    EXPECT_NE(std::find(r.status.begin(), r.status.end(), "* * * Can't create " + shown), r.status.end()) << r.output;
    ASSERT_FALSE(r.status.empty());
    EXPECT_EQ(r.status.back(), "Installation incomplete: 1 not installed, the first " + shown);
    EXPECT_NE(r.output.find("the first " + shown + ".  The rest is in place."), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.output.find('\x07'), std::string::npos);
    EXPECT_EQ(read_host_file(layout.drive_c + "/INSTALL/FIRST.TXT"), "first\r\n");
    EXPECT_EQ(read_host_file(layout.drive_c + "/INSTALL/LAST.TXT"), "last\r\n");
    // Beside the two files only the install record and the installer's copy.
    EXPECT_EQ(list_of(layout.drive_c + "/INSTALL"),
              "FIRST.TXT\nLAST.TXT\n\xe2\x80\xb9INSTALL\xe2\x80\xba\n\xe2\x80\xb9INSTALL\xe2\x80\xba.REC\n");
}

// A diskette of a set with checksums on which one byte has changed: the
// member it damages is told, keeps the file it would replace, and the
// installation ends incomplete.
TEST(program_text, a_damaged_diskette_is_found_and_its_member_not_installed)
{
    const std::string old_content = "the old content\r\n";
    std::vector<set_member> members = {file("FIRST.TXT", "first\r\n", 700'000'000),
                                       file("OLD.TXT", noise(60'000, 4), 700'000'000),
                                       file("LAST.TXT", "last\r\n", 700'000'000)};
    program_layout layout;
    layout.volumes = volumes_of(members, 31'000, true);
    ASSERT_EQ(layout.volumes.size(), 2u);
    layout.volumes[1][VOLUME_HEADER_SIZE + 10'000] ^= 0x04;  // in OLD.TXT's data on the second diskette
    std::string target = layout.drive_c + "/INSTALL";
    mkdir(target.c_str(), 0755);
    ASSERT_TRUE(write_host_file(target + "/OLD.TXT", old_content));
    run_result r = run(layout, {"help", "ok", false}, {"--yes"});
    EXPECT_EQ(r.exit, 3) << r.output << r.errors;
    EXPECT_NE(std::find(r.status.begin(), r.status.end(), "* * * Checksum error in OLD.TXT"), r.status.end())
        << r.output;
    ASSERT_FALSE(r.status.empty());
    EXPECT_EQ(r.status.back(), "Installation incomplete: 1 not installed, the first OLD.TXT");
    EXPECT_EQ(read_host_file(target + "/OLD.TXT"), old_content);
    EXPECT_EQ(read_host_file(target + "/FIRST.TXT"), "first\r\n");
    EXPECT_EQ(read_host_file(target + "/LAST.TXT"), "last\r\n");
    EXPECT_EQ(temporaries_of(layout.drive_c), "");
}

// The window module is loaded from the program's own directory or the
// installed library directory only, and only when nobody but root and the
// program's owner can change it: a set copied into a shared folder (as
// SHARED/DISK1) must not run what another user put beside it.  Run as
// nobody, who unpacked the set and owns it; the planted module leaves a
// mark when it is loaded.
TEST(program_text, a_window_module_that_others_could_have_put_there_is_not_loaded)
{
    const bool root = geteuid() == 0;
    const uid_t person = root ? 65534 : geteuid();
    const uid_t other = 12345;  // another local user
    std::vector<set_member> members = {file("A.TXT", "a\r\n", 700'000'000)};
    enum class place { beside_the_program, lib_installer_of_the_folder };
    struct row {
        const char *what;
        mode_t shared_mode;  // of the folder that holds DISK1
        place where;
        mode_t module_mode;
        bool others_module;   // the module belongs to another user
        const char *note;     // a part of the line on why there are no windows
        bool loaded;
    } rows[] = {
        {"planted in ../lib/installer of a set in a sticky shared folder", 01777, place::lib_installer_of_the_folder,
         0755, true, "libinstaller-qt.so is neither beside the program nor in " INSTALLER_MODULE_DIR, false},
        {"beside the program, in a shared folder where others may rename DISK1", 0777, place::beside_the_program, 0644,
         false, "/libinstaller-qt.so is not loaded: others may write ", false},
        {"beside the program, writable by others", 01777, place::beside_the_program, 0666, false,
         "/DISK1/libinstaller-qt.so (mode 0666)", false},
        {"beside the program, another user's", 01777, place::beside_the_program, 0644, true,
         "/DISK1/libinstaller-qt.so belongs to user 12345, neither root nor the program's owner", false},
        // The control: the person's own module in a sticky folder is loaded
        // (and, having no entry, gives the terminal).
        {"the person's own, beside the program in a sticky shared folder", 01777, place::beside_the_program, 0644,
         false, "/DISK1/libinstaller-qt.so has no entry installer_qt_windows", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.others_module && !root)
            continue;
        program_layout layout;
        std::string shared = layout.root + "/shared";
        std::string disk1 = shared + "/DISK1";
        mkdir(shared.c_str(), 0755);
        chmod(shared.c_str(), r.shared_mode);
        mkdir(disk1.c_str(), 0755);
        ASSERT_TRUE(write_host_file(disk1 + "/INSTALL", read_host_file(layout.disk + "/INSTALL")));
        chmod((disk1 + "/INSTALL").c_str(), 0755);
        layout.disk = disk1;
        std::string module_dir = r.where == place::beside_the_program ? disk1 : shared + "/lib/installer";
        mkdir((shared + "/lib").c_str(), 0755);
        mkdir(module_dir.c_str(), 0755);
        std::string module = module_dir + "/libinstaller-qt.so";
        ASSERT_TRUE(write_host_file(module, read_host_file(PLANTED_MODULE)));
        chmod(module.c_str(), r.module_mode);
        std::string marks = layout.root + "/marks";
        mkdir(marks.c_str(), 0755);
        if (root) {
            for (const std::string &p : {disk1, disk1 + "/INSTALL", marks, layout.drive_c})
                ASSERT_EQ(chown(p.c_str(), person, person), 0);
            ASSERT_EQ(chown(module.c_str(), r.others_module ? other : person, r.others_module ? other : person), 0);
            if (r.where == place::lib_installer_of_the_folder) {
                ASSERT_EQ(chown((shared + "/lib").c_str(), other, other), 0);
                ASSERT_EQ(chown(module_dir.c_str(), other, other), 0);
            }
        }
        std::string mark = marks + "/loaded";
        layout.volumes = volumes_of(members, 31'000);
        run_result out = run(layout, {"", "ok", false}, {"--yes"},
                             {{"QT_QPA_PLATFORM", "offscreen"}, {"PLANTED_MODULE_MARK", mark}}, 0, true);
        EXPECT_EQ(exists(mark), r.loaded) << out.windows_note;
        EXPECT_NE(out.windows_note.find(r.note), std::string::npos) << out.windows_note;
        EXPECT_EQ(count_lines(out.windows_note), 1u) << out.windows_note;
        EXPECT_EQ(out.exit, 0) << out.output << out.errors;
        expect_installed(layout.drive_c + "/INSTALL", members);
    }
}

// INSTALL --text --yes | head -2: once nobody reads the output, writing
// it fails and the installation goes on to its end; and a file-size limit
// (ulimit -f) fails the write of a member like a full disk.
TEST(program_text, a_closed_output_or_a_file_size_limit_does_not_kill_the_installation)
{
    const std::string old_content = "the old content\r\n";
    std::vector<set_member> members = {file("FIRST.TXT", "first\r\n", 700'000'000),
                                       file("PACKED.TXT", text_of(300'000, 3), 700'000'000, 0x20, true),
                                       file("OLD.TXT", noise(60'000, 4), 700'000'000)};
    {
        SCOPED_TRACE("the output closed after two lines");
        program_layout layout;
        layout.volumes = {cut_volumes(build_member_stream(members), {})};
        layout.insert_volume(0);
        program_child child(layout, {"--text", "--yes"});
        std::string line;
        for (int i = 0; i < 2; i++)
            ASSERT_TRUE(child.next_line(&line)) << child.output << child.errors;
        child.close_output();
        EXPECT_EQ(child.wait(), 0) << child.errors;
        EXPECT_EQ(child.errors, "");
        expect_installed(layout.drive_c + "/INSTALL", members);
        EXPECT_EQ(temporaries_of(layout.drive_c), "");
    }
    {
        SCOPED_TRACE("a file-size limit below a member");
        program_layout layout;
        layout.volumes = {cut_volumes(build_member_stream(members), {})};
        std::string target = layout.drive_c + "/INSTALL";
        mkdir(target.c_str(), 0755);
        ASSERT_TRUE(write_host_file(target + "/OLD.TXT", old_content));
        run_result r = run(layout, {"", "ok", false}, {"--text", "--yes"}, {}, 200'000);
        // The decoder's failed write ends the program with 255; a stored
        // member's ends the installation as failed.
        EXPECT_EQ(r.exit, 255) << r.output << r.errors;
        EXPECT_EQ(read_host_file(target + "/FIRST.TXT"), "first\r\n");
        EXPECT_EQ(read_host_file(target + "/OLD.TXT"), old_content);
        EXPECT_EQ(temporaries_of(layout.drive_c), "");
    }
}

// A process killed outright passes through none of our code: it leaves
// the one temporary file of the member it was writing, and nothing else.
TEST(program_text, a_child_killed_mid_member_leaves_one_temporary_file_and_the_old_one)
{
    const std::string old_content = "the old content\r\n";
    program_layout layout;
    layout.volumes = volumes_of({file("FIRST.TXT", "first\r\n", 700'000'000), file("OLD.TXT", noise(60'000, 4), 700'000'000)},
                                31'000);
    std::string target = layout.drive_c + "/INSTALL";
    mkdir(target.c_str(), 0755);
    ASSERT_TRUE(write_host_file(target + "/OLD.TXT", old_content));
    layout.insert_volume(0);
    int pid = 0;
    {
        program_child child(layout, {"--yes"});
        pid = child.pid();
        std::string line;
        // At the prompt for disk 2 the worker is inside OLD.TXT.
        while (child.next_line(&line) && line.find("Please place  disk 2") == std::string::npos) {
        }
        ASSERT_TRUE(child.running()) << child.output;
        kill(child.pid(), SIGKILL);
        EXPECT_EQ(child.wait(), -1);
    }
    EXPECT_EQ(read_host_file(target + "/OLD.TXT"), old_content);
    EXPECT_EQ(read_host_file(target + "/FIRST.TXT"), "first\r\n");
    std::string left = temporaries_of(target);
    EXPECT_EQ(count_lines(left), 1u) << left;
    // The process id, its start time and 64 random bits.
    EXPECT_TRUE(std::regex_match(left, std::regex(target + "/\xe2\x82\xacINSTALL-" + std::to_string(pid) +
                                                  "-[0-9]+-[0-9a-f]{16}\\.TMP\n")))
        << left;

    // The next run removes what the killed one left, and installs.
    run_result r = run(layout, {});
    EXPECT_EQ(r.exit, 0) << r.output << r.errors;
    EXPECT_EQ(temporaries_of(target), "");
    EXPECT_EQ(read_host_file(target + "/OLD.TXT"), noise(60'000, 4));
}

}  // namespace

// The progress of a set whose every disk is loaded: in a pipe a line at
// each tenth, on a terminal one line redrawn in place between the status
// lines and left standing when full.
TEST(program_text, progress_comes_at_each_tenth_in_a_pipe_and_in_place_on_a_terminal)
{
    std::vector<set_member> members = {directory("APP", 500'000'000)};
    for (int i = 0; i < 12; i++)
        members.push_back(file("APP\\F" + std::to_string(i) + ".BIN", noise(20'000, i + 1), 946'684'801));
    program_layout layout;
    layout.volumes = volumes_of(members, 31'000);
    ASSERT_GE(layout.volumes.size(), 4u);
    layout.insert_volume(0);
    std::vector<std::string> args = {"--unattended", "--disk", layout.disk};
    for (std::size_t i = 1; i < layout.volumes.size(); i++) {
        std::string folder = layout.root + "/DISK" + std::to_string(i + 1);
        mkdir(folder.c_str(), 0755);
        ASSERT_TRUE(write_host_file(folder + "/INSTALL.ARC", layout.volumes[i]));
        args.insert(args.end(), {"--disk", folder});
    }
    std::string disks = std::to_string(layout.volumes.size());

    {
        SCOPED_TRACE("a pipe");
        program_child child(layout, args);
        EXPECT_EQ(child.wait(), 0) << child.output << child.errors;
        std::vector<std::string> lines;
        std::string line;
        for (std::size_t at = 0; at < child.output.size();) {
            std::size_t end = child.output.find('\n', at);
            lines.push_back(child.output.substr(at, end - at));
            at = end == std::string::npos ? child.output.size() : end + 1;
        }
        int tenth = 0, tenths = 0;
        int disk = 0;
        for (std::size_t i = 0; i < lines.size(); i++) {
            int percent = 0, shown_disk = 0, shown_disks = 0;
            if (std::sscanf(lines[i].c_str(), "  Progress: %d%% (disk %d of %d)", &percent, &shown_disk, &shown_disks) != 3)
                continue;
            // A read of the volume may take more than a tenth at once: the
            // tenth reached is written, once.
            EXPECT_EQ(percent % 10, 0) << lines[i];
            EXPECT_GT(percent / 10, tenth) << lines[i] << "\n" << child.output;
            tenth = percent / 10;
            tenths++;
            EXPECT_GE(shown_disk, disk) << lines[i];
            disk = shown_disk;
            EXPECT_EQ(std::to_string(shown_disks), disks);
            // Full only with the outcome: the summary comes next.
            if (percent == 100) {
                ASSERT_LT(i + 1, lines.size());
                EXPECT_TRUE(starts_with(lines[i + 1], "  Processing: Files installed : ")) << lines[i + 1];
            }
        }
        EXPECT_EQ(tenth, 10) << child.output;
        EXPECT_GE(tenths, 4) << child.output;
        EXPECT_EQ(child.output.find('\r'), std::string::npos);
    }
    {
        SCOPED_TRACE("a terminal");
        std::string command = "script -qec '";
        command += "INSTALLER_DRIVES=C=" + layout.drive_c + " " + layout.disk + "/INSTALL --path TTY";
        for (const std::string &arg : args)
            command += " " + arg;
        command += "' /dev/null < /dev/null";
        std::FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << out;
        EXPECT_TRUE(exists(layout.drive_c + "/TTY/APP/F11.BIN")) << out;
        // Each drawing returns to the line's start and ends without a line
        // feed; the next status line first clears it.  Only the full one
        // stays.
        int last = -1;
        std::size_t drawings = 0;
        for (std::size_t at = out.find("\r  Progress: "); at != std::string::npos;
             at = out.find("\r  Progress: ", at + 1)) {
            drawings++;
            int percent = std::atoi(out.c_str() + at + 13);
            EXPECT_GE(percent, last);
            last = percent;
            std::size_t end = out.find("\x1b[K", at);
            ASSERT_NE(end, std::string::npos);
            EXPECT_EQ(out.substr(at + 1, end - at - 1).find('\n'), std::string::npos);
            if (percent < 100)
                EXPECT_EQ(out.compare(end + 3, 4, "\r\x1b[K"), 0) << out.substr(at, 80);
            else
                EXPECT_TRUE(out.compare(end + 3, 2, "\r\n") == 0 || out.compare(end + 3, 1, "\n") == 0);
        }
        EXPECT_GE(drawings, 2u) << out;
        EXPECT_EQ(last, 100) << out;
        EXPECT_EQ(out.find("  Progress: " + std::to_string(last) + "% (disk"), std::string::npos);
    }
}

// disk PATH at the prompt loads the folder named and looks at it at once.
TEST(program_text, disk_path_at_the_prompt_loads_the_folder_that_holds_the_disk)
{
    std::vector<set_member> members = {directory("APP", 500'000'000)};
    for (int i = 0; i < 4; i++)
        members.push_back(file("APP\\F" + std::to_string(i) + ".BIN", noise(20'000, i + 1), 946'684'801));
    program_layout layout;
    layout.volumes = volumes_of(members, 31'000);
    ASSERT_EQ(layout.volumes.size(), 3u);
    layout.insert_volume(0);
    std::vector<std::string> folders;
    for (std::size_t i = 1; i < layout.volumes.size(); i++) {
        folders.push_back(layout.root + "/elsewhere" + std::to_string(i + 1));
        mkdir(folders.back().c_str(), 0755);
        ASSERT_TRUE(write_host_file(folders.back() + "/INSTALL.ARC", layout.volumes[i]));
    }
    program_child child(layout, {"--yes"});
    std::string line;
    std::size_t answered = 0;
    while (child.next_line(&line)) {
        if (line.find("Commands: ") == 0 && line.find("disk PATH") != std::string::npos && answered < folders.size()) {
            // The volume file stands for its folder.
            child.send("disk " + folders[answered] + (answered == 0 ? "" : "/INSTALL.ARC"));
            answered++;
        }
    }
    EXPECT_EQ(child.wait(), 0) << child.output << child.errors;
    EXPECT_EQ(answered, folders.size()) << child.output;
    EXPECT_NE(child.output.find("Installation Successful!"), std::string::npos) << child.output;
    EXPECT_EQ(read_host_file(layout.drive_c + "/INSTALL/APP/F3.BIN"), members.back().content);
}
