// The terminal backend: a dialog is printed as its title and its labelled
// controls, and the person answers with commands, one a line.  Every later
// change of a shown dialog's texts is printed at once, so that a terminal
// installation leaves a log of every step.
#include "platform/codepage.h"
#include "platform/window_backends.h"
#include "platform/window_calls.h"
#include "platform/window_driver.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr LONG DEFAULT_TEXT_LIMIT = 32;  // an entry field's limit until EM_SETTEXTLIMIT
constexpr USHORT CMDSRC_PUSHBUTTON = 1;
constexpr ULONG STATIC_KIND_MASK = 0x7f;
constexpr ULONG MBID_OK = 1;
constexpr LONG DESKTOP_CX = 1024;
constexpr LONG DESKTOP_CY = 768;
// The height of a drop-down list's selection field, in dialog units: its
// rectangle includes the list below it.
constexpr SHORT SELECTION_FIELD_CY = 10;

struct text_window {
    HWND handle = NULLHANDLE;
    HWND dialog = NULLHANDLE;  // itself for a dialog
    ULONG id = 0;
    window_class cls = window_class::frame;
    ULONG style = 0;
    SHORT x = 0, y = 0, cx = 0, cy = 0;
    std::string text;  // code page 437
    bool enabled = true;
    std::vector<std::string> items;
    int selected = -1;
    LONG text_limit = DEFAULT_TEXT_LIMIT;
    HWND label = NULLHANDLE;  // the static that names this control
    bool is_label = false;

    // Dialogs.
    PFNWP proc = nullptr;
    std::vector<HWND> children;
    bool shown = false;
    bool dismissed = false;
    ULONG result = DID_CANCEL;
    bool main = false;          // owned by the desktop: the presets apply
    bool press_ok = false;      // the next turn of the loop presses OK (--yes)
    bool awaiting_effect = false;  // pressed OK (--yes) and nothing has changed since
    bool end_of_input_seen = false;
};

struct text_state {
    window_call_queue *calls = nullptr;
    window_presets presets;
    std::FILE *out = stdout;
    int input_fd = 0;
    int wake_read = -1;
    int wake_write = -1;
    std::string input;  // read but not yet taken
    bool end_of_input = false;
    std::map<HWND, std::unique_ptr<text_window>> windows;
    HWND next_handle = 0x200;
};

text_state *state = nullptr;

text_window *find(HWND hwnd)
{
    auto it = state->windows.find(hwnd);
    return it == state->windows.end() ? nullptr : it->second.get();
}

std::string display(const std::string &cp437) { return cp437_to_utf8(cp437); }

std::string without_mnemonic(const std::string &text)
{
    std::string plain;
    for (char c : text) {
        if (c != '~')
            plain += c;
    }
    return plain;
}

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

void print(const std::string &line)
{
    std::fputs(line.c_str(), state->out);
    std::fputc('\n', state->out);
    std::fflush(state->out);
}

bool is_group_box(const text_window &w) { return w.cls == window_class::static_text && (w.style & STATIC_KIND_MASK) == SS_GROUPBOX; }
bool is_plain_static(const text_window &w) { return w.cls == window_class::static_text && !is_group_box(w); }

std::string label_of(const text_window &w)
{
    text_window *label = find(w.label);
    if (!label)
        return std::string();
    std::string name = without_mnemonic(label->text);
    if (name.empty() || name.back() != ':')
        name += ':';
    return display(name);
}

