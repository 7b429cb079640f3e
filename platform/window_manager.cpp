// The window manager: the records of every window and the window system's
// calls on them, shown by the installed face.
#include "platform/window_manager.h"

#include "platform/codepage.h"
#include "platform/window_driver.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>

namespace {

// window_press puts this in the low half of mp2 of the WM_COMMAND it sends, to tell the dialog
// procedure that a push button is the source.
constexpr USHORT CMDSRC_PUSHBUTTON = 1;
constexpr LONG DEFAULT_TEXT_LIMIT = 32;  // the old entry field's limit until EM_SETTEXTLIMIT
// The kind of a static control sits in the low seven bits of its style and the alignment flags
// above them, so SS_GROUPBOX | DT_MNEMONIC, 0x2002, masks to 2 and is still a group box.
constexpr ULONG STATIC_KIND_MASK = 0x7f;

// Atomic because calls from any thread read it through shown(), while use_window_face stores it.
std::atomic<window_face *> face{nullptr};

// Guards the records and the count of abandoned dialogs. It is not recursive, so it is released
// before a dialog procedure or the face is called: either may come back into functions here that
// take it again.
std::mutex table_mutex;
// Entries of closed windows stay, marked destroyed, until use_window_face clears the table. The
// face can therefore still copy the record of a dialog that has just ended.
std::map<HWND, window_entry> table;
window_presets presets;
// Dialogs whose modal loop ended without a WinDismissDlg; run_dialog counts them.
int abandoned = 0;
// Handles stay unique across resets, so that a stale one never names a new
// window.
std::atomic<ULONG> next_handle{0x100};

// The caller holds table_mutex, and may use the pointer only as long as it does: a reset clears
// the table. Destroyed windows are found too.
window_entry *find_locked(HWND hwnd)
{
    auto it = table.find(hwnd);
    return it == table.end() ? nullptr : &it->second;
}

// As find_locked, but a destroyed window counts as missing. The calls of window.h look windows up
// this way, so that a closed window behaves like one that never existed.
window_entry *live_locked(HWND hwnd)
{
    window_entry *w = find_locked(hwnd);
    return w != nullptr && !w->destroyed ? w : nullptr;
}

// Needs a face stored by use_window_face beforehand; there is no check for null.
window_face &shown() { return *face.load(); }

// Runs fn where the face's windows live and gives back its result.
template <class F>
auto on_face(F &&fn) -> decltype(fn())
{
    using result = decltype(fn());
    // A void result cannot be held in a variable, so this case needs a branch of its own.
    if constexpr (std::is_void_v<result>) {
        shown().on_face_thread([&] { fn(); });
    } else {
        // The result type must be default-constructible: value exists before fn has run.
        result value{};
        // fn and value are captured by reference, so this relies on on_face_thread returning only
        // after the call has run. Work that nobody waits for goes through post_on_face_thread with
        // copies instead.
        shown().on_face_thread([&] { value = fn(); });
        return value;
    }
}

// Adds one record; the caller holds table_mutex. NULLHANDLE as dialog makes a frame, which becomes
// its own dialog, so that w.dialog leads to the dialog from a control and from the frame alike.
HWND make_window_locked(HWND dialog, ULONG id, window_class cls, ULONG style, const char *text, SHORT x, SHORT y,
                        SHORT cx, SHORT cy)
{
    HWND hwnd = next_handle.fetch_add(1);
    window_entry &w = table[hwnd];
    w.handle = hwnd;
    w.dialog = dialog == NULLHANDLE ? hwnd : dialog;
    w.id = id;
    w.cls = cls;
    w.style = style;
    // A std::string cannot be built from a null pointer, so a template item without a text gets an
    // empty one.
    w.text = text != nullptr ? text : "";
    if (cls == window_class::entryfield)
        w.text_limit = DEFAULT_TEXT_LIMIT;
    w.pos.x = x;
    w.pos.y = y;
    w.pos.cx = cx;
    w.pos.cy = cy;
    w.pos.hwnd = hwnd;
    return hwnd;
}

// Compares without regard to case by the rules of code page 437, so "x:" finds "X:". The casts
// keep characters from 128 up from turning negative where char is signed.
bool same_text(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        if (cp437_upper(static_cast<unsigned char>(a[i])) != cp437_upper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Sets the list's selection, and its text with it; false for an index
// outside the list.
bool select_locked(window_entry &list, int index)
{
    // -1 is a valid index and means no selection, which also empties the text. With three items
    // the accepted range is -1 to 2. On false the list is left as it was.
    if (index < -1 || index >= static_cast<int>(list.items.size()))
        return false;
    list.selected = index;
    list.text = index >= 0 ? list.items[static_cast<std::size_t>(index)] : std::string();
    return true;
}

// Puts the command line's wishes into the main dialog after WM_INITDLG, since the procedure fills
// the drive list there and an earlier search would find nothing. It takes a copy of the record,
// because the window functions called in the loop lock table_mutex themselves.
void apply_presets(window_entry dialog)
{
    const window_presets p = window_current_presets();
    for (HWND child : dialog.children) {
        window_entry w = window_copy(child);
        if (w.cls == window_class::combobox && !p.drive.empty()) {
            int index = window_find_item(child, p.drive);
            // A drive that is missing from the list is reported and leaves the selection the
            // procedure made.
            if (index >= 0) {
                window_select(child, index);
                shown().text_changed(child);
            } else {
                shown().report(p.drive + " is not in the drive list");
            }
        }
        if (w.cls == window_class::entryfield && p.path_given) {
            std::string cp437;
            // The records hold code page 437 while the command line gives UTF-8. A path that
            // cannot be converted is reported as a whole and nothing of it is entered.
            if (utf8_to_cp437(p.path, &cp437)) {
                // Goes in as typing does: it is cut at the field's limit and ignored when the
                // field is disabled.
                window_type(child, cp437);
                shown().text_changed(child);
            } else {
                shown().report("the path can hold only characters of code page 437");
            }
        }
    }
    // Comes last, so that the drive and the path are in place before OK can be pressed.
    if (p.yes)
        shown().press_ok_soon(dialog.handle);
}

// Runs a dialog from creation to its result on the face's thread: records first, then the face's
// windows, WM_INITDLG, the presets and the modal loop. Each step needs the one before it. A dialog
// opened from a procedure nests here, as no lock is held while procedures or the modal loop run.
ULONG run_dialog(HWND owner, PFNWP proc, const dialog_template &tmpl, void *create_param)
{
    HWND dialog;
    {
        // One lock covers the frame and its children, so no other thread sees a dialog with only
        // some of its controls.
        std::lock_guard<std::mutex> lock(table_mutex);
        dialog = make_window_locked(NULLHANDLE, tmpl.id, window_class::frame, tmpl.style, tmpl.title, tmpl.x, tmpl.y,
                                    tmpl.cx, tmpl.cy);
        std::vector<HWND> children;
        for (std::size_t i = 0; i < tmpl.item_count; i++) {
            const dialog_item &item = tmpl.items[i];
            children.push_back(make_window_locked(dialog, item.id, item.cls, item.style, item.text, item.x, item.y,
                                                  item.cx, item.cy));
        }
        window_entry &w = table[dialog];
        w.owner = owner;
        w.proc = proc;
        w.template_id = tmpl.id;
        w.frame_flags = tmpl.frame_flags;
        w.children = std::move(children);
        // A dialog is main when its owner is not a live window of the table. HWND_DESKTOP is 1 and
        // handles start at 0x100, so a dialog owned by the desktop is main and one owned by
        // another dialog is not.
        w.main = live_locked(owner) == nullptr;
    }
    shown().built(dialog);

    // Called without the lock, as the procedure sets up its controls through window.h. The face
    // has built the windows by now, so it can show these changes.
    proc(dialog, WM_INITDLG, MPFROMLONG(0), create_param);
    window_entry initialised = window_copy(dialog);
    // A procedure may dismiss its dialog while still handling WM_INITDLG. Then the presets and the
    // modal loop are both skipped and the result already given is returned.
    if (initialised.main && !initialised.dismissed)
        apply_presets(initialised);
    // Reads the record afresh, since the copy above would miss a dismissal made while the presets
    // were applied.
    if (!window_copy(dialog).dismissed)
        shown().run_modal(dialog);

    ULONG result;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        window_entry *w = find_locked(dialog);
        if (w == nullptr)
            return DID_CANCEL;  // the records were reset meanwhile
        result = w->result;
        // The loop ended without a dismissal, so there is no result to return: it counts as Cancel
        // and is recorded as abandoned.
        if (!w->dismissed) {
            result = DID_CANCEL;
            abandoned++;
        }
        // Marking the frame and its children makes live_locked refuse them from here on, while the
        // face can still read their records in destroyed().
        w->destroyed = true;
        for (HWND child : w->children) {
            if (window_entry *c = find_locked(child))
                c->destroyed = true;
        }
    }
    shown().destroyed(dialog);
    return result;
}

// The driver: every call of window.h on the records.

HAB manager_initialize(ULONG) { return 1; }
HMQ manager_create_msg_queue(HAB, LONG) { return 1; }

ULONG manager_dlg_box(HWND, HWND owner, PFNWP proc, const dialog_template *tmpl, void *create_param)
{
    // The references captured here, the template among them, stay valid because the caller waits
    // until the dialog has ended.
    return on_face([&] { return run_dialog(owner, proc, *tmpl, create_param); });
}

BOOL manager_dismiss_dlg(HWND dialog, ULONG result)
{
    return on_face([&]() -> BOOL {
        {
            std::lock_guard<std::mutex> lock(table_mutex);
            window_entry *w = live_locked(dialog);
            if (w == nullptr || !w->is_dialog())
                return FALSE;
            // The modal loop ends with the first dismissal.
            if (w->dismissed)
                return TRUE;
            // The first result stands: after a dismissal with DID_OK, a second one with DID_CANCEL
            // returns TRUE but changes nothing.
            w->dismissed = true;
            w->result = result;
        }
        // Told after the lock is released, and only for the first dismissal, so that the face can
        // end the modal loop.
        shown().dismissed(dialog);
        return TRUE;
    });
}

HWND manager_window_from_id(HWND parent, ULONG id)
{
    return on_face([&]() -> HWND {
        std::lock_guard<std::mutex> lock(table_mutex);
        window_entry *w = live_locked(parent);
        if (w == nullptr)
            return NULLHANDLE;
        // Children are searched in template order, so the first one wins when several share an id.
        for (HWND child : w->children) {
            window_entry *c = live_locked(child);
            if (c != nullptr && c->id == id)
                return child;
        }
        return NULLHANDLE;
    });
}

LONG manager_query_window_text(HWND hwnd, LONG buffer_size, char *buffer)
{
    // Without room for a terminator nothing is written. In the other cases the buffer ends up
    // terminated, also for a missing window, which gives an empty text and 0.
    if (buffer == nullptr || buffer_size <= 0)
        return 0;
    return on_face([&]() -> LONG {
        std::lock_guard<std::mutex> lock(table_mutex);
        window_entry *w = live_locked(hwnd);
        const std::string text = w != nullptr ? w->text : std::string();
        // A buffer of 5 takes 4 characters of a longer text and the terminator, and the result is
        // 4.
        std::size_t n = std::min(text.size(), static_cast<std::size_t>(buffer_size - 1));
        text.copy(buffer, n);
        buffer[n] = '\0';
        return static_cast<LONG>(n);
    });
}

// Runs on the face's thread when the posted text has its turn. It looks the window up again
// because the dialog may have closed since the text was posted; the text is then dropped.
BOOL set_text_here(HWND hwnd, const std::string &text)
{
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        window_entry *w = live_locked(hwnd);
        if (w == nullptr)
            return FALSE;
        w->text = text;
    }
    shown().text_changed(hwnd);
    return TRUE;
}

// The old window system sends a text from another thread and waits until
// the window's thread has set it.  Here the text is posted instead: the
// installation sets the status line once for every member, and a wait
// for the GUI thread each time cost more than the member's extraction.
// The order stays, as every later call of another thread is queued behind
// the text, so it finds the record changed and the face has shown it (a
// disk prompt the status line under its text, a query the new text).
// The record changes only when the text's turn comes; the result says
// whether the window was there when the text was given.
BOOL manager_set_window_text(HWND hwnd, const char *text)
{
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (live_locked(hwnd) == nullptr)
            return FALSE;
    }
    // The caller may reuse or free its buffer as soon as this function returns, so the posted call
    // carries its own copy.
    std::string copy = text != nullptr ? text : "";
    shown().post_on_face_thread([hwnd, copy = std::move(copy)] { set_text_here(hwnd, copy); });
    return TRUE;
}

