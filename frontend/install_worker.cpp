// The installation worker.
#include "frontend/install_worker.h"

#include "archive/extract.h"
#include "archive/volume_reader.h"
#include "frontend/install_context.h"
#include "frontend/progress_display.h"
#include "frontend/status_line.h"
#include "platform/codepage.h"
#include "platform/codepage.h"
#include "platform/window.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<install_outcome> outcome{install_outcome::not_started};

}  // namespace

install_outcome installation_outcome() { return outcome.load(); }

void record_outcome(install_outcome value) { outcome.store(value); }

void record_cancel()
{
    for (install_outcome seen : {install_outcome::not_started, install_outcome::installing}) {
        if (outcome.compare_exchange_strong(seen, install_outcome::cancelled))
            return;
    }
}

void install_worker(void *argument)
{
    auto *context = static_cast<install_context *>(argument);

    // The thread creates the disk prompts and calls the window system, so
    // it needs an anchor block and a queue of its own.
    HAB hab = WinInitialize(0);
    WinCreateMsgQueue(hab, 0);

    WinEnableWindow(context->ok_button, FALSE);
    WinEnableWindow(context->cancel_button, TRUE);
    WinEnableWindow(context->drive_list, FALSE);
    WinEnableWindow(context->path_entry, FALSE);
    show_status(context->status_line, "Installing ...");

    show_progress_in(context->setup_dialog);
    std::int16_t result = extract_archive(context);
    stop_showing_progress();
    if (result == 0) {
        // A member left out is not a success, though everything else of the
        // set is in place: the person learns which was the first.
        char message[256] = "Installation Successful!";
        if (members_not_installed > 0) {
            char first[2 * sizeof first_not_installed];
            show_control_bytes(first_not_installed, first, sizeof first);
            std::snprintf(message, sizeof message, "Installation incomplete: %lld not installed, the first %s",
                          members_not_installed, first);
        }
        record_outcome(members_not_installed > 0 ? install_outcome::incomplete : install_outcome::complete);
        show_status(context->status_line, message);
        WinEnableWindow(context->ok_button, TRUE);
        WinEnableWindow(context->cancel_button, FALSE);
        return;
    }
    // The dialog closes with the Cancel command; a failure is shown first,
    // since the status line that says why goes with it.  A Cancel the
    // person chose needs no box.
    if (disk_missing[0] != '\0') {
        // The lines that the end of the stream adds say less than why it
        // ended.
        record_outcome(install_outcome::disk_missing);
        char shown[2 * sizeof disk_missing];
        show_control_bytes(disk_missing, shown, sizeof shown);
        show_status(context->status_line, shown);
        show_failure_box(shown);
    } else if (install_aborted) {
        record_outcome(install_outcome::cancelled);
    } else {
        record_outcome(install_outcome::failed);
        char last[256] = "";
        WinQueryWindowText(context->status_line, sizeof last, last);
        show_failure_box(last);
    }
    // Sent, not posted: the dialog has closed before the worker goes on,
    // and it touches no control after this.
    WinSendMsg(context->setup_dialog, WM_COMMAND, MPFROMSHORT(DID_CANCEL), nullptr);
}
