// The terminal face of the window manager: a dialog is printed as its
// title and its labelled controls, and the person answers with commands,
// one a line.  Every later change of a shown dialog's texts is printed at
// once, so that a terminal installation leaves a log of every step.
#include "platform/codepage.h"
#include "platform/window_backends.h"
#include "platform/window_calls.h"
#include "platform/window_manager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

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

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The top edge of what a control shows, in dialog units.
LONG shown_top(const window_entry &w) { return w.pos.y + w.pos.cy; }

const window_entry *first_of(const std::vector<window_entry> &children, window_class cls)
{
    for (const window_entry &w : children) {
        if (w.cls == cls)
            return &w;
    }
    return nullptr;
}

class text_face : public window_face {
public:
    text_face(int input_fd, std::FILE *out)
        : out_(out), input_fd_(input_fd), end_of_input_(input_fd < 0), on_terminal_(isatty(fileno(out)) == 1)
    {
        int wake[2];
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            std::abort();
        wake_read_ = wake[0];
        int wake_fd = wake[1];
        calls_ = new window_call_queue([wake_fd] {
            char byte = 1;
            ssize_t written = write(wake_fd, &byte, 1);
            (void)written;  // a full pipe already holds a wake-up
        });
    }

    // The worker waits for a call of its own: what it posted before is
    // written out first.
    void on_face_thread(const std::function<void()> &fn) override
    {
        calls_->run([this, &fn] {
            std::fflush(out_);
            fn();
        });
    }

    // A posted text's line is written without a flush: a burst of them
    // goes out in large writes, flushed before a call the worker waits
    // for, before any other line (a prompt, a box, the buttons at the end)
    // and whenever this thread waits.
    void post_on_face_thread(std::function<void()> fn) override
    {
        if (calls_->on_gui_thread()) {
            fn();
            return;
        }
        calls_->post([this, fn = std::move(fn)] {
            buffered_ = true;
            fn();
            buffered_ = false;
        });
    }

    void built(HWND dialog) override
    {
        control_names names = window_control_names(window_children(dialog));
        label_.insert(names.namer.begin(), names.namer.end());
        labels_.insert(names.labels.begin(), names.labels.end());
        dialogs_[dialog] = dialog_state{};
    }

    void run_modal(HWND dialog) override
    {
        dialogs_[dialog].shown = true;
        print("");
        print_dialog(dialog);
        modal_loop(dialog);
    }

    void destroyed(HWND dialog) override
    {
        for (const window_entry &w : window_children(dialog)) {
            label_.erase(w.handle);
            labels_.erase(w.handle);
        }
        dialogs_.erase(dialog);
    }

    void text_changed(HWND hwnd) override
    {
        window_entry w = window_copy(hwnd);
        if (w.cls == window_class::progress_bar) {
            show_bar(w);
            return;
        }
        dialog_state *d = showing(w.dialog);
        if (d == nullptr)
            return;
        d->awaiting_effect = false;
        if (w.is_dialog()) {
            print(display(w.text));
            return;
        }
        std::string line = control_line(w);
        if (!line.empty())
            print(line);
    }

    void value_changed(HWND hwnd) override { show_bar(window_copy(hwnd)); }

    void enabled_changed(HWND hwnd, bool was_enabled) override
    {
        window_entry w = window_copy(hwnd);
        auto it = dialogs_.find(w.dialog);
        if (it != dialogs_.end())
            it->second.awaiting_effect = false;
        if (showing(w.dialog) && w.is_push_button() && was_enabled != w.enabled)
            print(buttons_line(w.dialog));
    }

    ULONG message_box(HWND owner, const std::string &text, const std::string &caption, ULONG, ULONG) override
    {
        auto it = dialogs_.find(owner);
        if (it != dialogs_.end())
            it->second.awaiting_effect = false;
        std::string title = display(caption);
        print((title.empty() ? std::string() : title + ": ") + display(text));
        return DID_OK;
    }

    void press_ok_soon(HWND dialog) override
    {
        auto it = dialogs_.find(dialog);
        if (it != dialogs_.end())
            it->second.press_ok = true;
    }

    void report(const std::string &problem) override { print(problem); }