BOOL manager_enable_window(HWND hwnd, BOOL enable)
{
    return on_face([&]() -> BOOL {
        bool was_enabled;
        bool press_ok = false;
        HWND dialog;
        {
            std::lock_guard<std::mutex> lock(table_mutex);
            window_entry *w = live_locked(hwnd);
            if (w == nullptr)
                return FALSE;
            // The old state goes to the face with the change, and it decides the press below:
            // enabling an OK button that is already enabled does not press it again.
            was_enabled = w->enabled;
            w->enabled = enable != FALSE;
            dialog = w->dialog;
            window_entry *d = live_locked(dialog);
            // Unattended, OK is pressed whenever it becomes usable again.
            press_ok = d != nullptr && d->main && presets.yes && w->is_push_button() && w->id == DID_OK &&
                       !was_enabled && w->enabled;
        }
        // The face learns of the enabled button before it is asked to press it.
        shown().enabled_changed(hwnd, was_enabled);
        if (press_ok)
            shown().press_ok_soon(dialog);
        return TRUE;
    });
}

BOOL manager_is_window_enabled(HWND hwnd)
{
    // The desktop has no record in the table, so the lookup below would report it as disabled.
    if (hwnd == HWND_DESKTOP)
        return TRUE;
    return on_face([&]() -> BOOL {
        std::lock_guard<std::mutex> lock(table_mutex);
        window_entry *w = live_locked(hwnd);
        return w != nullptr && w->enabled ? TRUE : FALSE;
    });
}

