// The record that the setup dialog fills on OK and hands to the
// installation worker: the target drive and the setup dialog's windows.
// It is the running installation's front end too: the extraction reports
// through it (archive/front_end.h), and it shows what comes in the setup
// dialog's status line, its bar and the disk prompt.
#pragma once

#include "archive/front_end.h"
#include "platform/window.h"

// drive_text (the extraction's side) comes first, then the six handles.
struct install_context final : extraction_front_end {
    HWND ok_button;
    HWND cancel_button;
    HWND status_line;
    HWND drive_list;
    HWND setup_dialog;
    HWND path_entry;

    void show_status(const char *text) override;
    void shown_status(char *text, int size) override;
    int disk_prompt(const char *text) override;
    void progress(const progress_report &report) override;
    [[noreturn]] void fatal_end(const char *message, int code) override;
};
