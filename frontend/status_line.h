// The status line and the disk prompt: how the running installation's
// record (install_context.h) shows what the extraction reports
// (print_status, archive/front_end.h) and asks for the next disk.
#pragma once

#include "platform/window.h"

// Sets text as the status line's and writes it to the run's log: every
// text of the status line goes through here.
void show_status(HWND status_line, const char *text);

// A message box with one OK button (WinMessageBox, parent the desktop),
// written to the run's log as it opens.
void show_message_box(HWND owner, const char *text, const char *caption, ULONG id);

// Moves a dialog whose parent is the desktop to the desktop's centre.
void centre_on_desktop(HWND dialog);

// The dialog procedure of the disk prompt (template 2).  WinDlgBox with
// this procedure, owner the running installation's setup dialog, template 2 and the
// prompt text as creation parameter returns 1 for OK and DID_CANCEL (2)
// for Cancel.  The prompt shows the text, and under it the status line's
// text of that moment when there is one: why the disk is asked for again.
MRESULT disk_dlg_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

constexpr ULONG DISK_PROMPT_TEMPLATE = 2;

// Shows text in a message box owned by setup_dialog, with one OK button
// and the caption "Installation failed", and returns when it is closed.
void show_failure_box(HWND setup_dialog, const char *text);

// Set by the program start when it runs in windows, where standard error
// is not seen: the fatal ends of the decoder then show their message in
// the failure box too.
extern bool fatal_messages_in_a_box;