// A progress bar's change, in its turn on the face's thread.
void set_bar_here(HWND hwnd, ULONG msg, USHORT arg)
{
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        window_entry *w = live_locked(hwnd);
        if (w == nullptr)
            return;
        // The value arrives as 16 bits and is read as signed: 0xFFFF is -1, PB_ACTIVITY, and
        // passes as it is. Anything else is held to 0 to 100, so 150 becomes 100 and -5 becomes 0.
        if (msg == PBM_SETVALUE) {
            auto v = static_cast<SHORT>(arg);
            w->value = v == PB_ACTIVITY ? PB_ACTIVITY : std::clamp<LONG>(v, 0, 100);
        } else {
            // Visibility is kept in the style bit alone; hiding the bar leaves its value
            // untouched.
            w->style = arg ? (w->style | WS_VISIBLE) : (w->style & ~WS_VISIBLE);
        }
    }
    shown().value_changed(hwnd);
}

MRESULT manager_send_msg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    // A progress bar's changes are posted like a text: the worker reports
    // progress many times a second and must not wait for the window each
    // time.  They keep their order with the texts.
    if (msg == PBM_SETVALUE || msg == PBM_SHOW) {
        {
            // Checked on the calling thread, so that the answer is known without waiting.
            // set_bar_here checks again when the change has its turn, as the bar may be gone by
            // then.
            std::lock_guard<std::mutex> lock(table_mutex);
            window_entry *w = live_locked(hwnd);
            if (w == nullptr || w->cls != window_class::progress_bar)
                return MRFROMLONG(FALSE);
        }
        USHORT arg = SHORT1FROMMP(mp1);
        shown().post_on_face_thread([hwnd, msg, arg] { set_bar_here(hwnd, msg, arg); });
        return MRFROMLONG(TRUE);
    }
    // The remaining messages are waited for. Control messages change the record under the lock and
    // note in change what the face must show. A message to a dialog leaves it at nothing, which
    // leads to the procedure once the lock is released.
    return on_face([&]() -> MRESULT {
        enum { nothing, text, items } change = nothing;
        MRESULT result = MRFROMLONG(0);
        {
            std::lock_guard<std::mutex> lock(table_mutex);
            window_entry *w = live_locked(hwnd);
            if (w == nullptr)
                return MRFROMLONG(0);
            if (w->is_dialog()) {
                if (w->proc == nullptr)
                    return MRFROMLONG(0);
                // Falls through to the procedure, without the lock.
            } else if (w->cls == window_class::entryfield && msg == EM_SETTEXTLIMIT) {
                // The limit holds for typing; a text already there stays whole.
                w->text_limit = SHORT1FROMMP(mp1);
                return MRFROMLONG(TRUE);
            } else if (w->cls == window_class::combobox && msg == LM_INSERTITEM) {
                auto index = static_cast<SHORT>(SHORT1FROMMP(mp1));
                std::string item = mp2 != nullptr ? static_cast<const char *>(mp2) : "";
                // A negative index, LIT_END among them, or one past the end appends. With three
                // items, index 1 inserts before the second, while -1 and 7 both give 3.
                std::size_t at = index < 0 || static_cast<std::size_t>(index) > w->items.size()
                                     ? w->items.size()
                                     : static_cast<std::size_t>(index);
                w->items.insert(w->items.begin() + static_cast<std::ptrdiff_t>(at), item);
                // A new item does not select itself.
                if (w->selected >= static_cast<int>(at))
                    w->selected++;
                result = MRFROMLONG(static_cast<ULONG>(at));
                change = items;
            } else if (w->cls == window_class::combobox && msg == LM_SELECTITEM) {
                auto index = static_cast<SHORT>(SHORT1FROMMP(mp1));
                if (index < 0 || static_cast<std::size_t>(index) >= w->items.size())
                    return MRFROMLONG(FALSE);
                // A non-zero low half of mp2 selects the item. Zero deselects it, but only if it
                // is the selected one; the result is TRUE either way.
                if (SHORT1FROMMP(mp2))
                    select_locked(*w, index);
                else if (w->selected == index)
                    select_locked(*w, -1);
                result = MRFROMLONG(TRUE);
                change = text;
            } else if (w->cls == window_class::combobox && msg == LM_QUERYITEMCOUNT) {
                return MRFROMLONG(static_cast<ULONG>(w->items.size()));
            } else {
                return MRFROMLONG(0);
            }
        }
        if (change == items)
            shown().items_changed(hwnd);
        else if (change == text)
            shown().text_changed(hwnd);
        else
            result = window_call_proc(hwnd, msg, mp1, mp2);
        return result;
    });
}