// The line that shows a control and its value; empty for labels, group
// boxes and buttons, which other lines show.
std::string control_line(const text_window &w)
{
    std::string value;
    switch (w.cls) {
    case window_class::combobox: {
        value = w.selected >= 0 ? display(w.items[static_cast<std::size_t>(w.selected)]) : "(none)";
        std::string choices;
        for (const std::string &item : w.items)
            choices += (choices.empty() ? "" : " ") + display(item);
        value += "   (choices: " + (choices.empty() ? std::string("none") : choices) + ")";
        break;
    }
    case window_class::entryfield:
        value = display(w.text);
        break;
    case window_class::static_text:
        if (w.is_label || is_group_box(w))
            return std::string();
        value = display(w.text);
        break;
    default:
        return std::string();
    }
    std::string label = label_of(w);
    std::string line = "  " + (label.empty() ? value : label + (value.empty() ? "" : " " + value));
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

std::string commands_of(const text_window &dialog)
{
    std::vector<std::string> commands;
    for (HWND child : dialog.children) {
        const text_window &w = *find(child);
        if (w.cls == window_class::combobox && std::find(commands.begin(), commands.end(), "drive X:") == commands.end())
            commands.push_back("drive X:");
        if (w.cls == window_class::entryfield && std::find(commands.begin(), commands.end(), "path TEXT") == commands.end())
            commands.push_back("path TEXT");
    }
    for (HWND child : dialog.children) {
        const text_window &w = *find(child);
        if (w.cls == window_class::button) {
            std::string name = display(without_mnemonic(w.text));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            commands.push_back(name);
        }
    }
    std::string joined;
    for (const std::string &c : commands)
        joined += (joined.empty() ? "" : ", ") + c;
    return joined;
}

// The push buttons: [OK] when it can be pressed, (OK) when not.
std::string buttons_line(const text_window &dialog)
{
    std::string buttons;
    for (HWND child : dialog.children) {
        const text_window &w = *find(child);
        if (w.cls == window_class::button) {
            buttons += (buttons.empty() ? "  " : " ") + std::string(w.enabled ? "[" : "(") +
                       display(without_mnemonic(w.text)) + (w.enabled ? "]" : ")");
        }
    }
    return buttons;
}

// The top edge of what a control shows, in dialog units.
SHORT shown_top(const text_window &w) { return static_cast<SHORT>(w.y + w.cy); }

void print_dialog(const text_window &dialog)
{
    print(display(dialog.text));
    // Top to bottom and left to right, as the dialog shows them.
    std::vector<HWND> order = dialog.children;
    std::stable_sort(order.begin(), order.end(), [](HWND a, HWND b) {
        const text_window &wa = *find(a);
        const text_window &wb = *find(b);
        if (shown_top(wa) != shown_top(wb))
            return shown_top(wa) > shown_top(wb);
        return wa.x < wb.x;
    });
    for (HWND child : order) {
        std::string line = control_line(*find(child));
        if (!line.empty())
            print(line);
    }
    std::string buttons = buttons_line(dialog);
    if (!buttons.empty())
        print(buttons);
    print("Commands: " + commands_of(dialog));
}

void print_change(const text_window &w)
{
    text_window *dialog = find(w.dialog);
    if (!dialog || !dialog->shown || dialog->dismissed)
        return;
    dialog->awaiting_effect = false;
    if (w.handle == w.dialog) {
        print(display(w.text));
        return;
    }
    std::string line = control_line(w);
    if (!line.empty())
        print(line);
}

bool rows_overlap(SHORT a_bottom, SHORT a_top, SHORT b_bottom, SHORT b_top) { return a_bottom < b_top && b_bottom < a_top; }

// A control is named by the static text to its left on the same row; a
// static inside a group box by the group box's title.
void find_labels(text_window &dialog)
{
    for (HWND child : dialog.children) {
        text_window &w = *find(child);
        if (w.cls == window_class::combobox || w.cls == window_class::entryfield) {
            SHORT top = static_cast<SHORT>(w.y + w.cy);
            SHORT bottom = w.cls == window_class::combobox ? static_cast<SHORT>(top - SELECTION_FIELD_CY) : w.y;
            for (HWND other : dialog.children) {
                text_window &s = *find(other);
                if (is_plain_static(s) && !s.text.empty() && s.x + s.cx <= w.x &&
                    rows_overlap(s.y, static_cast<SHORT>(s.y + s.cy), bottom, top)) {
                    w.label = s.handle;
                    s.is_label = true;
                    break;
                }
            }
        }
    }
    for (HWND child : dialog.children) {
        text_window &w = *find(child);
        if (!is_plain_static(w) || w.is_label)
            continue;
        for (HWND other : dialog.children) {
            text_window &g = *find(other);
            if (is_group_box(g) && g.x <= w.x && w.x + w.cx <= g.x + g.cx && g.y <= w.y && w.y + w.cy <= g.y + g.cy) {
                w.label = g.handle;
                break;
            }
        }
    }
}

MRESULT call_proc(text_window &dialog, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return dialog.proc ? dialog.proc(dialog.handle, msg, mp1, mp2) : MRFROMLONG(0);
}

text_window *button_named(const text_window &dialog, const std::string &name)
{
    for (HWND child : dialog.children) {
        text_window &w = *find(child);
        if (w.cls == window_class::button && same_text(without_mnemonic(w.text), name))
            return &w;
    }
    return nullptr;
}

text_window *first_of(const text_window &dialog, window_class cls)
{
    for (HWND child : dialog.children) {
        text_window &w = *find(child);
        if (w.cls == cls)
            return &w;
    }
    return nullptr;
}

void press(text_window &dialog, text_window &button)
{
    call_proc(dialog, WM_COMMAND, MPFROMSHORT(static_cast<USHORT>(button.id)), MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
}

std::string name_for_message(const text_window &w)
{
    std::string label = label_of(w);
    if (!label.empty() && label.back() == ':')
        label.pop_back();
    return label.empty() ? std::string("That control") : label;
}

void select_drive(text_window &list, const std::string &wanted)
{
    std::string cp437;
    if (utf8_to_cp437(wanted, &cp437)) {
        for (std::size_t i = 0; i < list.items.size(); i++) {
            if (same_text(list.items[i], cp437)) {
                list.selected = static_cast<int>(i);
                list.text = list.items[i];
                print_change(list);
                return;
            }
        }
    }
    std::string choices;
    for (const std::string &item : list.items)
        choices += " " + display(item);
    print(wanted + " is not in the list; choose one of:" + (choices.empty() ? std::string(" (none)") : choices));
}

void set_entry(text_window &entry, const std::string &wanted)
{
    std::string cp437;
    if (!utf8_to_cp437(wanted, &cp437)) {
        print("The text can hold only characters of code page 437.");
        return;
    }
    // Typing stops at the field's limit.
    if (static_cast<LONG>(cp437.size()) > entry.text_limit)
        cp437.resize(static_cast<std::size_t>(entry.text_limit));
    entry.text = cp437;
    print_change(entry);
}

void run_command(text_window &dialog, std::string line)
{
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start])))
        start++;
    line.erase(0, start);
    if (line.empty()) {
        print_dialog(dialog);
        return;
    }
    std::size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });

    if ((word == "drive" || word == "path") && !argument.empty()) {
        text_window *control = first_of(dialog, word == "drive" ? window_class::combobox : window_class::entryfield);
        if (control && !control->enabled) {
            print(name_for_message(*control) + " cannot be changed now.");
            return;
        }
        if (control) {
            if (word == "drive")
                select_drive(*control, argument);
            else
                set_entry(*control, argument);
            return;
        }
    } else if (argument.empty()) {
        if (text_window *button = button_named(dialog, word)) {
            if (!button->enabled) {
                print(display(without_mnemonic(button->text)) + " is not available now.");
                return;
            }
            press(dialog, *button);
            return;
        }
    }
    print("Unknown command: " + line + ".  Commands: " + commands_of(dialog));
}

