// Private to the window backends: the one record of every window, and the
// window system's calls on those records.
//
// WinDlgBox makes a record for the dialog and one for each control of its
// template: class, id, style, position, text, enabled state, a list's
// items and selection, an entry field's limit.  Every call of window.h
// reads and changes these records here, whatever the backend, and then
// tells the backend's face what changed so that it shows it.  A face keeps
// no state of a window of its own: what the person does in it (typing, a
// selection, a press) it hands back through the calls at the end of this
// header.  The three faces are real windows (window_qt.cpp), a terminal
// (window_text.cpp) and the recording one of the tests (window_record.cpp).
//
// The records are guarded by one mutex that no face callback and no
// dialog procedure is called with.  Records of ended dialogs stay, marked
// destroyed, so that tests can still read them; the calls treat them as
// gone.
#pragma once

#include "platform/window.h"
#include "platform/window_backends.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct window_entry {
    HWND handle = NULLHANDLE;
    HWND dialog = NULLHANDLE;  // the dialog it belongs to; itself for a dialog
    HWND owner = NULLHANDLE;   // dialogs: as given to WinDlgBox
    ULONG id = 0;
    window_class cls = window_class::frame;
    ULONG style = 0;
    SWP pos{};  // template units, from the lower left corner of the parent
    std::string text;  // code page 437
    bool enabled = true;
    bool destroyed = false;
    std::vector<std::string> items;  // drop-down lists
    int selected = -1;
    LONG text_limit = 0;  // entry fields: 32 until EM_SETTEXTLIMIT
    LONG value = 0;       // progress bars: 0 to 100, or PB_ACTIVITY

    // Dialogs.
    PFNWP proc = nullptr;
    ULONG template_id = 0;
    ULONG frame_flags = 0;  // FCF_*
    std::vector<HWND> children;
    bool main = false;  // owned by no window of ours: the presets apply
    bool dismissed = false;
    ULONG result = DID_CANCEL;

    bool is_dialog() const { return handle == dialog; }
    bool is_group_box() const;
    bool is_push_button() const { return cls == window_class::button; }
};

// How a backend shows the records.  Every callback but on_face_thread
// runs inside it, without the records' mutex held.
class window_face {
public:
    virtual ~window_face() = default;

    // Runs fn where the face's windows live and returns once it has run;
    // the interactive faces hand it to their GUI thread.
    virtual void on_face_thread(const std::function<void()> &fn) { fn(); }
    // Runs fn there after everything handed on before it, without waiting
    // for it to run; the interactive faces queue it for their GUI thread.
    virtual void post_on_face_thread(std::function<void()> fn) { fn(); }

    // The records of a new dialog are made; before WM_INITDLG.
    virtual void built(HWND) {}
    // After WM_INITDLG and the presets: shows the dialog and returns once
    // it is dismissed (or, for the tests' face, once its user is done).
    virtual void run_modal(HWND dialog) = 0;
    // The dialog's loop has ended; its records are marked destroyed.
    virtual void destroyed(HWND) {}

    // The program changed a window.  For a drop-down list text_changed
    // means its selection changed.
    virtual void text_changed(HWND) {}
    virtual void enabled_changed(HWND, bool /*was_enabled*/) {}
    virtual void items_changed(HWND) {}
    virtual void dismissed(HWND) {}
    virtual void moved(HWND, ULONG /*flags*/) {}
    // A progress bar's value or its WS_VISIBLE changed.
    virtual void value_changed(HWND) {}

    virtual ULONG message_box(HWND owner, const std::string &text, const std::string &caption, ULONG id,
                              ULONG style) = 0;
    virtual SWP desktop();
    // The file dialog of WinFileDlg: true with the chosen path.
    virtual bool choose_file(HWND /*owner*/, const std::string & /*title*/, std::string * /*path*/) { return false; }
    // A window's position as the face shows it; false: the record's.
    virtual bool shown_position(HWND, SWP *) { return false; }

    // With presets.yes: press OK of the main dialog from its own loop, as
    // soon as the call that enabled it has returned.
    virtual void press_ok_soon(HWND) {}
    // A preset that could not be applied.
    virtual void report(const std::string &problem) = 0;
};

// Installs face behind window.h and forgets every earlier record.  The
// face must live until the process ends.
void use_window_face(window_face *face, const window_presets &presets);

// What names a control, as a person reads the dialog: an entry field or a
// drop-down list is named by the static text to its left on its row (its
// label), a static text inside a group box by the group box's title (the
// status line).  Both interactive faces name the controls so, for the
// terminal's lines and for assistive technology.
struct control_names {
    std::map<HWND, HWND> namer;  // a control and the static or group box that names it
    std::set<HWND> labels;       // the statics that name an entry field or a list
};
control_names window_control_names(const std::vector<window_entry> &children);

// Reading the records, from any thread.  A copy; a window that never
// existed reads as an empty record with handle NULLHANDLE.
window_entry window_copy(HWND hwnd);
// The dialog's controls, in the template's order.
std::vector<window_entry> window_children(HWND dialog);
// A dialog that still takes input: live and not yet dismissed.
bool window_accepts_input(HWND dialog);
int window_abandoned_dialogs();
const window_presets &window_current_presets();

// What the person does, handed back by the faces.  A press clicks an
// enabled push button of a dialog that takes input: the dialog's
// procedure gets the WM_COMMAND the button sends.  A key goes to the
// procedure as WM_CHAR.  Typing replaces the text of an enabled entry
// field, cut at its limit, and returns what the field holds then; a
// selection of the item index (-1: none) sets a list's text.  Neither of
// the last two is told back to the face.
void window_press(HWND dialog, ULONG button_id);
void window_key(HWND dialog, USHORT flags, USHORT character, USHORT virtual_key);
std::string window_type(HWND entry, const std::string &cp437);
void window_select(HWND list, int index);
// The first item that reads as cp437 without regard to case, or -1.
int window_find_item(HWND list, const std::string &cp437);
// Sends msg to the dialog's procedure on the calling thread.
MRESULT window_call_proc(HWND dialog, ULONG msg, MPARAM mp1, MPARAM mp2);