ULONG manager_message_box(HWND, HWND owner, const char *text, const char *caption, ULONG id, ULONG style)
{
    // A missing text or caption is shown as empty, since the face does not take null here.
    return on_face([&] {
        return shown().message_box(owner, text != nullptr ? text : "", caption != nullptr ? caption : "", id, style);
    });
}

BOOL manager_file_dlg(HWND owner, const char *title, char *path, LONG size)
{
    std::string chosen;
    // The face fills the local string, and the caller's buffer is written only after a choice; on
    // cancel it keeps its contents.
    bool ok = on_face([&] { return shown().choose_file(owner, title != nullptr ? title : "", &chosen); });
    if (!ok)
        return FALSE;
    std::size_t n = std::min(chosen.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(path, chosen.data(), n);
    path[n] = '\0';
    return TRUE;
}

BOOL manager_query_window_pos(HWND hwnd, SWP *swp)
{
    if (swp == nullptr)
        return FALSE;
    return on_face([&]() -> BOOL {
        // The desktop has no record; the face supplies its size.
        if (hwnd == HWND_DESKTOP) {
            *swp = shown().desktop();
            swp->hwnd = HWND_DESKTOP;
            return TRUE;
        }
        {
            std::lock_guard<std::mutex> lock(table_mutex);
            window_entry *w = live_locked(hwnd);
            if (w == nullptr)
                return FALSE;
            *swp = w->pos;
        }
        // The record's values serve as the starting point, and the face may replace them with
        // where the window really stands. It is asked after the lock is released.
        shown().shown_position(hwnd, swp);
        return TRUE;
    });
}

BOOL manager_set_window_pos(HWND hwnd, HWND, LONG x, LONG y, LONG cx, LONG cy, ULONG flags)
{
    return on_face([&]() -> BOOL {
        {
            std::lock_guard<std::mutex> lock(table_mutex);
            window_entry *w = live_locked(hwnd);
            if (w == nullptr)
                return FALSE;
            // Position and size change independently: with SWP_MOVE alone cx and cy are ignored,
            // and with SWP_SIZE alone x and y are.
            if (flags & SWP_MOVE) {
                w->pos.x = x;
                w->pos.y = y;
            }
            if (flags & SWP_SIZE) {
                w->pos.cx = cx;
                w->pos.cy = cy;
            }
        }
        shown().moved(hwnd, flags);
        return TRUE;
    });
}

// The entries are given by position, so their order must be that of the fields of window_driver.
const window_driver manager_driver = {
    "manager",
    manager_initialize,
    manager_create_msg_queue,
    manager_dlg_box,
    manager_dismiss_dlg,
    manager_window_from_id,
    manager_query_window_text,
    manager_set_window_text,
    manager_enable_window,
    manager_is_window_enabled,
    manager_send_msg,
    manager_message_box,
    manager_query_window_pos,
    manager_set_window_pos,
    manager_file_dlg,
};

}  // namespace