bool take_line(std::string *line)
{
    std::size_t end = state->input.find('\n');
    if (end == std::string::npos) {
        if (!state->end_of_input || state->input.empty())
            return false;
        end = state->input.size();  // a last line without its line feed
    }
    *line = state->input.substr(0, end);
    state->input.erase(0, end + 1 > state->input.size() ? state->input.size() : end + 1);
    return true;
}

// Waits until input or a call of another thread arrives.
void wait_for_events()
{
    pollfd fds[2] = {{state->wake_read, POLLIN, 0}, {state->input_fd, POLLIN, 0}};
    nfds_t count = state->end_of_input ? 1 : 2;
    if (poll(fds, count, -1) < 0)
        return;
    if (fds[0].revents) {
        char drain[64];
        while (read(state->wake_read, drain, sizeof drain) > 0) {
        }
    }
    if (count == 2 && fds[1].revents) {
        char buffer[4096];
        ssize_t n = read(state->input_fd, buffer, sizeof buffer);
        if (n > 0)
            state->input.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            state->end_of_input = true;
    }
}

void apply_presets(text_window &dialog)
{
    const window_presets &presets = state->presets;
    if (!presets.drive.empty()) {
        if (text_window *list = first_of(dialog, window_class::combobox))
            select_drive(*list, presets.drive);
    }
    if (presets.path_given) {
        if (text_window *entry = first_of(dialog, window_class::entryfield))
            set_entry(*entry, presets.path);
    }
    dialog.press_ok = presets.yes;
}

