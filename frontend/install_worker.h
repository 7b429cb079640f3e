// The body of the one thread that runs an installation.
#pragma once

// Thread entry; argument is the install_context of the OK attempt that
// started it, which stays valid for as long as the program runs.  Locks
// the setup dialog's inputs, extracts the archive set, and then leaves the
// dialog Complete ("Installation Successful!", OK the way out) or, when the
// extraction stopped, sends the dialog the Cancel command.  Returns
// nothing; the thread ends when it returns.
void install_worker(void *argument);

constexpr unsigned long INSTALL_WORKER_STACK_SIZE = 16384;