bool window_entry::is_group_box() const
{
    return cls == window_class::static_text && (style & STATIC_KIND_MASK) == SS_GROUPBOX;
}

namespace {

// The height of a drop-down list's selection field, in dialog units: its
// rectangle includes the list below it.
constexpr LONG SELECTION_FIELD_CY = 10;

bool is_plain_static(const window_entry &w) { return w.cls == window_class::static_text && !w.is_group_box(); }

// Two rows that only touch do not overlap: 10 to 18 and 18 to 26 give false, 10 to 18 and 17 to 26
// give true.
bool rows_overlap(LONG a_bottom, LONG a_top, LONG b_bottom, LONG b_top) { return a_bottom < b_top && b_bottom < a_top; }

}  // namespace

// Works out from the layout which text names which control, for a face that writes controls as
// lines. The first pass pairs drop-down lists and entry fields with a text to their left; the
// second gives the texts left over the group box around them.
control_names window_control_names(const std::vector<window_entry> &children)
{
    control_names names;
    for (const window_entry &w : children) {
        if (w.cls != window_class::combobox && w.cls != window_class::entryfield)
            continue;
        LONG top = w.pos.y + w.pos.cy;
        // Only the selection field at the top of a drop-down list counts as its row. A list with y
        // 20 and cy 60 has its top at 80, so its row is 70 to 80; the full height would match
        // texts beside the rows below it.
        LONG bottom = w.cls == window_class::combobox ? top - SELECTION_FIELD_CY : w.pos.y;
        for (const window_entry &s : children) {
            // The text must end at or before the control's left edge and share its row. The first
            // such text in template order is taken, not the nearest.
            if (is_plain_static(s) && !s.text.empty() && s.pos.x + s.pos.cx <= w.pos.x &&
                rows_overlap(s.pos.y, s.pos.y + s.pos.cy, bottom, top)) {
                names.namer[w.handle] = s.handle;
                names.labels.insert(s.handle);
                break;
            }
        }
    }
    for (const window_entry &w : children) {
        // A text that already names a control is a label and not a value of its own, so it gets no
        // name. This is why the first pass must be complete before this one starts.
        if (!is_plain_static(w) || names.labels.count(w.handle))
            continue;
        for (const window_entry &g : children) {
            // The text must lie wholly inside the box, edges included.
            if (g.is_group_box() && g.pos.x <= w.pos.x && w.pos.x + w.pos.cx <= g.pos.x + g.pos.cx &&
                g.pos.y <= w.pos.y && w.pos.y + w.pos.cy <= g.pos.y + g.pos.cy) {
                names.namer[w.handle] = g.handle;
                break;
            }
        }
    }
    return names;
}