void run_modal_loop(text_window &dialog)
{
    while (!dialog.dismissed) {
        state->calls->drain();
        if (dialog.dismissed)
            break;
        if (dialog.press_ok) {
            dialog.press_ok = false;
            text_window *ok = nullptr;
            for (HWND child : dialog.children) {
                text_window &w = *find(child);
                if (w.cls == window_class::button && w.id == DID_OK)
                    ok = &w;
            }
            if (ok && ok->enabled) {
                dialog.awaiting_effect = true;
                press(dialog, *ok);
            }
            continue;
        }
        std::string line;
        if (take_line(&line)) {
            run_command(dialog, line);
            continue;
        }
        if (state->end_of_input && !dialog.end_of_input_seen) {
            // Unattended with --yes, the program's own steps lead on while
            // OK is locked, and after the automatic OK until the dialog
            // shows what it did: a press that started the installation
            // shows nothing at once, one that failed says why.  Everywhere
            // else the end of input is Cancel.
            text_window *ok = button_named(dialog, "OK");
            bool automated = dialog.main && state->presets.yes && (dialog.awaiting_effect || (ok && !ok->enabled));
            if (!automated) {
                dialog.end_of_input_seen = true;
                print("(end of input: Cancel)");
                call_proc(dialog, WM_COMMAND, MPFROMSHORT(DID_CANCEL), MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
                continue;
            }
        }
        wait_for_events();
    }
}

void destroy(text_window &dialog)
{
    std::vector<HWND> handles = dialog.children;
    handles.push_back(dialog.handle);
    for (HWND h : handles)
        state->windows.erase(h);
}

// The driver.  Every entry hands its work to the GUI thread.

HAB text_initialize(ULONG) { return 1; }
HMQ text_create_msg_queue(HAB, LONG) { return 1; }

ULONG text_dlg_box(HWND parent, HWND owner, PFNWP proc, const dialog_template *tmpl, void *create_param)
{
    (void)parent;
    return state->calls->run([&]() -> ULONG {
        auto dialog_record = std::make_unique<text_window>();
        text_window &dialog = *dialog_record;
        dialog.handle = state->next_handle++;
        dialog.dialog = dialog.handle;
        dialog.cls = window_class::frame;
        dialog.style = tmpl->style;
        dialog.x = tmpl->x;
        dialog.y = tmpl->y;
        dialog.cx = tmpl->cx;
        dialog.cy = tmpl->cy;
        dialog.text = tmpl->title ? tmpl->title : "";
        dialog.proc = proc;
        dialog.main = find(owner) == nullptr;
        state->windows[dialog.handle] = std::move(dialog_record);
        for (std::size_t i = 0; i < tmpl->item_count; i++) {
            const dialog_item &item = tmpl->items[i];
            auto w = std::make_unique<text_window>();
            w->handle = state->next_handle++;
            w->dialog = dialog.handle;
            w->id = item.id;
            w->cls = item.cls;
            w->style = item.style;
            w->x = item.x;
            w->y = item.y;
            w->cx = item.cx;
            w->cy = item.cy;
            w->text = item.text ? item.text : "";
            dialog.children.push_back(w->handle);
            state->windows[w->handle] = std::move(w);
        }
        find_labels(dialog);

        call_proc(dialog, WM_INITDLG, nullptr, create_param);
        if (dialog.main)
            apply_presets(dialog);
        if (!dialog.dismissed) {
            dialog.shown = true;
            print("");
            print_dialog(dialog);
            run_modal_loop(dialog);
        }
        ULONG result = dialog.result;
        destroy(dialog);
        return result;
    });
}

BOOL text_dismiss_dlg(HWND hwnd, ULONG result)
{
    return state->calls->run([&]() -> BOOL {
        text_window *w = find(hwnd);
        if (!w || w->handle != w->dialog)
            return FALSE;
        w->dismissed = true;
        w->result = result;
        return TRUE;
    });
}

HWND text_window_from_id(HWND parent, ULONG id)
{
    return state->calls->run([&]() -> HWND {
        text_window *dialog = find(parent);
        if (!dialog)
            return NULLHANDLE;
        for (HWND child : dialog->children) {
            if (find(child)->id == id)
                return child;
        }
        return NULLHANDLE;
    });
}

LONG text_query_window_text(HWND hwnd, LONG buffer_size, char *buffer)
{
    return state->calls->run([&]() -> LONG {
        text_window *w = find(hwnd);
        if (buffer_size <= 0)
            return 0;
        const std::string text = w ? w->text : std::string();
        std::size_t n = std::min(text.size(), static_cast<std::size_t>(buffer_size - 1));
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
        return static_cast<LONG>(n);
    });
}

BOOL text_set_window_text(HWND hwnd, const char *text)
{
    return state->calls->run([&]() -> BOOL {
        text_window *w = find(hwnd);
        if (!w)
            return FALSE;
        w->text = text ? text : "";
        print_change(*w);
        return TRUE;
    });
}

BOOL text_enable_window(HWND hwnd, BOOL enable)
{
    return state->calls->run([&]() -> BOOL {
        text_window *w = find(hwnd);
        if (!w)
            return FALSE;
        bool was_enabled = w->enabled;
        w->enabled = enable != FALSE;
        text_window *dialog = find(w->dialog);
        if (dialog)
            dialog->awaiting_effect = false;
        if (dialog && dialog->shown && !dialog->dismissed && w->cls == window_class::button && was_enabled != w->enabled)
            print(buttons_line(*dialog));
        if (dialog && dialog->main && state->presets.yes && w->cls == window_class::button && w->id == DID_OK &&
            !was_enabled && w->enabled)
            dialog->press_ok = true;
        return TRUE;
    });
}

BOOL text_is_window_enabled(HWND hwnd)
{
    return state->calls->run([&]() -> BOOL {
        text_window *w = find(hwnd);
        return w && w->enabled ? TRUE : FALSE;
    });
}

MRESULT text_send_msg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return state->calls->run([&]() -> MRESULT {
        text_window *w = find(hwnd);
        if (!w)
            return MRFROMLONG(0);
        if (w->handle == w->dialog)
            return call_proc(*w, msg, mp1, mp2);
        switch (msg) {
        case EM_SETTEXTLIMIT:
            if (w->cls != window_class::entryfield)
                return MRFROMLONG(FALSE);
            w->text_limit = SHORT1FROMMP(mp1);
            return MRFROMLONG(TRUE);
        case LM_INSERTITEM: {
            if (w->cls != window_class::combobox)
                return MRFROMLONG(0);
            auto index = static_cast<SHORT>(SHORT1FROMMP(mp1));
            std::string item = mp2 ? static_cast<const char *>(mp2) : "";
            std::size_t at = index < 0 || static_cast<std::size_t>(index) > w->items.size() ? w->items.size()
                                                                                              : static_cast<std::size_t>(index);
            w->items.insert(w->items.begin() + static_cast<std::ptrdiff_t>(at), item);
            if (w->selected >= static_cast<int>(at))
                w->selected++;
            return MRFROMLONG(static_cast<ULONG>(at));
        }
        case LM_SELECTITEM: {
            if (w->cls != window_class::combobox)
                return MRFROMLONG(FALSE);
            auto index = static_cast<SHORT>(SHORT1FROMMP(mp1));
            if (index < 0 || static_cast<std::size_t>(index) >= w->items.size())
                return MRFROMLONG(FALSE);
            if (SHORT1FROMMP(mp2)) {
                w->selected = index;
                w->text = w->items[static_cast<std::size_t>(index)];
            } else if (w->selected == index) {
                w->selected = -1;
                w->text.clear();
            }
            print_change(*w);
            return MRFROMLONG(TRUE);
        }
        case LM_QUERYITEMCOUNT:
            return MRFROMLONG(w->cls == window_class::combobox ? static_cast<ULONG>(w->items.size()) : 0);
        }
        return MRFROMLONG(0);
    });
}