    // A terminal has no file dialog: "disk PATH" gives the path, and the
    // button alone says how.
    bool choose_file(HWND, const std::string &, std::string *path) override
    {
        if (!file_choice_) {
            print("Type disk PATH: the folder or floppy image that holds the disk.");
            return false;
        }
        *path = *file_choice_;
        return true;
    }

private:
    struct dialog_state {
        bool shown = false;
        bool press_ok = false;         // the next turn of the loop presses OK (--yes)
        bool awaiting_effect = false;  // a button was pressed and nothing has changed since
    };

    // The state of a dialog that is shown and not yet dismissed, or null.
    dialog_state *showing(HWND dialog)
    {
        auto it = dialogs_.find(dialog);
        if (it == dialogs_.end() || !it->second.shown || window_copy(dialog).dismissed)
            return nullptr;
        return &it->second;
    }

    // The progress bar.  On a terminal one line, redrawn in place at most
    // ten times a second below the status lines, and left standing when
    // full; elsewhere a line at each tenth of the way, so that a log stays
    // readable.
    void show_bar(const window_entry &w)
    {
        if (!(w.style & WS_VISIBLE) || showing(w.dialog) == nullptr)
            return;
        std::string text = display(w.text);
        if (!on_terminal_) {
            if (w.value == PB_ACTIVITY || w.value / 10 <= bar_tenths_)
                return;
            bar_tenths_ = static_cast<int>(w.value / 10);
            // "Disk 2 of 5, about 2 minutes left" gives "disk 2 of 5".
            std::string disk = text.substr(0, text.find(','));
            if (disk.rfind("Disk ", 0) == 0)
                disk[0] = 'd';
            else
                disk.clear();
            print("  Progress: " + std::to_string(bar_tenths_ * 10) + "%" + (disk.empty() ? "" : " (" + disk + ")"));
            return;
        }
        std::string line = "  Progress: " + (w.value == PB_ACTIVITY ? std::string("...") : std::to_string(w.value) + "%") +
                           (text.empty() ? "" : "  " + text);
        auto now = std::chrono::steady_clock::now();
        bool full = w.value == 100;
        if (!full && bar_drawn_ && now - bar_drawn_at_ < std::chrono::milliseconds(100))
            return;
        bar_drawn_at_ = now;
        std::fputs(("\r" + line + "\x1b[K").c_str(), out_);
        bar_drawn_ = !full;
        if (full)
            std::fputc('\n', out_);
        if (!buffered_ || full)
            std::fflush(out_);
    }

    void print(const std::string &line)
    {
        // A status line goes where the progress line stood; the progress
        // line comes back at its next change.
        if (bar_drawn_) {
            std::fputs("\r\x1b[K", out_);
            bar_drawn_ = false;
        }
        std::fputs(line.c_str(), out_);
        std::fputc('\n', out_);
        if (!buffered_)
            std::fflush(out_);
    }

    std::string label_of(const window_entry &w)
    {
        auto it = label_.find(w.handle);
        if (it == label_.end())
            return std::string();
        std::string name = without_mnemonic(window_copy(it->second).text);
        if (name.empty() || name.back() != ':')
            name += ':';
        return display(name);
    }

