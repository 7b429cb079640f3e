/*
 * Starts host tools with posix_spawn and gathers what they print and how they end. Each starting
 * call sets up the child's descriptors 0 to 2 and hands them to spawn_tool, which merges the
 * environment, finds the program's file and resets the signals. run_tool then reads its pipes to
 * the end and reaps the child itself, while a child begun by start_tool or start_tool_reading
 * stays unreaped until its process id goes to finish_tool. The table of found tools is the only
 * state kept between calls.
 */
#include "platform/run_tool.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Inherited variables come first, less those that env replaces or drops, then the NAME=VALUE
// entries of env in their own order.
std::vector<std::string> merged_environment(const std::vector<std::string> &env)
{
    std::vector<std::string> result;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &add : env) {
            std::size_t eq = add.find('=');
            // The '=' is tested first, so "A=*" is an assignment and no pattern. With "LC_*" three
            // characters are compared: LC_ALL goes, LANG stays, and so does a variable named LC,
            // being shorter than the prefix.
            if (eq != std::string::npos)
                replaced |= add.compare(0, eq, name) == 0 && eq == name.size();
            else if (!add.empty() && add.back() == '*')
                replaced |= name.compare(0, add.size() - 1, add, 0, add.size() - 1) == 0;
            else
                replaced |= add == name;
        }
        if (!replaced)
            result.push_back(std::move(entry));
    }
    for (const std::string &add : env)
        if (add.find('=') != std::string::npos)
            result.push_back(add);
    return result;
}

// The tool's file, found on PATH once: a search in the child would try
// every directory of PATH while this process waits for the child's exec.
std::string tool_file(const std::string &name)
{
    static std::mutex mutex;
    // Misses are kept too, as the bare name, so a tool installed or a PATH changed after the first
    // lookup of a name goes unnoticed.
    static std::map<std::string, std::string> found;
    if (name.find('/') != std::string::npos)
        return name;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = found.find(name);
    if (it != found.end())
        return it->second;
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::string file = name;  // not found: the spawn reports it
    // An empty element of PATH means the current directory. With "/usr/bin::/bin" the passes start
    // at 0, 9 and 10 and try /usr/bin, . and /bin; the <= gives a trailing ':' its empty element
    // as well.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            file = candidate;
            break;
        }
        start = end + 1;
    }
    found[name] = file;
    return file;
}

// A slot of -1 was never opened or is already closed; run_tool resets the ends it closes early, so
// none is closed twice.
void close_pipe(int fds[2])
{
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0)
            close(fds[i]);
}

// Starts argv with the environment merged with env and the given file
// actions, which it destroys.  Returns posix_spawn's result.
int spawn_tool(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               posix_spawn_file_actions_t *actions, pid_t *pid)
{
    // posix_spawn takes arrays of bare pointers ending in a null. They point into the strings of
    // argv and environment, so both must stay unchanged until it returns.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment = merged_environment(env);
    std::vector<char *> envp;
    for (const std::string &e : environment)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::string file = tool_file(argv[0]);
    // The tool starts with the signals as a shell would give them: none
    // blocked (the installer blocks the polite ones for its own signal
    // thread) and none ignored (it ignores SIGPIPE and SIGXFSZ).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(pid, file.c_str(), actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(actions);
    return rc;
}

}  // namespace

int run_tool(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string *output,
             std::string *errors)
{
    if (argv.empty())
        return -1;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps a tool that another thread starts meanwhile from inheriting a writing
    // end, which would hold off the end of input here. The copies that dup2 makes as 1 and 2 lack
    // the flag, so this child keeps them.
    if ((output != nullptr && pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (errors != nullptr && pipe2(err_pipe, O_CLOEXEC) != 0)) {
        if (errors != nullptr)
            *errors = std::string("cannot make a pipe: ") + std::strerror(errno);
        close_pipe(out_pipe);
        close_pipe(err_pipe);
        return -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output != nullptr)
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errors != nullptr)
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    pid_t pid;
    int rc = spawn_tool(argv, env, &actions, &pid);
    // The parent's writing ends must go before the reading starts: while one is open, read never
    // reports the end and the loop below would not finish.
    if (out_pipe[1] >= 0) {
        close(out_pipe[1]);
        out_pipe[1] = -1;
    }
    if (err_pipe[1] >= 0) {
        close(err_pipe[1]);
        err_pipe[1] = -1;
    }
    if (rc != 0) {
        if (errors != nullptr)
            *errors = "cannot run " + argv[0] + ": " + std::strerror(rc);
        close_pipe(out_pipe);
        close_pipe(err_pipe);
        return -1;
    }

    // Both outputs at once, so that a tool that fills one pipe while we
    // wait on the other cannot stall.
    struct pollfd fds[2];
    std::string *sinks[2] = {output, errors};
    int open_count = 0;
    fds[0] = {out_pipe[0], POLLIN, 0};
    fds[1] = {err_pipe[0], POLLIN, 0};
    for (const pollfd &p : fds)
        open_count += p.fd >= 0;
    // On the heap: the installation worker that runs the changer has the
    // old system's small stack.
    std::vector<char> buffer(65536);
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            // Any event counts, not just POLLIN: a closed pipe may show POLLHUP alone, and the
            // read then returns 0 and retires it.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    // Something is still open only after poll failed. Closing it makes a tool that goes on writing
    // get SIGPIPE instead of blocking on a full pipe while waitpid waits for it.
    for (const pollfd &p : fds)
        if (p.fd >= 0)
            close(p.fd);

    int status;
    // The wait comes after the pipes are drained, because a tool blocked on a full pipe would not
    // exit.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (errors != nullptr)
        *errors += argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
}

long start_tool(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    if (argv.empty())
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = spawn_tool(argv, env, &actions, &pid);
    return rc == 0 ? static_cast<long>(pid) : -1;
}

long start_tool_reading(const std::vector<std::string> &argv, const std::vector<std::string> &env, int *output)
{
    *output = -1;
    // On success the caller owns the reading end. It has to read to the end or close it before
    // finish_tool, or a tool that prints more than the pipe holds never exits.
    int out_pipe[2];
    if (argv.empty() || pipe2(out_pipe, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = spawn_tool(argv, env, &actions, &pid);
    close(out_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        return -1;
    }
    *output = out_pipe[0];
    return static_cast<long>(pid);
}

int finish_tool(long pid)
{
    // Lets the -1 of a failed start be passed in. For waitpid -1 means any child and 0 any of the
    // process group, so it could take another tool's status.
    if (pid <= 0)
        return -1;
    int status;
    while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string make_private_dir(const std::string &prefix, std::string *error)
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the final name over the six X in place, hence a writable copy with its own
    // terminating null; pattern stays whole for the message.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        *error = "cannot make a temporary directory " + pattern + ": " + std::strerror(errno);
        return std::string();
    }
    return name.data();
}
