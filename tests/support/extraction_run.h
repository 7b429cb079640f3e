// One extraction of a set, whatever becomes of it: the result, every
// message, the members that came out whole, what was written outside the
// target, and, when the installer would have ended the process (the
// decoder's fatal errors), the exit status and what went to standard
// error.  The process end is caught through the process-end hook, so many
// runs fit in one test process.
#pragma once

#include "tools/set_writer.h"

#include <functional>
#include <string>
#include <vector>

struct extraction_outcome {
    int exit_status = 0;       // as the process would end; 0 when extract_archive returned
    std::string standard_error;
    int result = -1;           // extract_archive's result; -1 when the process ended
    std::vector<std::string> status;
    std::vector<std::string> whole;  // names of the file members installed byte for byte
    std::vector<std::string> damaged;  // names of the file members whose name holds other bytes
    std::string outside;       // what lies outside the target, empty when clean
    std::string temporaries;   // temporary files left in the target, empty when none
    long handle_misses = 0;    // calls on handles that were not open, during the run

    std::string last_status() const { return status.empty() ? std::string() : status.back(); }
    bool shows(const std::string &message) const;
    bool is_whole(const std::string &name) const;
    std::string describe() const;
};

// Extracts volumes; members name what should come out.  Each disk prompt
// is answered with the volume it asks for, when there is one, and with
// Cancel after a handful of prompts.  before_run runs just before the
// extraction (to install a fault hook, for instance), after_run just after
// it, while the target is still there.
extraction_outcome run_extraction(const std::vector<std::string> &volumes, const std::vector<set_member> &members,
                                  const std::function<void()> &before_run = {},
                                  const std::function<void()> &after_run = {});

// Checks that a run ended in one of the ways the installer knows.
void expect_a_known_end(const extraction_outcome &o);

extern const char *const unexpected_eof_message;  // the status line's
extern const char *const fatal_unexpected_eof;    // the decoder's, on standard error