// The size for a face that does not override this function; the origin is 0, 0.
SWP window_face::desktop()
{
    SWP swp{};
    swp.cx = 1024;
    swp.cy = 768;
    return swp;
}

// Starts over with a new face: old records and the count are dropped before the face and the
// driver are installed, so the first call through them finds an empty table. next_handle runs on.
void use_window_face(window_face *f, const window_presets &p)
{
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        table.clear();
        presets = p;
        abandoned = 0;
    }
    face.store(f);
    set_window_driver(&manager_driver);
}

// Gives a copy that can be read without the lock but does not follow later changes, so callers
// copy again after anything that may change the window. Destroyed windows are still found; an
// unknown handle gives a default entry.
window_entry window_copy(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    window_entry *w = find_locked(hwnd);
    return w != nullptr ? *w : window_entry{};
}

// Copies in template order, the order window_control_names relies on when several texts fit.
// Children of a destroyed dialog are included until the table is cleared.
std::vector<window_entry> window_children(HWND dialog)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    std::vector<window_entry> children;
    if (window_entry *w = find_locked(dialog)) {
        for (HWND child : w->children) {
            if (window_entry *c = find_locked(child))
                children.push_back(*c);
        }
    }
    return children;
}

// False from the moment of dismissal, although the dialog is destroyed only after its modal loop
// has returned. Keys that arrive in between are thus dropped.
bool window_accepts_input(HWND dialog)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    window_entry *w = live_locked(dialog);
    return w != nullptr && w->is_dialog() && w->proc != nullptr && !w->dismissed;
}

