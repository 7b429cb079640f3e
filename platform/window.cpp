// The window system's calls: dispatch to the installed backend, the
// registry of dialog templates and the default dialog procedure.
#include "platform/window.h"
#include "platform/window_driver.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Null while no backend is installed. A call that needs the backend loads the pointer once and
// both tests and uses that copy, so a change on another thread cannot come between the two.
// Entries of the table may be null as well and then count as a missing backend.
std::atomic<const window_driver *> driver{nullptr};

std::mutex templates_mutex;
// Pointers only: the templates must outlive their registration, since find_dialog_template hands
// them out after the lock is released.
std::vector<const dialog_template *> templates;

}  // namespace

void set_window_driver(const window_driver *d) { driver.store(d); }

const window_driver *current_window_driver() { return driver.load(); }

void register_dialog_templates(const dialog_template *const *table, std::size_t count)
{
    std::lock_guard<std::mutex> lock(templates_mutex);
    // Replaces the whole registry, so a second call drops the templates of the first. The array
    // itself is no longer needed afterwards.
    templates.assign(table, table + count);
}

const dialog_template *find_dialog_template(ULONG id)
{
    std::lock_guard<std::mutex> lock(templates_mutex);
    for (const dialog_template *t : templates) {
        if (t != nullptr && t->id == id)
            return t;
    }
    return nullptr;
}

HAB WinInitialize(ULONG options)
{
    const window_driver *d = driver.load();
    HAB hab = d != nullptr && d->initialize != nullptr ? d->initialize(options) : 0;
    // Without a backend a thread still gets an anchor block: it may use the
    // calls that need none.
    return hab != 0 ? hab : 1;
}

HMQ WinCreateMsgQueue(HAB hab, LONG queue_size)
{
    const window_driver *d = driver.load();
    HMQ hmq = d != nullptr && d->create_msg_queue != nullptr ? d->create_msg_queue(hab, queue_size) : 0;
    // A 0 from the backend becomes 1 just as a missing backend does, so the caller sees no failure
    // here.
    return hmq != 0 ? hmq : 1;
}

ULONG WinDlgBox(HWND parent, HWND owner, PFNWP proc, HMODULE module, ULONG id, void *create_param)
{
    // Only the program's own resources hold templates.
    const dialog_template *tmpl = module == NULLHANDLE ? find_dialog_template(id) : nullptr;
    const window_driver *d = driver.load();
    // An unknown id and a template asked of another module both end here. The backend is given the
    // template instead of the id, and neither it nor proc is null.
    if (tmpl == nullptr || proc == nullptr || d == nullptr || d->dlg_box == nullptr)
        return DID_ERROR;
    return d->dlg_box(parent, owner, proc, tmpl, create_param);
}

BOOL WinDismissDlg(HWND dialog, ULONG result)
{
    const window_driver *d = driver.load();
    return d != nullptr && d->dismiss_dlg != nullptr ? d->dismiss_dlg(dialog, result) : FALSE;
}

// Both ways of cancelling go out again as WM_COMMAND through WinSendMsg instead of straight to
// WinDismissDlg. The dialog's own procedure can thus act on DID_CANCEL first or keep the dialog
// open; if it passes the command on, the WM_COMMAND case dismisses with DID_CANCEL as the result.
MRESULT WinDefDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_COMMAND:
        // A push button's command ends the dialog with the button's id.
        WinDismissDlg(hwnd, SHORT1FROMMP(mp1));
        return MRFROMLONG(0);
    // The low half of mp1 holds the key flags; mp2 holds the character in its low half and the
    // virtual key in its high half. Either VK_ESC or character 27 is enough.
    case WM_CHAR:
        // Escape pressed (not released) is the Cancel command.
        if (!(SHORT1FROMMP(mp1) & KC_KEYUP) && (SHORT2FROMMP(mp2) == VK_ESC || SHORT1FROMMP(mp2) == 27)) {
            WinSendMsg(hwnd, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROMLONG(0));
            return MRFROMLONG(TRUE);
        }
        return MRFROMLONG(FALSE);
    case WM_CLOSE:
        // Closing from the window manager is the Cancel command too.
        WinSendMsg(hwnd, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROMLONG(0));
        return MRFROMLONG(0);
    default:
        return MRFROMLONG(0);
    }
}

HWND WinWindowFromID(HWND parent, ULONG id)
{
    const window_driver *d = driver.load();
    return d != nullptr && d->window_from_id != nullptr ? d->window_from_id(parent, id) : NULLHANDLE;
}

LONG WinQueryWindowText(HWND hwnd, LONG buffer_size, char *buffer)
{
    const window_driver *d = driver.load();
    if (d == nullptr || d->query_window_text == nullptr) {
        // Leaves an empty text, so that a caller who ignores the result does not read an unset
        // buffer.
        if (buffer != nullptr && buffer_size > 0)
            buffer[0] = '\0';
        return 0;
    }
    return d->query_window_text(hwnd, buffer_size, buffer);
}

BOOL WinSetWindowText(HWND hwnd, const char *text)
{
    const window_driver *d = driver.load();
    return d != nullptr && d->set_window_text != nullptr ? d->set_window_text(hwnd, text) : FALSE;
}

BOOL WinEnableWindow(HWND hwnd, BOOL enable)
{
    const window_driver *d = driver.load();
    return d != nullptr && d->enable_window != nullptr ? d->enable_window(hwnd, enable) : FALSE;
}

BOOL WinIsWindowEnabled(HWND hwnd)
{
    const window_driver *d = driver.load();
    return d != nullptr && d->is_window_enabled != nullptr ? d->is_window_enabled(hwnd) : FALSE;
}

MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    const window_driver *d = driver.load();
    return d != nullptr && d->send_msg != nullptr ? d->send_msg(hwnd, msg, mp1, mp2) : MRFROMLONG(0);
}

ULONG WinMessageBox(HWND parent, HWND owner, const char *text, const char *caption, ULONG id, ULONG style)
{
    const window_driver *d = driver.load();
    return d != nullptr && d->message_box != nullptr ? d->message_box(parent, owner, text, caption, id, style)
                                                     : MBID_ERROR;
}

BOOL WinFileDlg(HWND owner, const char *title, char *path, LONG size)
{
    const window_driver *d = driver.load();
    // The backend can count on a path buffer of at least one byte. On this way out the buffer is
    // left as it was.
    if (path == nullptr || size <= 0 || d == nullptr || d->file_dlg == nullptr)
        return FALSE;
    return d->file_dlg(owner, title, path, size);
}

BOOL WinQueryWindowPos(HWND hwnd, SWP *swp)
{
    // Without a backend *swp is not written, so the result has to be tested before it is read.
    const window_driver *d = driver.load();
    return d != nullptr && d->query_window_pos != nullptr ? d->query_window_pos(hwnd, swp) : FALSE;
}

BOOL WinSetWindowPos(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy, ULONG flags)
{
    const window_driver *d = driver.load();
    return d != nullptr && d->set_window_pos != nullptr ? d->set_window_pos(hwnd, behind, x, y, cx, cy, flags)
                                                        : FALSE;
}
