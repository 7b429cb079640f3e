// The recording window backend: windows are records in a table, dialogs
// run by calling the procedure and then the test's handler.
#include "platform/window_record.h"
#include "platform/window_driver.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace {

constexpr USHORT CMDSRC_PUSHBUTTON = 1;
constexpr LONG default_text_limit = 32;  // the old entry field's limit until EM_SETTEXTLIMIT

struct window_record {
    HWND parent = NULLHANDLE;
    HWND owner = NULLHANDLE;
    ULONG id = 0;
    window_class cls = window_class::frame;
    std::string text;
    std::vector<std::string> history;
    bool enabled = true;
    bool destroyed = false;
    std::vector<std::string> items;
    int selected = -1;
    LONG text_limit = 0;
    SWP pos{};
    std::vector<HWND> children;
    // Dialogs only.
    PFNWP proc = nullptr;
    ULONG template_id = 0;
    bool dismissed = false;
    ULONG result = 0;
};

struct record_state {
    std::map<HWND, window_record> windows;
    std::vector<record_box> boxes;
    record_dialog_handler handler;
    int abandoned = 0;
    LONG desktop_cx = 1024;
    LONG desktop_cy = 768;
};

std::mutex state_mutex;
record_state state;
// Handles stay unique across resets, so that a stale one never names a new
// window.
std::atomic<ULONG> next_handle{0x100};
std::atomic<ULONG> next_anchor{1};

window_record *find_locked(HWND hwnd)
{
    auto it = state.windows.find(hwnd);
    return it == state.windows.end() ? nullptr : &it->second;
}

window_record *find_live_locked(HWND hwnd)
{
    window_record *w = find_locked(hwnd);
    return w != nullptr && !w->destroyed ? w : nullptr;
}

void set_text_locked(window_record &w, std::string text)
{
    w.text = std::move(text);
    w.history.push_back(w.text);
}

HWND add_window_locked(HWND parent, ULONG id, window_class cls, const char *text, SHORT x, SHORT y, SHORT cx,
                       SHORT cy)
{
    HWND hwnd = next_handle.fetch_add(1);
    window_record &w = state.windows[hwnd];
    w.parent = parent;
    w.id = id;
    w.cls = cls;
    w.text = text != nullptr ? text : "";
    if (cls == window_class::entryfield)
        w.text_limit = default_text_limit;
    w.pos.x = x;
    w.pos.y = y;
    w.pos.cx = cx;
    w.pos.cy = cy;
    w.pos.hwnd = hwnd;
    return hwnd;
}

HAB record_initialize(ULONG) { return next_anchor.fetch_add(1); }

HMQ record_create_msg_queue(HAB, LONG) { return next_anchor.fetch_add(1); }

MRESULT record_send_msg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    PFNWP proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        window_record *w = find_live_locked(hwnd);
        if (w == nullptr)
            return MRFROMLONG(0);
        if (w->proc != nullptr) {
            proc = w->proc;
        } else if (w->cls == window_class::entryfield && msg == EM_SETTEXTLIMIT) {
            // The limit holds for typing; a text already there stays whole.
            w->text_limit = SHORT1FROMMP(mp1);
            return MRFROMLONG(TRUE);
        } else if (w->cls == window_class::combobox && msg == LM_INSERTITEM) {
            auto index = static_cast<SHORT>(SHORT1FROMMP(mp1));
            std::string text = mp2 != nullptr ? static_cast<const char *>(mp2) : "";
            std::size_t at = index < 0 || static_cast<std::size_t>(index) > w->items.size()
                                 ? w->items.size()
                                 : static_cast<std::size_t>(index);
            w->items.insert(w->items.begin() + static_cast<std::ptrdiff_t>(at), text);
            if (w->selected >= static_cast<int>(at))
                w->selected++;
            return MRFROMLONG(static_cast<ULONG>(at));
        } else if (w->cls == window_class::combobox && msg == LM_SELECTITEM) {
            auto index = static_cast<SHORT>(SHORT1FROMMP(mp1));
            bool select = LONGFROMMP(mp2) != 0;
            if (select) {
                if (index < 0 || static_cast<std::size_t>(index) >= w->items.size())
                    return MRFROMLONG(FALSE);
                w->selected = index;
                set_text_locked(*w, w->items[static_cast<std::size_t>(index)]);
                return MRFROMLONG(TRUE);
            }
            if (index == w->selected || index == -1)
                w->selected = -1;
            return MRFROMLONG(TRUE);
        } else if (w->cls == window_class::combobox && msg == LM_QUERYITEMCOUNT) {
            return MRFROMLONG(static_cast<ULONG>(w->items.size()));
        } else {
            return MRFROMLONG(0);
        }
    }
    return proc(hwnd, msg, mp1, mp2);
}

