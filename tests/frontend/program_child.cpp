#include "tests/frontend/program_child.h"

#include "tests/support/install_harness.h"
#include "tools/set_writer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// A child that has said nothing for this long is stuck; the guard ends it
// so that the test fails instead of hanging.
constexpr int SILENT_AFTER_MS = 120000;

}  // namespace

program_layout::program_layout()
{
    root = make_temp_dir();
    disk = root + "/disk";
    drive_c = root + "/c";
    mkdir(disk.c_str(), 0755);
    mkdir(drive_c.c_str(), 0755);
    std::string program = read_host_file(INSTALLER_PROGRAM);
    EXPECT_FALSE(program.empty()) << INSTALLER_PROGRAM;
    EXPECT_TRUE(write_host_file(disk + "/INSTALL", program));
    chmod((disk + "/INSTALL").c_str(), 0755);
}

void program_layout::add_window_module() const
{
    std::string module = read_host_file(INSTALLER_WINDOW_MODULE);
    EXPECT_FALSE(module.empty()) << INSTALLER_WINDOW_MODULE;
    EXPECT_TRUE(write_host_file(disk + "/libinstaller-qt.so", module));
}

program_layout::~program_layout() { remove_tree(root); }

void program_layout::insert_volume(std::size_t i) const
{
    EXPECT_TRUE(write_host_file(disk + "/INSTALL.ARC", volumes.at(i)));
}

program_child::program_child(const program_layout &layout, const std::vector<std::string> &args,
                             const std::map<std::string, std::string> &env, long file_size_limit, bool as_nobody,
                             const std::vector<std::string> &wrapper)
{
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        std::size_t eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "INSTALLER_DRIVES", "INSTALLER_DISKS", "TZ"})
        vars.erase(name);
    vars["INSTALLER_DRIVES"] = "C=" + layout.drive_c;
    // What the program leaves in TMPDIR when it is killed (the changer's
    // private directory, Qt's runtime directory) goes with the layout,
    // unless the test looks into a TMPDIR of its own.  As open as /tmp,
    // for a program run as nobody.
    std::string tmp = layout.root + "/tmp";
    if (mkdir(tmp.c_str(), 01777) == 0)
        chmod(tmp.c_str(), 01777);
    vars["TMPDIR"] = tmp;
    for (const auto &[name, value] : env) {
        if (value.empty())
            vars.erase(name);
        else
            vars[name] = value;
    }
    std::vector<std::string> env_strings;
    for (const auto &[name, value] : vars)
        env_strings.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string program = layout.program.empty() ? layout.disk + "/INSTALL" : layout.program;
    std::vector<std::string> arg_strings = wrapper;
    if (as_nobody && geteuid() == 0) {
        // The scratch directory is the test's own; nobody needs a way in.
        chmod(layout.root.c_str(), 0755);
        arg_strings = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    arg_strings.push_back(program);
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : arg_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only calls that are safe between fork and exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The signals as a shell gives them: the test ignores SIGPIPE, and
        // the program must ignore SIGPIPE and SIGXFSZ itself, so that a
        // write to a closed pipe or past the limit fails instead of
        // killing it.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        if (file_size_limit > 0) {
            rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // The child may end before it reads all its input.
    signal(SIGPIPE, SIG_IGN);
}

program_child::~program_child()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0)
            close(fd);
    }
}

bool program_child::pump()
{
    pollfd fds[2];
    nfds_t n = 0;
    for (int fd : {out_, err_}) {
        if (fd >= 0)
            fds[n++] = {fd, POLLIN, 0};
    }
    if (n == 0)
        return false;
    int ready = poll(fds, n, SILENT_AFTER_MS);
    if (ready == 0) {
        ADD_FAILURE() << "the installer said nothing for " << SILENT_AFTER_MS << " ms; its output so far:\n" << output;
        kill(pid_, SIGKILL);
    }
    for (nfds_t i = 0; i < n; i++) {
        if (!fds[i].revents && ready != 0)
            continue;
        char buffer[4096];
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        bool is_out = fds[i].fd == out_;
        if (got > 0) {
            (is_out ? output : errors).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(fds[i].fd);
            (is_out ? out_ : err_) = -1;
        }
    }
    return true;
}

bool program_child::next_line(std::string *line)
{
    for (;;) {
        std::size_t end = output.find('\n', taken_);
        if (end != std::string::npos) {
            *line = output.substr(taken_, end - taken_);
            taken_ = end + 1;
            return true;
        }
        if (out_ < 0 || !pump())
            return false;
    }
}

void program_child::send(const std::string &line)
{
    std::string text = line + "\n";
    if (in_ >= 0 && write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        close_input();
}

void program_child::close_output()
{
    if (out_ >= 0)
        close(out_);
    out_ = -1;
}

void program_child::close_input()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

int program_child::wait()
{
    close_input();
    while (pump()) {
    }
    if (pid_ > 0 && waitpid(pid_, &status_, 0) == pid_)
        pid_ = -1;
    return pid_ < 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool program_child::running()
{
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_)
        pid_ = -1;
    return pid_ > 0;
}
