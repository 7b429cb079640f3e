/*
 * Forks a child per index and passes results back through files, because memory written after
 * fork() is not shared. The child sends its standard error and report to files named by its index
 * in one temporary directory. The parent tops up the running children, waits for one to end, maps
 * its pid back to the index and reads the files, so outcomes are in index order whatever order the
 * children finish in.
 */
#include "tests/support/isolated_run.h"

#include "tests/support/install_harness.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Set in the child after fork() and before body runs, so isolated_report has a destination there;
// the parent's copy stays empty.
std::string report_path;

void write_report(const std::string &report)
{
    write_host_file(report_path, report);
}

}  // namespace

void isolated_report(const std::string &report) { write_report(report); }

std::vector<isolated_outcome> run_isolated(std::size_t count, const std::function<std::string(std::size_t)> &body,
                                           int timeout_seconds, int parallel)
{
    if (parallel <= 0)
        parallel = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::string dir = make_temp_dir();
    std::vector<isolated_outcome> outcomes(count);
    std::map<pid_t, std::size_t> running;
    std::size_t next = 0;
    // Output still buffered here would be copied into the children and written again by their own
    // fflush.
    std::fflush(nullptr);
    while (next < count || !running.empty()) {
        while (next < count && static_cast<int>(running.size()) < parallel) {
            std::string base = dir + "/" + std::to_string(next);
            pid_t pid = fork();
            if (pid == 0) {
                int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(err, 2);
                close(err);
                report_path = base + ".report";
                alarm(static_cast<unsigned>(timeout_seconds));
                std::string report = body(next);
                write_report(report);
                std::fflush(nullptr);
                // _exit skips the atexit handlers and static destructors inherited from the
                // parent.
                _exit(0);
            }
            running[pid] = next++;
        }
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0)
            break;
        auto it = running.find(pid);
        if (it == running.end())
            continue;
        isolated_outcome &o = outcomes[it->second];
        std::string base = dir + "/" + std::to_string(it->second);
        running.erase(it);
        if (WIFEXITED(status)) {
            o.exit_status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            o.timed_out = WTERMSIG(status) == SIGALRM;
            o.signalled = !o.timed_out;
        }
        o.standard_error = read_host_file(base + ".err");
        o.report = read_host_file(base + ".report");
    }
    remove_tree(dir);
    return outcomes;
}
