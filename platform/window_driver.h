// The table of operations behind the window system's calls.  window.cpp
// dispatches every call of window.h to the installed table; WinDefDlgProc
// and the template registry stand beside it.  The window manager
// (window_manager.h) installs its table for every backend; a test may
// install one of its own.
#pragma once

#include "platform/window.h"

struct window_driver {
    const char *name;
    HAB (*initialize)(ULONG options);
    HMQ (*create_msg_queue)(HAB hab, LONG queue_size);
    // Runs the dialog of tmpl modally on the calling thread: creates it and
    // its children, sends WM_INITDLG with create_param as mp2, and returns
    // the value given to WinDismissDlg.
    ULONG (*dlg_box)(HWND parent, HWND owner, PFNWP proc, const dialog_template *tmpl, void *create_param);
    BOOL (*dismiss_dlg)(HWND dialog, ULONG result);
    HWND (*window_from_id)(HWND parent, ULONG id);
    LONG (*query_window_text)(HWND hwnd, LONG buffer_size, char *buffer);
    BOOL (*set_window_text)(HWND hwnd, const char *text);
    BOOL (*enable_window)(HWND hwnd, BOOL enable);
    BOOL (*is_window_enabled)(HWND hwnd);
    // A message to a dialog goes to its procedure; the control messages of
    // window.h are handled by the control.
    MRESULT (*send_msg)(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
    ULONG (*message_box)(HWND parent, HWND owner, const char *text, const char *caption, ULONG id, ULONG style);
    BOOL (*query_window_pos)(HWND hwnd, SWP *swp);
    BOOL (*set_window_pos)(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy, ULONG flags);
    BOOL (*file_dlg)(HWND owner, const char *title, char *path, LONG size);
};

// Installs a backend; every later call of window.h goes to it.
void set_window_driver(const window_driver *driver);
const window_driver *current_window_driver();
