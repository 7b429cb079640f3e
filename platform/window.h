// The window system as the installer uses it: modal dialogs built from
// dialog templates, dialog procedures, control texts and enabled states,
// message boxes and window positions.
//
// The operations keep the old system's signatures and rules; behind them
// stands one backend at a time (window_driver.h): real windows, a
// terminal, or the recording backend of the tests.  Calls on a window of
// another thread are synchronous: they return when that window's thread
// has handled them.
#pragma once

#include "platform/os_types.h"

#include <cstddef>
#include <cstdint>

using HWND = ULONG;
using HAB = ULONG;
using HMQ = ULONG;
using HMODULE = ULONG;
using MPARAM = void *;
using MRESULT = void *;
using PFNWP = MRESULT (*)(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

constexpr HWND NULLHANDLE = 0;
constexpr HWND HWND_DESKTOP = 1;

// Messages.
constexpr ULONG WM_COMMAND = 0x0020;
constexpr ULONG WM_CLOSE = 0x0029;
constexpr ULONG WM_INITDLG = 0x003b;
constexpr ULONG WM_CHAR = 0x007a;
constexpr ULONG EM_SETTEXTLIMIT = 0x0143;
constexpr ULONG LM_INSERTITEM = 0x0161;
constexpr ULONG LM_SELECTITEM = 0x0164;
constexpr ULONG LM_QUERYITEMCOUNT = 0x0160;

constexpr SHORT LIT_END = -1;

// A progress bar: PBM_SETVALUE with mp1 the share from 0 to 100, or
// PB_ACTIVITY for activity without a share; PBM_SHOW with mp1 TRUE or
// FALSE shows or hides the bar (its WS_VISIBLE).  Both are queued like a
// text set from another thread: the caller does not wait for the window.
constexpr ULONG PBM_SETVALUE = 0x0501;
constexpr ULONG PBM_SHOW = 0x0502;
constexpr SHORT PB_ACTIVITY = -1;

// Dialog results and the ids of the standard buttons.
constexpr ULONG DID_OK = 1;
constexpr ULONG DID_CANCEL = 2;
// The Browse... button of a disk prompt: a file dialog for the disk.
constexpr ULONG BROWSE_BUTTON_ID = 997;
// WinDlgBox's result when the dialog cannot be made (no template with the
// id), and WinMessageBox's when the box cannot be shown.
constexpr ULONG DID_ERROR = 0xFFFF;
constexpr ULONG MBID_ERROR = 0xFFFF;

// WM_CHAR: mp1 carries the key flags, mp2 the character (low 16 bits) and
// the virtual key (high 16 bits).
constexpr USHORT KC_CHAR = 0x0001;
constexpr USHORT KC_VIRTUALKEY = 0x0002;
constexpr USHORT KC_KEYUP = 0x0040;
constexpr USHORT VK_ESC = 15;
constexpr USHORT VK_NEWLINE = 8;
constexpr USHORT VK_ENTER = 30;

// WinSetWindowPos flags.
constexpr ULONG SWP_SIZE = 0x0001;
constexpr ULONG SWP_MOVE = 0x0002;

// Message box styles: one OK button, or OK and Cancel; no icon.  The
// result is the id of the button pressed.
constexpr ULONG MB_OK = 0x0000;
constexpr ULONG MB_OKCANCEL = 0x0001;
constexpr ULONG MBID_OK = 1;
constexpr ULONG MBID_CANCEL = 2;

// Message parameters pack 16-bit halves into a pointer-sized value.
inline MPARAM MPFROMSHORT(USHORT s) { return reinterpret_cast<MPARAM>(static_cast<std::uintptr_t>(s)); }
inline MPARAM MPFROM2SHORT(USHORT lo, USHORT hi)
{
    return reinterpret_cast<MPARAM>(static_cast<std::uintptr_t>(static_cast<ULONG>(lo) | static_cast<ULONG>(hi) << 16));
}
inline MPARAM MPFROMP(const void *p) { return const_cast<void *>(p); }
inline MPARAM MPFROMLONG(ULONG l) { return reinterpret_cast<MPARAM>(static_cast<std::uintptr_t>(l)); }
inline USHORT SHORT1FROMMP(MPARAM mp) { return static_cast<USHORT>(reinterpret_cast<std::uintptr_t>(mp)); }
inline USHORT SHORT2FROMMP(MPARAM mp) { return static_cast<USHORT>(reinterpret_cast<std::uintptr_t>(mp) >> 16); }
inline ULONG LONGFROMMP(MPARAM mp) { return static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(mp)); }
inline MRESULT MRFROMLONG(ULONG l) { return reinterpret_cast<MRESULT>(static_cast<std::uintptr_t>(l)); }
inline ULONG LONGFROMMR(MRESULT mr) { return static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(mr)); }

