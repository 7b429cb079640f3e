// Threads, process end, error output and the settings of the environment.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Starts a detached thread running entry(argument) on a stack of
// stack_size bytes, or the layer's minimum when that is larger (the
// system's least stack; 1 MiB in sanitizer builds), rounded up to whole
// pages and grown further if the C library refuses it as too small.
// Returns a thread identifier above 0, or -1.  The entry's return ends
// that thread only.
using thread_entry = void (*)(void *argument);
long thread_start(thread_entry entry, std::size_t stack_size, void *argument);

// Ends the whole process, from any thread, at once with code (-1 gives
// status 255).  The temporary files of staged files still open are
// removed (file_discard_staged) and the standard streams flushed; no
// static destructor runs, so nothing races a thread that is still working.
[[noreturn]] void process_exit(int code);

// Registers cleanup to run when process_exit ends the process, before any
// exit hook: for what the process made and must not leave behind (the
// changer's temporary copies of volume files).  Up to four; cleanup must
// be safe to run from any thread, and twice; registering it again changes
// nothing.
void at_process_end(void (*cleanup)());

// Replaces process_exit's ending of the process, for harnesses that must
// survive a fatal path (a fuzzer, a test).  The replacement must not
// return: it may throw or jump.  Null restores the default.
using process_exit_hook = void (*)(int code);
void set_process_exit_hook(process_exit_hook hook);
// The replacement installed, or null: a cleanup of at_process_end can tell
// whether the process really ends.
process_exit_hook current_process_exit_hook();

// Makes every polite end of the process pass through process_exit, so
// that it cleans up as Cancel does.  SIGINT, SIGTERM and SIGHUP are
// blocked in the calling thread, and so in every thread started after it,
// and taken by a thread of their own (sigwait: no code runs in a signal
// handler); it calls notice(signal) and then process_exit(128 + signal).
// SIGPIPE and SIGXFSZ are ignored: a write to a closed pipe, or past the
// file-size limit, fails with EPIPE or EFBIG and takes its caller's error
// path instead of killing the process.  Call it first in main, before any
// thread is started.  Returns false when the thread cannot be started
// (the signals are then left as they were).
using polite_end_notice = void (*)(int signal);
bool end_politely_on_signals(polite_end_notice notice);

// Writes text to standard error, unbuffered.
void error_output(const char *text);

// The entries of a setting that lists them separated by ';'
// (INSTALLER_DRIVES, INSTALLER_DISKS), in order, empty ones left out.
std::vector<std::string> split_setting(const char *setting);
