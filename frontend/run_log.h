// The run's log file (--log FILE): one line for each status text, each
// prompt and its answer, each message box, and the run's end, each line
// headed by the local time in ISO 8601.  Nothing is written while no log
// is open.
#pragma once

// Opens path for appending, creating it with mode 0600.  False, with
// errno, when it cannot be opened.  Called once, before any dialog.
bool run_log_open(const char *path);

// One line "TIME kind: text"; text is code page 437, as the dialogs hold
// it, and is written as UTF-8 with its line breaks as " / ".  Each line
// goes to the file in one write, appended (O_APPEND), so that lines of the
// two threads, or of two runs logging into one file, never mix.  Callable
// from any thread.
void run_log(const char *kind, const char *text);

// The words of the exit-status table for status (0 to 255, as the process
// ends with it), or null for a status the table does not name.
const char *exit_status_words(int status);

// The last line: "TIME end: exit status N: how".
void run_log_end(int status, const char *how);