    // The line that shows a control and its value; empty for labels, group
    // boxes and buttons, which other lines show.
    std::string control_line(const window_entry &w)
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
            if (labels_.count(w.handle) || w.is_group_box())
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
        // A text of several lines: the further ones indented under the first.
        for (std::size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 1))
            line.insert(at + 1, "    ");
        return line;
    }

    // What can be done now: the controls that are enabled.
    std::string commands_of(HWND dialog)
    {
        std::vector<window_entry> children = window_children(dialog);
        std::vector<std::string> commands;
        const window_entry *list = first_of(children, window_class::combobox);
        const window_entry *entry = first_of(children, window_class::entryfield);
        if (list && list->enabled)
            commands.push_back("drive X:");
        if (entry && entry->enabled)
            commands.push_back("path TEXT");
        for (const window_entry &w : children) {
            if (w.is_push_button() && w.enabled)
                commands.push_back(w.id == BROWSE_BUTTON_ID ? "disk PATH"
                                                            : lower(display(without_mnemonic(w.text))));
        }
        std::string joined;
        for (const std::string &c : commands)
            joined += (joined.empty() ? "" : ", ") + c;
        return joined;
    }

    // The push buttons: [OK] when it can be pressed, (OK) when not.
    std::string buttons_line(HWND dialog)
    {
        std::string buttons;
        for (const window_entry &w : window_children(dialog)) {
            if (w.is_push_button()) {
                buttons += (buttons.empty() ? "  " : " ") + std::string(w.enabled ? "[" : "(") +
                           display(without_mnemonic(w.text)) + (w.enabled ? "]" : ")");
            }
        }
        return buttons;
    }

    void print_dialog(HWND dialog)
    {
        print(display(window_copy(dialog).text));
        // Top to bottom and left to right, as the dialog shows them.
        std::vector<window_entry> order = window_children(dialog);
        std::stable_sort(order.begin(), order.end(), [](const window_entry &a, const window_entry &b) {
            if (shown_top(a) != shown_top(b))
                return shown_top(a) > shown_top(b);
            return a.pos.x < b.pos.x;
        });
        for (const window_entry &w : order) {
            std::string line = control_line(w);
            if (!line.empty())
                print(line);
        }
        std::string buttons = buttons_line(dialog);
        if (!buttons.empty())
            print(buttons);
        print("Commands: " + commands_of(dialog));
    }

    std::string name_for_message(const window_entry &w)
    {
        std::string label = label_of(w);
        if (!label.empty() && label.back() == ':')
            label.pop_back();
        return label.empty() ? std::string("That control") : label;
    }

    void select_drive(const window_entry &list, const std::string &wanted)
    {
        std::string cp437;
        int index = utf8_to_cp437(wanted, &cp437) ? window_find_item(list.handle, cp437) : -1;
        if (index >= 0) {
            window_select(list.handle, index);
            text_changed(list.handle);
            return;
        }
        std::string choices;
        for (const std::string &item : list.items)
            choices += " " + display(item);
        print(wanted + " is not in the list; choose one of:" + (choices.empty() ? std::string(" (none)") : choices));
    }

    void set_entry(const window_entry &entry, const std::string &wanted)
    {
        std::string cp437;
        if (!utf8_to_cp437(wanted, &cp437)) {
            print("The text can hold only characters of code page 437.");
            return;
        }
        window_type(entry.handle, cp437);
        text_changed(entry.handle);
    }

    const window_entry *button_named(const std::vector<window_entry> &children, const std::string &name)
    {
        for (const window_entry &w : children) {
            if (w.is_push_button() && lower(display(without_mnemonic(w.text))) == lower(name))
                return &w;
        }
        return nullptr;
    }

    void run_command(HWND dialog, std::string line)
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
        std::string word = lower(line.substr(0, space));
        std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        std::vector<window_entry> children = window_children(dialog);

        // "disk PATH" answers the Browse button of a prompt with the path.
        if (word == "disk" && !argument.empty()) {
            for (const window_entry &w : children) {
                if (w.is_push_button() && w.id == BROWSE_BUTTON_ID && w.enabled) {
                    file_choice_ = argument;
                    dialogs_[dialog].awaiting_effect = true;
                    window_press(dialog, w.id);
                    file_choice_.reset();
                    return;
                }
            }
        }
        // "path" alone empties the entry field; "drive" needs its letter.
        if ((word == "drive" && !argument.empty()) || word == "path") {
            const window_entry *control =
                first_of(children, word == "drive" ? window_class::combobox : window_class::entryfield);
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
            if (const window_entry *button = button_named(children, word)) {
                if (!button->enabled) {
                    print(display(without_mnemonic(button->text)) + " is not available now.");
                    return;
                }
                // The end of the input waits until the press shows an effect.
                dialogs_[dialog].awaiting_effect = true;
                window_press(dialog, button->id);
                return;
            }
        }
        print("Unknown command: " + line + ".  Commands: " + commands_of(dialog));
    }

    bool take_line(std::string *line)
    {
        std::size_t end = input_.find('\n');
        if (end == std::string::npos) {
            if (!end_of_input_ || input_.empty())
                return false;
            end = input_.size();  // a last line without its line feed
        }
        *line = input_.substr(0, end);
        input_.erase(0, std::min(end + 1, input_.size()));
        return true;
    }

    // Runs the calls of other threads; after posted ones, the next drain
    // is due a thirtieth of a second later.
    void drain_calls()
    {
        if (calls_->drain() && !drain_due_) {
            drain_due_ = true;
            drain_due_at_ = std::chrono::steady_clock::now() + DRAIN_PAUSE;
        }
    }

    // Waits until input or a call of another thread arrives, or the next
    // drain is due.
    void wait_for_events()
    {
        std::fflush(out_);
        int timeout = -1;
        if (drain_due_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_due_at_ - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
        }
        pollfd fds[2] = {{wake_read_, POLLIN, 0}, {input_fd_, POLLIN, 0}};
        nfds_t count = end_of_input_ ? 1 : 2;
        int ready = poll(fds, count, timeout);
        if (ready == 0)
            drain_due_ = false;
        if (ready <= 0)
            return;
        if (fds[0].revents) {
            char drain[64];
            while (read(wake_read_, drain, sizeof drain) > 0) {
            }
        }
        if (count == 2 && fds[1].revents) {
            char buffer[4096];
            ssize_t n = read(input_fd_, buffer, sizeof buffer);
            if (n > 0)
                input_.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                end_of_input_ = true;
        }
    }

    void modal_loop(HWND dialog)
    {
        while (!window_copy(dialog).dismissed) {
            drain_calls();
            if (window_copy(dialog).dismissed)
                break;
            dialog_state &state = dialogs_[dialog];
            if (state.press_ok) {
                state.press_ok = false;
                std::vector<window_entry> children = window_children(dialog);
                auto ok = std::find_if(children.begin(), children.end(),
                                       [](const window_entry &w) { return w.is_push_button() && w.id == DID_OK; });
                if (ok != children.end() && ok->enabled) {
                    state.awaiting_effect = true;
                    window_press(dialog, DID_OK);
                }
                continue;
            }
            std::string line;
            if (take_line(&line)) {
                run_command(dialog, line);
                continue;
            }
            if (end_of_input_ && !end_taken_ && !state.awaiting_effect) {
                // The end of the input answers only where an answer is
                // awaited: Cancel where every control can be used (a dialog
                // waiting for its input, a disk prompt), OK where OK is the
                // only way on (a finished installation).  Elsewhere the
                // program works on, and every line it shows is printed.
                std::vector<window_entry> children = window_children(dialog);
                const window_entry *ok = button_named(children, "OK");
                const window_entry *cancel = button_named(children, "Cancel");
                bool all_usable = std::all_of(children.begin(), children.end(), [](const window_entry &w) {
                    return w.enabled || (w.cls != window_class::button && w.cls != window_class::combobox &&
                                         w.cls != window_class::entryfield);
                });
                const window_entry *answer = nullptr;
                if (cancel && all_usable)
                    answer = cancel;
                else if (ok && ok->enabled && !(cancel && cancel->enabled))
                    answer = ok;
                if (answer) {
                    end_taken_ = true;
                    std::string why = input_fd_ < 0 ? "(unattended: " : "(end of input: ";
                    print(why + (answer == cancel ? "Cancel)" : "OK)"));
                    window_press(dialog, answer->id);
                    continue;
                }
            }
            wait_for_events();
        }
    }

    static constexpr std::chrono::milliseconds DRAIN_PAUSE{33};

    window_call_queue *calls_;
    bool buffered_ = false;  // a posted call runs: its lines wait for a flush
    bool drain_due_ = false;
    std::chrono::steady_clock::time_point drain_due_at_;
    std::FILE *out_;
    int input_fd_;
    int wake_read_ = -1;
    std::string input_;  // read but not yet taken
    bool end_of_input_;  // from the start when there is no input
    std::optional<std::string> file_choice_;  // the PATH of "disk PATH" while its press runs
    bool on_terminal_;   // the output is a terminal: the progress line is redrawn in place
    bool bar_drawn_ = false;  // the progress line stands, without its line feed
    std::chrono::steady_clock::time_point bar_drawn_at_;
    int bar_tenths_ = 0;  // not on a terminal: the tenths of the way written
    bool end_taken_ = false;  // the end of the input has pressed its button
    std::map<HWND, dialog_state> dialogs_;
    std::map<HWND, HWND> label_;  // a control and the static that names it
    std::set<HWND> labels_;       // statics that name a control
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
    // The face is never freed: a thread may still wait on its queue while
    // the process ends.
    use_window_face(new text_face(input_fd, out), presets);
}
