// The body of the one thread that runs an installation.
#pragma once

#include <string>

// Thread entry; argument is the install_context of the OK attempt that
// started it, which stays valid for as long as the program runs.  Locks
// the setup dialog's inputs, extracts the archive set, and then leaves the
// dialog Complete ("Installation Successful!", or "Installation
// incomplete: ..." when members were not installed; OK the way out) or,
// when the extraction stopped, sends the dialog the Cancel command: after
// a message box "Installation failed" with the last status message, unless
// the person cancelled a disk prompt.  Returns nothing; the thread ends
// when it returns.
void install_worker(void *argument);

// How the installation of this run has ended, for the exit status of an
// unattended run.  The setup dialog and the worker record it; it may be
// read from any thread.
enum class install_outcome {
    not_started,  // no OK has started a worker
    installing,   // a worker runs, or could not be started
    complete,
    incomplete,   // ended normally with members that were not installed
    failed,       // a damaged set, a read error, a refused volume, or the target not made
    cancelled,    // at a disk prompt, or in the setup dialog
    disk_missing, // unattended: a disk that no loaded medium holds
};
install_outcome installation_outcome();
void record_outcome(install_outcome outcome);
// Records cancelled unless an outcome other than not_started or
// installing is already known: a Cancel that follows a failure, or the
// worker's own Cancel command, keeps what was recorded.
void record_cancel();

constexpr unsigned long INSTALL_WORKER_STACK_SIZE = 16384;

// The installer's own file and, where it runs with windows, its window
// module's: copied beside the install record when it is written, so that
// the installation can be taken back without the diskettes.  Empty: no
// copy.
void keep_installer_beside_record(const std::string &program_file, const std::string &module_file);
