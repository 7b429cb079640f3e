// The installation worker.
#include "frontend/install_worker.h"

#include "archive/extract.h"
#include "frontend/install_context.h"
#include "platform/window.h"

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
    WinSetWindowText(context->status_line, "Installing ...");

    if (extract_archive(context) == 0) {
        WinSetWindowText(context->status_line, "Installation Successful!");
        WinEnableWindow(context->ok_button, TRUE);
        WinEnableWindow(context->cancel_button, FALSE);
        return;
    }
    // Sent, not posted: the dialog has closed before the worker goes on,
    // and it touches no control after this.
    WinSendMsg(context->setup_dialog, WM_COMMAND, MPFROMSHORT(DID_CANCEL), nullptr);
}