int window_abandoned_dialogs()
{
    std::lock_guard<std::mutex> lock(table_mutex);
    return abandoned;
}

const window_presets &window_current_presets()
{
    // Set only by use_window_face, before any dialog runs.
    return presets;
}

// Presses a button for the person or the face. The dialog and the button are checked at this
// moment, so a press requested earlier does nothing if the dialog has been dismissed or the button
// disabled since.
void window_press(HWND dialog, ULONG button_id)
{
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        window_entry *d = live_locked(dialog);
        if (d == nullptr || !d->is_dialog() || d->proc == nullptr || d->dismissed)
            return;
        bool pressable = false;
        for (HWND child : d->children) {
            window_entry *c = live_locked(child);
            if (c != nullptr && c->id == button_id && c->is_push_button()) {
                // A disabled button cannot be pressed.
                pressable = c->enabled;
                break;
            }
        }
        if (!pressable)
            return;
    }
    // Sent after the lock is released, as the procedure will usually call window.h again. The
    // button's id travels in the low half of mp1, where WinDefDlgProc takes the dialog result
    // from.
    window_call_proc(dialog, WM_COMMAND, MPFROMSHORT(static_cast<USHORT>(button_id)),
                     MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
}

void window_key(HWND dialog, USHORT flags, USHORT character, USHORT virtual_key)
{
    if (!window_accepts_input(dialog))
        return;
    // mp2 holds the character in its low half and the virtual key in its high half: Escape given
    // as VK_ESC, 15, without a character is 0x000F0000.
    window_call_proc(dialog, WM_CHAR, MPFROM2SHORT(flags, 1), MPFROM2SHORT(character, virtual_key));
}

// Replaces the whole text and returns what the field now holds, so a face can correct its own
// display: 40 characters typed at the default limit of 32 come back as 32, and a disabled field
// returns its old text. The face is not told of the change; apply_presets does that itself.
std::string window_type(HWND entry, const std::string &cp437)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    window_entry *w = live_locked(entry);
    if (w == nullptr || w->cls != window_class::entryfield)
        return std::string();
    if (w->enabled) {
        w->text = cp437;
        // Typing stops at the field's limit.
        if (w->text.size() > static_cast<std::size_t>(w->text_limit))
            w->text.resize(static_cast<std::size_t>(w->text_limit));
    }
    return w->text;
}

// Changes the record only, without telling the face. An index outside the list is ignored, and -1
// clears the selection.
void window_select(HWND list, int index)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    window_entry *w = live_locked(list);
    if (w != nullptr && w->cls == window_class::combobox)
        select_locked(*w, index);
}

// Returns the index of the first item that matches without regard to case, or -1 when there is
// none or the window is gone.
int window_find_item(HWND list, const std::string &cp437)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    window_entry *w = live_locked(list);
    if (w == nullptr)
        return -1;
    for (std::size_t i = 0; i < w->items.size(); i++) {
        if (same_text(w->items[i], cp437))
            return static_cast<int>(i);
    }
    return -1;
}

// The one way to a dialog procedure after WM_INITDLG. The pointer is copied under the lock and
// called without it, since a procedure that calls window.h would otherwise block on the mutex its
// own thread holds. A control, a closed dialog or one without a procedure gives 0.
MRESULT window_call_proc(HWND dialog, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    PFNWP proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        window_entry *w = live_locked(dialog);
        if (w != nullptr && w->is_dialog())
            proc = w->proc;
    }
    return proc != nullptr ? proc(dialog, msg, mp1, mp2) : MRFROMLONG(0);
}