ULONG record_dlg_box(HWND parent, HWND owner, PFNWP proc, const dialog_template *tmpl, void *create_param)
{
    HWND dialog;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        dialog = add_window_locked(parent, tmpl->id, window_class::frame, tmpl->title, tmpl->x, tmpl->y, tmpl->cx,
                                   tmpl->cy);
        std::vector<HWND> children;
        for (std::size_t i = 0; i < tmpl->item_count; i++) {
            const dialog_item &item = tmpl->items[i];
            children.push_back(
                add_window_locked(dialog, item.id, item.cls, item.text, item.x, item.y, item.cx, item.cy));
        }
        window_record &w = state.windows[dialog];
        w.owner = owner;
        w.proc = proc;
        w.template_id = tmpl->id;
        w.children = std::move(children);
    }

    // The procedure and the handler run without the lock: they call back
    // into the window system, from this thread or from others.
    proc(dialog, WM_INITDLG, MPFROMLONG(0), create_param);
    record_dialog_handler handler;
    bool dismissed;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        handler = state.handler;
        window_record *w = find_locked(dialog);
        dismissed = w == nullptr || w->dismissed;
    }
    if (!dismissed && handler)
        handler(dialog, tmpl->id);

    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(dialog);
    if (w == nullptr)
        return DID_CANCEL;  // the records were reset meanwhile
    ULONG result = w->result;
    if (!w->dismissed) {
        result = DID_CANCEL;
        state.abandoned++;
    }
    // Ended dialogs stay readable for the tests; only the calls treat them
    // as gone.
    w->destroyed = true;
    for (HWND child : w->children) {
        if (window_record *c = find_locked(child))
            c->destroyed = true;
    }
    return result;
}

BOOL record_dismiss_dlg(HWND dialog, ULONG result)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_live_locked(dialog);
    if (w == nullptr || w->proc == nullptr)
        return FALSE;
    // The modal loop ends with the first dismissal.
    if (!w->dismissed) {
        w->dismissed = true;
        w->result = result;
    }
    return TRUE;
}

HWND record_window_from_id(HWND parent, ULONG id)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_live_locked(parent);
    if (w == nullptr)
        return NULLHANDLE;
    for (HWND child : w->children) {
        window_record *c = find_live_locked(child);
        if (c != nullptr && c->id == id)
            return child;
    }
    return NULLHANDLE;
}

LONG record_query_window_text(HWND hwnd, LONG buffer_size, char *buffer)
{
    if (buffer == nullptr || buffer_size <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_live_locked(hwnd);
    if (w == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    std::size_t n = std::min(w->text.size(), static_cast<std::size_t>(buffer_size - 1));
    w->text.copy(buffer, n);
    buffer[n] = '\0';
    return static_cast<LONG>(n);
}

BOOL record_set_window_text(HWND hwnd, const char *text)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_live_locked(hwnd);
    if (w == nullptr)
        return FALSE;
    set_text_locked(*w, text != nullptr ? text : "");
    return TRUE;
}

BOOL record_enable_window(HWND hwnd, BOOL enable)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_live_locked(hwnd);
    if (w == nullptr)
        return FALSE;
    w->enabled = enable != FALSE;
    return TRUE;
}

BOOL record_is_window_enabled(HWND hwnd)
{
    if (hwnd == HWND_DESKTOP)
        return TRUE;
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_live_locked(hwnd);
    return w != nullptr && w->enabled ? TRUE : FALSE;
}

ULONG record_message_box(HWND, HWND owner, const char *text, const char *caption, ULONG id, ULONG style)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    state.boxes.push_back({owner, text != nullptr ? text : "", caption != nullptr ? caption : "", id, style});
    return DID_OK;
}

