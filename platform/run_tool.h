// Running a host tool (mtools, for floppy images) as a child process:
// found on PATH, given an argument vector and never a shell, so that names
// from outside (image paths, file names) are passed as they are.
#pragma once

#include <string>
#include <vector>

// Runs argv[0] with argv; standard input is /dev/null.  env holds entries
// "NAME=VALUE" that are added to (or replace those of) this process's
// environment, "NAME" that leave NAME out of it, and "PREFIX*" that leave
// out every variable whose name begins with PREFIX.  When output or errors is given, the child's standard
// output or error is collected there, otherwise it is thrown away.
// Returns the exit status 0-255, or -1 when the tool could not be started
// or a signal ended it (the reason then in *errors when given).
int run_tool(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::string *output,
             std::string *errors);

// Starts a tool as run_tool does, with its outputs thrown away, and
// returns at once: the process id, or -1.  finish_tool waits for it and
// returns its exit status, or -1.  For running several at a time.
long start_tool(const std::vector<std::string> &argv, const std::vector<std::string> &env);
int finish_tool(long pid);
// Starts a tool as start_tool does, but with its standard output going to
// a pipe whose reading end (close-on-exec) is put in *output, or -1.
long start_tool_reading(const std::vector<std::string> &argv, const std::vector<std::string> &env, int *output);

// Makes a directory of this process's own (mode 0700) under TMPDIR when
// that is an absolute path, else under /tmp, named prefix-XXXXXX.  Returns
// its path, or an empty text with the reason in *error.
std::string make_private_dir(const std::string &prefix, std::string *error);
