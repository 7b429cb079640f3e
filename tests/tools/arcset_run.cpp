/*
 * Gives the arcset tests a child process to run and trees of files to run it on. run_arcset backs
 * the child's three standard streams with files in a fresh temporary directory, waits for it, then
 * collects the exit status and text and removes the directory. make_tree lays out sources with
 * fixed times and modes, and read_volumes picks up a finished set from its numbered disk
 * directories.
 */
#include "tests/tools/arcset_run.h"

#include "tests/support/install_harness.h"
#include "tools/set_writer.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

arcset_result run_arcset(const std::vector<std::string> &args, const std::string &input,
                         const std::vector<std::pair<std::string, std::string>> &env)
{
    std::string dir = make_temp_dir();
    std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
    write_host_file(in, input);

    std::vector<std::string> argv_text{ARCSET_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The pointers reach into argv_text, so that vector must not change from here to execve.
    std::vector<char *> argv;
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++) {
        bool replaced = false;
        // The '=' test keeps a name from matching a longer one: A does not replace AB=1. An equal
        // prefix means *e has at least name.size() characters, so the index stays within the
        // string.
        for (const auto &[name, value] : env)
            if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=')
                replaced = true;
        if (!replaced)
            env_text.push_back(*e);
    }
    for (const auto &[name, value] : env)
        env_text.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int in_fd = open(in.c_str(), O_RDONLY);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
        // from the test process, and 127 becomes the status the test sees.
        _exit(127);
    }
    close(in_fd);
    close(out_fd);
    close(err_fd);
    int wstatus = 0;
    arcset_result r;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    r.out = read_host_file(out);
    r.err = read_host_file(err);
    remove_tree(dir);
    return r;
}

void make_tree(const std::string &root, const std::vector<tree_file> &files, std::int64_t dir_mtime)
{
    mkdir(root.c_str(), 0755);
    std::vector<std::string> dirs;
    for (const tree_file &f : files) {
        // For a/b/c.txt this makes a, then a/b. mkdir succeeds just for a new directory, so each
        // is listed once.
        for (std::size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
            std::string d = root + "/" + f.path.substr(0, slash);
            if (mkdir(d.c_str(), 0755) == 0)
                dirs.push_back(d);
        }
        std::string path = root + "/" + f.path;
        if (f.path.back() == '/') {
            continue;
        }
        write_host_file(path, f.content);
        struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
        if (f.read_only || f.executable)
            chmod(path.c_str(), (f.read_only ? 0444 : 0644) | (f.executable ? 0111 : 0));
    }
    // Done last, because creating a file in a directory moves the directory's modification time.
    for (const std::string &d : dirs) {
        struct timespec times[2] = {{dir_mtime, 0}, {dir_mtime, 0}};
        utimensat(AT_FDCWD, d.c_str(), times, 0);
    }
}

std::vector<std::string> read_volumes(const std::string &out_dir, const std::string &name)
{
    std::vector<std::string> volumes;
    // A gap ends the search: with DISK1 and DISK3 present, only the first is read.
    for (int disk = 1;; disk++) {
        std::string path = out_dir + "/DISK" + std::to_string(disk) + "/" + name;
        if (!host_exists(path))
            break;
        volumes.push_back(read_host_file(path));
    }
    return volumes;
}

bool host_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