BOOL record_query_window_pos(HWND hwnd, SWP *swp)
{
    if (swp == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> lock(state_mutex);
    if (hwnd == HWND_DESKTOP) {
        *swp = SWP{};
        swp->cx = state.desktop_cx;
        swp->cy = state.desktop_cy;
        swp->hwnd = HWND_DESKTOP;
        return TRUE;
    }
    window_record *w = find_live_locked(hwnd);
    if (w == nullptr)
        return FALSE;
    *swp = w->pos;
    return TRUE;
}

BOOL record_set_window_pos(HWND hwnd, HWND, LONG x, LONG y, LONG cx, LONG cy, ULONG flags)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_live_locked(hwnd);
    if (w == nullptr)
        return FALSE;
    if (flags & SWP_MOVE) {
        w->pos.x = x;
        w->pos.y = y;
    }
    if (flags & SWP_SIZE) {
        w->pos.cx = cx;
        w->pos.cy = cy;
    }
    return TRUE;
}

const window_driver record_driver = {
    "record",
    record_initialize,
    record_create_msg_queue,
    record_dlg_box,
    record_dismiss_dlg,
    record_window_from_id,
    record_query_window_text,
    record_set_window_text,
    record_enable_window,
    record_is_window_enabled,
    record_send_msg,
    record_message_box,
    record_query_window_pos,
    record_set_window_pos,
};

// A dialog that still takes input: live and not yet dismissed.
bool accepts_input_locked(HWND dialog)
{
    window_record *w = find_live_locked(dialog);
    return w != nullptr && w->proc != nullptr && !w->dismissed;
}

}  // namespace

void use_recording_windows()
{
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        state = record_state{};
    }
    set_window_driver(&record_driver);
}

void set_record_dialog_handler(record_dialog_handler handler)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    state.handler = std::move(handler);
}

void record_press(HWND dialog, ULONG button_id)
{
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (!accepts_input_locked(dialog))
            return;
        bool pressable = false;
        for (HWND child : state.windows[dialog].children) {
            window_record *c = find_live_locked(child);
            if (c != nullptr && c->id == button_id && c->cls == window_class::button) {
                // A disabled button cannot be clicked.
                pressable = c->enabled;
                break;
            }
        }
        if (!pressable)
            return;
    }
    record_send_msg(dialog, WM_COMMAND, MPFROMSHORT(static_cast<USHORT>(button_id)),
                    MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
}

void record_key(HWND dialog, USHORT virtual_key, USHORT character)
{
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (!accepts_input_locked(dialog))
            return;
    }
    USHORT flags = static_cast<USHORT>((virtual_key != 0 ? KC_VIRTUALKEY : 0) | (character != 0 ? KC_CHAR : 0));
    record_send_msg(dialog, WM_CHAR, MPFROM2SHORT(flags, 1), MPFROM2SHORT(character, virtual_key));
}

void record_type(HWND control, const char *text)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_live_locked(control);
    if (w == nullptr || w->cls != window_class::entryfield || !w->enabled)
        return;
    std::string typed = text != nullptr ? text : "";
    if (typed.size() > static_cast<std::size_t>(w->text_limit))
        typed.resize(static_cast<std::size_t>(w->text_limit));
    set_text_locked(*w, typed);
}

std::string record_text(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(hwnd);
    return w != nullptr ? w->text : std::string();
}

std::vector<std::string> record_text_history(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(hwnd);
    return w != nullptr ? w->history : std::vector<std::string>();
}

bool record_enabled(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(hwnd);
    return w != nullptr && w->enabled;
}

bool record_exists(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return find_live_locked(hwnd) != nullptr;
}

bool record_dismissed(HWND dialog)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(dialog);
    return w != nullptr && w->dismissed;
}

std::vector<std::string> record_items(HWND list)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(list);
    return w != nullptr ? w->items : std::vector<std::string>();
}

int record_selected(HWND list)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(list);
    return w != nullptr ? w->selected : -1;
}

LONG record_text_limit(HWND entry)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(entry);
    return w != nullptr ? w->text_limit : 0;
}

SWP record_position(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(hwnd);
    return w != nullptr ? w->pos : SWP{};
}

HWND record_owner(HWND dialog)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(dialog);
    return w != nullptr ? w->owner : NULLHANDLE;
}

void record_set_desktop_size(LONG cx, LONG cy)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    state.desktop_cx = cx;
    state.desktop_cy = cy;
}

ULONG record_template_id(HWND dialog)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    window_record *w = find_locked(dialog);
    return w != nullptr ? w->template_id : 0;
}

std::vector<record_box> record_message_boxes()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return state.boxes;
}

int record_abandoned_dialogs()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return state.abandoned;
}
