// The record that the setup dialog fills on OK and hands to the
// installation worker, and the pointer through which the status line and
// the disk prompt find the running installation's windows.
#pragma once

#include "platform/window.h"

struct install_context {
    char drive_text[3];   // drive letter, colon, terminator
    HWND ok_button;
    HWND cancel_button;
    HWND status_line;
    HWND drive_list;
    HWND setup_dialog;
    HWND path_entry;
};

// The record of the running installation; extract_archive sets it before
// its first message or prompt.
inline install_context *active_context = nullptr;
