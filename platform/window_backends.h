// The two interactive window backends: real windows over Qt 6 Widgets and
// a terminal.  Each installs itself behind window.h; the program start
// picks one.
//
// Both keep the windows on one thread, the one that installs the backend
// (the GUI thread).  Every dialog procedure runs there.  A call of window.h
// from any other thread is handed to that thread and returns when the GUI
// thread has handled it, but for WinSetWindowText, which is queued in the
// same order and returns at once; a WinDlgBox from another thread runs its
// modal loop on the GUI thread while the caller waits for its result.  The
// GUI thread never waits on another thread.
#pragma once

#include <cstdio>
#include <string>

// What the person asked for on the command line, applied to the program's
// main dialog (the one owned by the desktop) once its procedure has
// initialised it.
struct window_presets {
    std::string drive;     // "X:": selected in the dialog's drop-down list; empty: untouched
    bool path_given = false;
    std::string path;      // UTF-8: set as the text of the dialog's entry field
    bool yes = false;      // press OK as soon as the dialog is ready and whenever OK is enabled again
};

// True when real windows can be shown: DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM is set.
bool window_display_available();

// Installs the Qt backend on the calling thread, which becomes the GUI
// thread.  Creates the QApplication from argc and argv (which must live as
// long as the process; Qt removes its own options from them: the program
// gives its name only) unless one exists already.  When Qt cannot open its display it ends the process
// with its own message.
void use_qt_windows(int *argc, char **argv, const window_presets &presets);

// Installs the terminal backend on the calling thread, which becomes the
// GUI thread.  A dialog is written to out as its title, one line for each
// control that shows a value (named by the static text to its left, or by
// the group box around it), its push buttons ([OK] when it can be pressed,
// (OK) when not) and the commands it takes now (those of its enabled
// controls).  Every later change of a text or of a button's state is
// written as a line; every message box is its caption and text on one
// line; all flushed at once, but for texts set from another thread, which
// are flushed in batches: before any other line, before a call another
// thread waits for, and whenever the GUI thread waits.  Commands are read from input_fd, one a line:
// "drive X:" selects an item of the drop-down list, "path TEXT" types into
// the entry field (cut at its limit; "path" alone empties it), the name of
// a push button ("ok", "cancel", "help") presses it, and an empty line
// prints the dialog again.  The end of the input presses one button, once,
// and only where an answer is awaited: Cancel in a dialog whose controls
// can all be used, OK in one where OK is the only way on; elsewhere, and
// until a press has shown its effect, the dialog goes on.  An input_fd
// below 0 is no input at all: nothing is read, and the end of the input
// holds from the start.
void use_text_windows(int input_fd, std::FILE *out, const window_presets &presets);
