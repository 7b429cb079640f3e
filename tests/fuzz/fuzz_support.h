// What the fuzz entry points share: a fatal path that ends the run instead
// of the process, a scratch installation that every run starts afresh, and
// the checks that a run left nothing behind.
//
// Every entry point is also built with a plain main (replay_main.cpp) that
// feeds it the kept inputs, so the checks here abort() rather than report:
// libFuzzer and CTest both take an abort as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Thrown by the process-exit hook in place of ending the process.
struct fuzz_exit {
    int code;
};

// Makes process_exit throw fuzz_exit on this process from now on.  The
// program itself keeps the default: only the entry points install it.
void install_fuzz_exit_hook();

// Prints what went wrong and aborts.
[[noreturn]] void fuzz_fail(const char *what, const std::string &detail = std::string());

// A scratch installation on the host:
//   <outer>/scratch/a         drive A:, the source diskette, holding INSTALL.ARC
//   <outer>/scratch/c         drive C:
//   <outer>/scratch/c/TARGET  the target directory, made anew for every run
// <outer> is a directory of its own, so that an entry in it, in the
// scratch directory or on either drive beside what is listed above is a
// write outside the target.  Removed with everything in it when the
// object goes.
class fuzz_scratch {
public:
    fuzz_scratch();
    ~fuzz_scratch();
    fuzz_scratch(const fuzz_scratch &) = delete;
    fuzz_scratch &operator=(const fuzz_scratch &) = delete;

    std::string outer, scratch, source_dir, drive_c, target_dir;

    // Starts a run: an empty C:\TARGET, the drives mapped (A: the source
    // directory, C: drive_c), C: the current drive with \TARGET its current
    // directory, archive_path "A:\INSTALL", and every value of the reader,
    // the extraction and the decoder at its load-time state.
    void begin_run();

    // Puts bytes in place as the source diskette's volume file.
    void put_volume(const unsigned char *bytes, std::size_t size) const;

    // Aborts when anything lies outside the target directory that the
    // scratch installation did not put there.
    void check_contained() const;
};

// Aborts when any handle of the file layer is still open: the extraction
// and extraction_state_reset together must close every file they open.
void check_no_open_handles();

// The contents of a host file, or an empty string.
std::string read_host_bytes(const std::string &path);