ULONG text_message_box(HWND parent, HWND owner, const char *text, const char *caption, ULONG id, ULONG style)
{
    (void)parent;
    (void)owner;
    (void)id;
    (void)style;
    return state->calls->run([&]() -> ULONG {
        std::string title = caption ? display(caption) : std::string();
        print((title.empty() ? std::string() : title + ": ") + display(text ? text : ""));
        return MBID_OK;
    });
}

BOOL text_query_window_pos(HWND hwnd, SWP *swp)
{
    return state->calls->run([&]() -> BOOL {
        *swp = SWP{};
        swp->hwnd = hwnd;
        if (hwnd == HWND_DESKTOP) {
            swp->cx = DESKTOP_CX;
            swp->cy = DESKTOP_CY;
            return TRUE;
        }
        text_window *w = find(hwnd);
        if (!w)
            return FALSE;
        swp->x = w->x;
        swp->y = w->y;
        swp->cx = w->cx;
        swp->cy = w->cy;
        return TRUE;
    });
}

BOOL text_set_window_pos(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy, ULONG flags)
{
    (void)behind;
    return state->calls->run([&]() -> BOOL {
        text_window *w = find(hwnd);
        if (!w)
            return FALSE;
        if (flags & SWP_MOVE) {
            w->x = static_cast<SHORT>(x);
            w->y = static_cast<SHORT>(y);
        }
        if (flags & SWP_SIZE) {
            w->cx = static_cast<SHORT>(cx);
            w->cy = static_cast<SHORT>(cy);
        }
        return TRUE;
    });
}

const window_driver text_driver = {
    "text",
    text_initialize,
    text_create_msg_queue,
    text_dlg_box,
    text_dismiss_dlg,
    text_window_from_id,
    text_query_window_text,
    text_set_window_text,
    text_enable_window,
    text_is_window_enabled,
    text_send_msg,
    text_message_box,
    text_query_window_pos,
    text_set_window_pos,
};

}  // namespace

bool window_display_available()
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

void use_text_windows(int input_fd, std::FILE *out, const window_presets &presets)
{
    // The state is never freed: a thread may still wait on its queue while
    // the process ends.
    state = new text_state;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        std::abort();
    state->wake_read = wake[0];
    state->wake_write = wake[1];
    int wake_fd = wake[1];
    state->calls = new window_call_queue([wake_fd] {
        char byte = 1;
        ssize_t written = write(wake_fd, &byte, 1);
        (void)written;  // a full pipe already holds a wake-up
    });
    state->presets = presets;
    state->out = out;
    state->input_fd = input_fd;
    set_window_driver(&text_driver);
}
