// Runs a piece of a test in a child process of its own, so that a path
// that ends the process (the decoder's fatal errors) or a hang can be
// observed from outside: the exit status, what it wrote to standard error,
// and a report it hands back.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct isolated_outcome {
    bool timed_out = false;
    bool signalled = false;  // ended by a signal: a crash
    int exit_status = -1;
    std::string standard_error;
    std::string report;      // what the body returned, or gave isolated_report before ending
};

// Runs body(i) for i in [0, count) in child processes, up to `parallel` at
// once, each killed after timeout_seconds.
std::vector<isolated_outcome> run_isolated(std::size_t count, const std::function<std::string(std::size_t)> &body,
                                           int timeout_seconds = 30, int parallel = 0);

// In a child: sets the report that goes back even when the child ends
// through process_exit.
void isolated_report(const std::string &report);
