// The recording backend: no display, windows are records with a text, an
// enabled state and, for a drop-down list, its items.  Tests drive the
// dialogs through it and read back what the program did.
//
// WinDlgBox builds the records from the template, sends WM_INITDLG, and
// then hands the dialog to the handler the test installed, which plays the
// user: it reads the records and presses buttons or keys until the dialog
// is dismissed.  A dialog that the handler leaves open ends with DID_CANCEL
// and is counted in record_abandoned_dialogs(); one that its procedure
// dismisses during WM_INITDLG never reaches the handler.  Procedures and
// handlers run on the thread that sent the message or called WinDlgBox,
// without any lock held.  Every call is safe from any thread.
#pragma once

#include "platform/window.h"

#include <functional>
#include <string>
#include <vector>

// Installs the recording backend and forgets every earlier record, message
// box, handler and abandoned dialog.  The desktop is 1024 by 768.
void use_recording_windows();

using record_dialog_handler = std::function<void(HWND dialog, ULONG template_id)>;
// Plays the person in a file dialog: true with the path chosen.  None
// installed: every file dialog is cancelled.
using record_file_chooser = std::function<bool(HWND owner, const std::string &title, std::string *path)>;
void set_record_file_chooser(record_file_chooser chooser);
void set_record_dialog_handler(record_dialog_handler handler);

// What a user does: a click on the button with the given id (WM_COMMAND
// with the id, as the button sends it) and a key (WM_CHAR, key down), both
// without effect on a dialog that is dismissed or gone, and a click also
// on a disabled or missing button; typing, which replaces the whole text
// of an enabled entry field, cut at its text limit.
void record_press(HWND dialog, ULONG button_id);
void record_key(HWND dialog, USHORT virtual_key, USHORT character);
void record_type(HWND control, const char *text);

// What the program did.  The records of ended dialogs stay readable:
// record_exists is false for them, the other queries still answer.  A
// window that never existed reads as empty, disabled, without items.
std::string record_text(HWND hwnd);
// Every text the window was given after its creation (WinSetWindowText, a
// selection in a list, typing), oldest first; the template's text is not
// among them.
std::vector<std::string> record_text_history(HWND hwnd);
bool record_enabled(HWND hwnd);
bool record_exists(HWND hwnd);
// True once WinDismissDlg was called for the dialog.
bool record_dismissed(HWND dialog);
std::vector<std::string> record_items(HWND list);
// The index of the selected item, or -1.
int record_selected(HWND list);
// An entry field's text limit (32 until EM_SETTEXTLIMIT); 0 for others.
LONG record_text_limit(HWND entry);
SWP record_position(HWND hwnd);
// A progress bar's value (0 to 100, or PB_ACTIVITY) and whether it is shown.
LONG record_value(HWND bar);
bool record_visible(HWND hwnd);
HWND record_owner(HWND dialog);
void record_set_desktop_size(LONG cx, LONG cy);
// The template a dialog was made from, or 0 for a window that is none.
ULONG record_template_id(HWND dialog);

struct record_box {
    HWND owner;
    std::string text;
    std::string caption;
    ULONG id;
    ULONG style;
};
std::vector<record_box> record_message_boxes();
int record_abandoned_dialogs();