// Position and size of a window, in the parent's coordinates with the
// origin at its lower left corner.
struct SWP {
    ULONG fl;
    LONG cy;
    LONG cx;
    LONG y;
    LONG x;
    HWND hwndInsertBehind;
    HWND hwnd;
};

// Dialog templates, as plain data: what the program's resources hold.
// Texts are code page 437; coordinates are dialog units with the origin at
// the lower left corner of the parent and y growing upward.
// A progress bar shows a share from 0 to 100, or activity without a
// share, with its text (if any) drawn on it.
enum class window_class { frame, button, static_text, combobox, entryfield, progress_bar };

// Window styles.
constexpr ULONG WS_VISIBLE = 0x80000000;
constexpr ULONG WS_CLIPSIBLINGS = 0x10000000;
constexpr ULONG WS_SAVEBITS = 0x04000000;
constexpr ULONG WS_GROUP = 0x00010000;
constexpr ULONG WS_TABSTOP = 0x00020000;
constexpr ULONG FS_DLGBORDER = 0x00000080;
constexpr ULONG BS_PUSHBUTTON = 0x0000;
constexpr ULONG BS_DEFAULT = 0x0400;
constexpr ULONG SS_TEXT = 0x0001;
constexpr ULONG SS_GROUPBOX = 0x0002;
constexpr ULONG DT_LEFT = 0x0000;
constexpr ULONG DT_CENTER = 0x0100;
constexpr ULONG DT_TOP = 0x0000;
constexpr ULONG DT_VCENTER = 0x0400;
constexpr ULONG DT_MNEMONIC = 0x2000;
constexpr ULONG CBS_DROPDOWNLIST = 0x0004;
constexpr ULONG ES_LEFT = 0x0000;
constexpr ULONG ES_MARGIN = 0x0008;
constexpr ULONG ES_AUTOSCROLL = 0x0004;

// Frame creation flags.
constexpr ULONG FCF_TITLEBAR = 0x00000001;
constexpr ULONG FCF_TASKLIST = 0x00000800;

struct dialog_item {
    ULONG id;
    window_class cls;
    const char *text;
    ULONG style;
    SHORT x, y, cx, cy;
};

struct dialog_template {
    ULONG id;
    const char *title;
    ULONG style;
    ULONG frame_flags;
    SHORT x, y, cx, cy;
    const dialog_item *items;
    std::size_t item_count;
};

// The program's resources: the dialog templates that WinDlgBox finds by id
// when it is given NULLHANDLE as the module.  The program registers them
// once at start; the table must outlive every dialog.
void register_dialog_templates(const dialog_template *const *templates, std::size_t count);
const dialog_template *find_dialog_template(ULONG id);

// The operations.  Handles are never 0 (NULLHANDLE) nor 1 (the desktop).
// WinInitialize and WinCreateMsgQueue return a non-zero handle.  WinDlgBox
// runs the dialog of template id (module must be NULLHANDLE) and returns
// the value given to WinDismissDlg, or DID_ERROR.  WinDefDlgProc: a
// WM_COMMAND dismisses the dialog with the command id (low 16 bits of
// mp1); Escape pressed (WM_CHAR with VK_ESC or character 27, not key up)
// and WM_CLOSE send it the WM_COMMAND DID_CANCEL; it returns 0 for every
// other message.  WinQueryWindowText copies at most buffer_size - 1
// characters and a terminator and returns the count copied.  The calls
// that return BOOL return FALSE for a window that does not exist.
HAB WinInitialize(ULONG options);
HMQ WinCreateMsgQueue(HAB hab, LONG queue_size);
ULONG WinDlgBox(HWND parent, HWND owner, PFNWP proc, HMODULE module, ULONG id, void *create_param);
BOOL WinDismissDlg(HWND dialog, ULONG result);
MRESULT WinDefDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
HWND WinWindowFromID(HWND parent, ULONG id);
LONG WinQueryWindowText(HWND hwnd, LONG buffer_size, char *buffer);
BOOL WinSetWindowText(HWND hwnd, const char *text);
BOOL WinEnableWindow(HWND hwnd, BOOL enable);
BOOL WinIsWindowEnabled(HWND hwnd);
MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
ULONG WinMessageBox(HWND parent, HWND owner, const char *text, const char *caption, ULONG id, ULONG style);
BOOL WinQueryWindowPos(HWND hwnd, SWP *swp);
// A modal file dialog owned by owner, with its title, for a disk folder or
// floppy image: the person picks an image, or the volume file of a
// folder.  Returns TRUE with the chosen path (UTF-8, terminated, cut at
// size - 1) in path; FALSE when the person cancels or there is no way to
// choose.
BOOL WinFileDlg(HWND owner, const char *title, char *path, LONG size);
BOOL WinSetWindowPos(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy, ULONG flags);
