// The real program in real windows: an X server of its own (Xvfb) with a
// window manager (openbox), driven from the keyboard with xdotool, as a
// person would.  INSTALLER_SCREENSHOTS names a directory that receives a
// picture of each dialog.
#include "tests/frontend/program_child.h"
#include "tests/frontend/sample_set.h"
#include "tools/floppy_image.h"
#include "tests/support/install_harness.h"

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool have(const char *tool)
{
    std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Runs a shell command; returns its standard output and sets *status.
std::string command_output(const std::string &command, int *status = nullptr)
{
    std::string out;
    FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return out;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A server or window manager of the test's own, ended with it.
class background {
public:
    // Its standard error goes to errors_to when that is given, for a
    // failure's message.
    background(std::vector<std::string> args, const std::string &display, int keep_fd = -1,
               const std::string &errors_to = "")
    {
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string display_var = "DISPLAY=" + display;
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (!errors_to.empty()) {
                int log = open(errors_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (log >= 0)
                    dup2(log, 2);
            }
            if (keep_fd >= 0)
                fcntl(keep_fd, F_SETFD, 0);
            if (!display.empty())
                putenv(display_var.data());
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    // How it ended, or empty while it runs.
    std::string ended()
    {
        int status;
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_)
            return std::string();
        pid_ = -1;
        return WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                 : "killed by signal " + std::to_string(WTERMSIG(status));
    }

    ~background()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

class program_window : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have("Xvfb"))
            GTEST_SKIP() << "Xvfb (xvfb) is not installed";
        // With an X server at hand the rest must be there too.
        for (const char *tool : {"openbox", "xdotool", "xprop"})
            ASSERT_TRUE(have(tool)) << tool << " is not installed (openbox, xdotool, x11-utils)";
        // Xvfb writes its display number to the descriptor once it takes
        // connections.
        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        server_ = std::make_unique<background>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"},
            "", ready[1], server_log());
        close(ready[1]);
        std::string number;
        char c;
        while (read(ready[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(ready[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display_ = ":" + number;
        // On a loaded machine openbox has been seen to exit 1 at its start,
        // without a word; one that ends before it announces itself is
        // started again, twice at most.
        auto announced = [&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; };
        std::string ended;
        for (int attempt = 0; attempt < 3; attempt++) {
            window_manager_ = std::make_unique<background>(std::vector<std::string>{"openbox", "--sm-disable"},
                                                           display_, -1, window_manager_log());
            ended.clear();
            poll_until([&] {
                if (announced())
                    return true;
                ended = window_manager_->ended();
                return !ended.empty();
            });
            if (ended.empty())
                break;
        }
        ASSERT_TRUE(ended.empty() && announced())
            << "openbox did not start on " << display_ << " (" << ended << "); it said: "
            << read_host_file(window_manager_log()) << "; the server (" << server_->ended()
            << ") said: " << read_host_file(server_log());
    }

    void TearDown() override
    {
        unlink(window_manager_log().c_str());
        unlink(server_log().c_str());
    }

    static std::string server_log() { return ::testing::TempDir() + "xvfb-" + std::to_string(getpid()) + ".log"; }
    static std::string window_manager_log()
    {
        return ::testing::TempDir() + "openbox-" + std::to_string(getpid()) + ".log";
    }

    std::string x(const std::string &command, int *status = nullptr)
    {
        return command_output("DISPLAY=" + display_ + " " + command, status);
    }

    // Polls a state of the desktop or the disk.  The bound only turns a
    // hang into a failure; the pause leaves the processor to the program,
    // the server and the window manager on a small machine.
    template <class F>
    bool poll_until(F ready)
    {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            if (ready())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ready();
    }

    // The window's id, or empty when it did not appear while the program
    // ran.
    std::string window_named(const std::string &title, program_child &program)
    {
        std::string id;
        poll_until([&] {
            id = x("xdotool search --onlyvisible --name '^" + title + "$'");
            return !id.empty() || !program.running();
        });
        if (std::size_t nl = id.find('\n'); nl != std::string::npos)
            id.resize(nl);
        return id;
    }

    void screenshot(const std::string &name)
    {
        const char *dir = std::getenv("INSTALLER_SCREENSHOTS");
        if (dir && *dir)
            x("import -window root " + std::string(dir) + "/" + name + ".png");
    }

    // The frame's centre (the window and the decorations that openbox puts
    // around it) less the desktop's: (0, 0) when centred.
    std::pair<int, int> off_centre(const std::string &window)
    {
        int left_x = 0, top_y = 0, w = 0, h = 0, left = 0, right = 0, top = 0, bottom = 0;
        std::string info = x("xwininfo -id " + window);
        std::sscanf(info.c_str() + info.find("Absolute upper-left X:"), "Absolute upper-left X: %d", &left_x);
        std::sscanf(info.c_str() + info.find("Absolute upper-left Y:"), "Absolute upper-left Y: %d", &top_y);
        std::sscanf(info.c_str() + info.find("Width:"), "Width: %d", &w);
        std::sscanf(info.c_str() + info.find("Height:"), "Height: %d", &h);
        std::string extents = x("xprop -id " + window + " _NET_FRAME_EXTENTS");
        std::size_t eq = extents.find('=');
        if (eq != std::string::npos)
            std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom);
        int frame_w = w + left + right, frame_h = h + top + bottom;
        return {(left_x - left) * 2 + frame_w - 1024, (top_y - top) * 2 + frame_h - 768};
    }

    // Centred to the pixel (an odd difference rounds), once the window
    // manager has framed the window.
    void expect_centred(const std::string &window, const char *what)
    {
        SCOPED_TRACE(what);
        std::pair<int, int> off;
        poll_until([&] {
            off = off_centre(window);
            return std::abs(off.first) <= 2 && std::abs(off.second) <= 2;
        });
        EXPECT_LE(std::abs(off.first), 2) << "twice the frame's distance from the centre, across";
        EXPECT_LE(std::abs(off.second), 2) << "twice the frame's distance from the centre, down";
    }

    // The Motif hints ask for a title bar and a border, and for moving and
    // closing only: no window menu, no minimise, no maximise.
    void expect_title_bar_only(const std::string &window)
    {
        EXPECT_NE(x("xprop -id " + window + " _MOTIF_WM_HINTS").find("= 0x3, 0x24, 0xa, 0x0, 0x0"), std::string::npos)
            << x("xprop -id " + window + " _MOTIF_WM_HINTS");
    }

    // The environment of a program on this display, with a runtime
    // directory of its own for Qt.
    std::map<std::string, std::string> display_environment(const program_layout &layout)
    {
        std::string runtime = layout.root + "/runtime";
        mkdir(runtime.c_str(), 0700);
        return {{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", runtime}};
    }

    // The program on the sample set, its first disk in the drive, on this
    // display.
    std::unique_ptr<program_child> start(program_layout &layout)
    {
        layout.add_window_module();
        layout.volumes = sample_volumes();
        layout.insert_volume(0);
        return std::make_unique<program_child>(layout, std::vector<std::string>{}, display_environment(layout));
    }

    void press_return_in(const std::string &window)
    {
        x("xdotool windowactivate --sync " + window + " key --clearmodifiers Return");
    }

    std::unique_ptr<background> server_;
    std::unique_ptr<background> window_manager_;
    std::string display_;
};

// What an ended program wrote, for a failure's message.
std::string said(program_child &program)
{
    if (program.running())
        return "(still running)";
    program.wait();
    return program.output + program.errors;
}

bool installed(const std::string &target)
{
    for (const set_member &m : sample_members()) {
        std::string host = target + "/" + m.name;
        for (char &c : host) {
            if (c == '\\')
                c = '/';
        }
        struct stat st {};
        if (lstat(host.c_str(), &st) != 0)
            return false;
        if (!m.directory && (read_host_file(host) != m.content || st.st_mtime != (m.write_time & ~1) ||
                             ((st.st_mode & 0222) == 0) != ((m.attributes & 0x01) != 0)))
            return false;
    }
    return true;
}

TEST_F(program_window, installs_from_two_disks_with_the_keyboard)
{
    program_layout layout;
    std::unique_ptr<program_child> started = start(layout);
    program_child &program = *started;

    std::string setup = window_named("INSTALL Install", program);
    ASSERT_FALSE(setup.empty()) << "no setup dialog; the program said: " << said(program);
    EXPECT_EQ(x("xprop -id " + setup + " WM_TRANSIENT_FOR").find("window id"), std::string::npos)
        << "the setup dialog must be a window of its own, in the task list";
    expect_title_bar_only(setup);
    expect_centred(setup, "the setup dialog");
    screenshot("setup");
    press_return_in(setup);

    std::string prompt = window_named("Insert Disk", program);
    ASSERT_FALSE(prompt.empty()) << "no disk prompt; the program said: " << said(program);
    char setup_hex[32];
    std::snprintf(setup_hex, sizeof setup_hex, "0x%lx", std::strtoul(setup.c_str(), nullptr, 10));
    EXPECT_NE(x("xprop -id " + prompt + " WM_TRANSIENT_FOR").find(setup_hex), std::string::npos)
        << "the disk prompt must stay above the setup dialog";
    expect_title_bar_only(prompt);
    expect_centred(prompt, "the disk prompt");
    // Disk 1 is still in the drive: the prompt comes again, saying why.
    press_return_in(prompt);
    EXPECT_TRUE(poll_until([&] {
        std::string again = window_named("Insert Disk", program);
        return !again.empty() && again != prompt;
    })) << "no second prompt";
    prompt = window_named("Insert Disk", program);
    ASSERT_FALSE(prompt.empty()) << said(program);
    // Minimised by the window manager, which offers it anyway, the prompt
    // comes back: nothing else could bring it back.
    x("xdotool windowminimize --sync " + prompt);
    EXPECT_TRUE(poll_until([&] { return x("xdotool search --onlyvisible --name '^Insert Disk$'").find(prompt) != std::string::npos; }))
        << "the minimised prompt stayed away";
    expect_centred(prompt, "the prompt back from being minimised");
    screenshot("prompt-after-wrong-disk");
    layout.insert_volume(1);
    press_return_in(prompt);

    std::string target = layout.drive_c + "/INSTALL";
    EXPECT_TRUE(poll_until([&] { return installed(target) || !program.running(); }));
    EXPECT_TRUE(installed(target)) << "the sample set was not installed; the program said: " << said(program);
    screenshot("complete");
    // OK ends the program once the worker has enabled it again; until then
    // Enter does nothing.
    EXPECT_TRUE(poll_until([&] {
        press_return_in(setup);
        return !program.running();
    }));
    EXPECT_EQ(program.wait(), 0) << program.errors;
}

// Floppy images through the changer: with --yes nobody is there to answer
// a disk prompt, so the program ends only if none was shown (a silent
// program is ended by the child's guard, and fails).
TEST_F(program_window, installs_from_floppy_images_with_no_prompt)
{
    program_layout layout;
    std::vector<std::string> volumes = sample_volumes();
    std::string images;
    for (std::size_t i = 0; i < volumes.size(); i++) {
        std::string volume = layout.root + "/volume" + std::to_string(i + 1);
        std::string image = layout.root + "/DISK" + std::to_string(i + 1) + ".IMG";
        ASSERT_TRUE(write_host_file(volume, volumes[i]));
        std::string error;
        ASSERT_TRUE(write_floppy_image(image, *floppy_geometry_named("1.44M"), "SAMPLE", 1, {{volume, "INSTALL.ARC"}},
                                       &error))
            << error;
        images += (images.empty() ? "" : ";") + image;
    }
    std::map<std::string, std::string> environment = display_environment(layout);
    environment["INSTALLER_DISKS"] = images;
    program_child program(layout, {"--yes"}, environment);
    EXPECT_EQ(program.wait(), 0) << program.output << program.errors;
    EXPECT_TRUE(installed(layout.drive_c + "/INSTALL")) << program.output << program.errors;
}

// The decoder's fatal messages go to standard error, which no window
// shows: in windows the person sees them in a box before the program ends.
TEST_F(program_window, a_decoder_error_is_shown_in_a_box_before_the_program_ends)
{
    set_member first = file_member("FIRST.TXT", "first\r\n");
    set_member packed = file_member("PACKED.TXT", "text", true);
    packed.stored_data = "this is not an LZW stream";
    program_layout layout;
    layout.add_window_module();
    layout.volumes = cut_volumes(build_member_stream({first, packed}), {});
    layout.insert_volume(0);
    program_child program(layout, {"--yes"}, display_environment(layout));

    std::string box = window_named("Installation failed", program);
    ASSERT_FALSE(box.empty()) << "no failure box; the program said: " << said(program);
    EXPECT_TRUE(program.running()) << "the program ended before the box was closed";
    screenshot("decoder-error");
    press_return_in(box);
    EXPECT_EQ(program.wait(), 1);
    EXPECT_EQ(program.errors.find("file not in compressed format\n"), 0u) << program.errors;
    EXPECT_EQ(read_host_file(layout.drive_c + "/INSTALL/FIRST.TXT"), "first\r\n");
    EXPECT_EQ(temporary_files_in(layout.drive_c), "");
}

// Qt is given the program's name only: an option of Qt's among ours is
// a value like any other, and the windows open with the person's presets.
TEST_F(program_window, qt_never_takes_an_argument_of_ours)
{
    for (const char *value : {"-reverse", "-platform"}) {
        SCOPED_TRACE(value);
        program_layout layout;
        layout.add_window_module();
        layout.volumes = sample_volumes();
        layout.insert_volume(0);
        std::string drive_d = layout.root + "/d";
        mkdir(drive_d.c_str(), 0755);
        std::map<std::string, std::string> environment = display_environment(layout);
        environment["INSTALLER_DRIVES"] = "C=" + layout.drive_c + ";D=" + drive_d;
        // Both disks loaded: with --yes nobody answers a prompt.
        std::string disk2 = layout.root + "/disk2";
        mkdir(disk2.c_str(), 0755);
        ASSERT_TRUE(write_host_file(disk2 + "/INSTALL.ARC", layout.volumes.at(1)));
        environment["INSTALLER_DISKS"] = layout.disk + ";" + disk2;
        program_child program(layout, {"--drive", "D:", "--path", value, "--yes"}, environment);
        EXPECT_EQ(program.wait(), 0) << program.output << program.errors;
        EXPECT_EQ(program.errors, "");
        EXPECT_TRUE(installed(drive_d + "/" + value)) << program.output << program.errors;
    }
}

// The display goes away (the X server ends) while a disk prompt waits in
// the middle of a member: the run ends as a hang-up does, through the same
// cleanup: no temporary file, no copy of a volume file, the old file kept.
TEST_F(program_window, the_loss_of_the_display_ends_the_run_with_nothing_left_behind)
{
    const std::string old_content = "the old content\r\n";
    std::string noise(60'000, '\0');
    unsigned seed = 5;
    for (char &c : noise) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    program_layout layout;
    layout.add_window_module();
    std::vector<std::string> volumes =
        cut_volumes(build_member_stream({file_member("FIRST.TXT", "first\r\n"), file_member("OLD.TXT", noise)}),
                    {31'000});
    std::string volume = layout.root + "/volume1";
    std::string image = layout.root + "/DISK1.IMG";
    ASSERT_TRUE(write_host_file(volume, volumes.at(0)));
    std::string error;
    ASSERT_TRUE(write_floppy_image(image, *floppy_geometry_named("1.44M"), "", 1, {{volume, "INSTALL.ARC"}}, &error))
        << error;
    std::string target = layout.drive_c + "/INSTALL";
    mkdir(target.c_str(), 0755);
    ASSERT_TRUE(write_host_file(target + "/OLD.TXT", old_content));
    std::string tmp = layout.root + "/tmp";
    mkdir(tmp.c_str(), 0700);
    std::map<std::string, std::string> environment = display_environment(layout);
    environment["INSTALLER_DISKS"] = image;
    environment["TMPDIR"] = tmp;
    program_child program(layout, {"--yes"}, environment);
    ASSERT_FALSE(window_named("Insert Disk", program).empty()) << "no disk prompt; the program said: " << said(program);
    EXPECT_NE(temporary_files_in(target), "") << "the member in flight has no temporary file";
    window_manager_.reset();
    server_.reset();
    EXPECT_EQ(program.wait(), 128 + SIGHUP) << program.errors;
    EXPECT_NE(program.errors.find("INSTALL: the display was lost: cancelled\n"), std::string::npos) << program.errors;
    EXPECT_EQ(read_host_file(target + "/OLD.TXT"), old_content);
    EXPECT_EQ(read_host_file(target + "/FIRST.TXT"), "first\r\n");
    EXPECT_EQ(temporary_files_in(layout.drive_c), "");
    EXPECT_EQ(command_output("ls -A " + tmp), "") << "the copies of the volume files stay behind";
}

// Closing from the window manager (Alt+F4) is Cancel.
TEST_F(program_window, alt_f4_cancels)
{
    program_layout layout;
    std::unique_ptr<program_child> started = start(layout);
    program_child &program = *started;
    std::string setup = window_named("INSTALL Install", program);
    ASSERT_FALSE(setup.empty()) << said(program);
    // A key sent while the window manager still takes the window in may
    // be lost; another is sent until the program ends.
    EXPECT_TRUE(poll_until([&] {
        x("xdotool windowactivate --sync " + setup + " key --clearmodifiers alt+F4");
        return !program.running();
    })) << "Alt+F4 did not close the setup dialog";
    EXPECT_EQ(program.wait(), 0) << program.errors;
    struct stat st {};
    EXPECT_NE(stat((layout.drive_c + "/INSTALL").c_str(), &st), 0) << "Alt+F4 pressed OK";
}

}  // namespace
