// The two ways the extraction talks to the user while an installation
// runs, both bound to active_context: the status line and the disk prompt.
#pragma once

#include "platform/window.h"

// Formats by the printf rules into a 256-byte buffer and sets the result
// as the text of active_context's status line, replacing the previous one;
// control bytes (of the names in it) are shown in caret notation.
// Callable only while an installation runs.
void print_status(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Sets text as the status line's and writes it to the run's log: every
// text of the status line goes through here.
void show_status(HWND status_line, const char *text);

// A message box with one OK button (WinMessageBox, parent the desktop),
// written to the run's log as it opens.
void show_message_box(HWND owner, const char *text, const char *caption, ULONG id);

// Moves a dialog whose parent is the desktop to the desktop's centre.
void centre_on_desktop(HWND dialog);

// The dialog procedure of the disk prompt (template 2).  WinDlgBox with
// this procedure, owner active_context's setup dialog, template 2 and the
// prompt text as creation parameter returns 1 for OK and DID_CANCEL (2)
// for Cancel.  The prompt shows the text, and under it the status line's
// text of that moment when there is one: why the disk is asked for again.
MRESULT disk_dlg_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

constexpr ULONG DISK_PROMPT_TEMPLATE = 2;

// Shows text in a message box owned by active_context's setup dialog, with
// one OK button and the caption "Installation failed", and returns when it
// is closed.  Callable only while an installation runs.
void show_failure_box(const char *text);

// Set by the program start when it runs in windows, where standard error
// is not seen: the fatal ends of the decoder then show their message in
// the failure box too.
extern bool fatal_messages_in_a_box;

// The decoder's fatal end: message (a line, perhaps with line feeds
// around it) goes to standard error, and in windows to the failure box as
// well; then the process ends with code.
[[noreturn]] void fatal_end(const char *message, int code);
