// The recording face of the window manager: nothing is shown; the test's
// handler plays the user of each dialog, on the thread that runs it, and
// reads back what the program did.
#include "platform/window_record.h"
#include "platform/window_manager.h"

#include <map>
#include <mutex>

namespace {

// Stands in for a real screen: a dialog is run by calling the test's handler, and message boxes,
// text changes and file choices are answered or noted here. Window state such as text or style is
// read through window_copy, while the members below hold only what the test set or what was
// recorded, all guarded by one mutex.
class record_face : public window_face {
public:
    void run_modal(HWND dialog) override
    {
        // The handler is copied under the lock and called after its release. It may press a button
        // that leads to message_box, or ask for record_message_boxes, and both take this same
        // non-recursive mutex.
        record_dialog_handler h;
        {
            std::lock_guard<std::mutex> lock(mutex);
            h = handler;
        }
        // Without a handler the dialog returns at once, with nothing pressed.
        if (h)
            h(dialog, window_copy(dialog).template_id);
    }

    void text_changed(HWND hwnd) override { remember_text(hwnd); }

    ULONG message_box(HWND owner, const std::string &text, const std::string &caption, ULONG id, ULONG style) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        boxes.push_back({owner, text, caption, id, style});
        // The answer is DID_OK whatever buttons the style asks for.
        return DID_OK;
    }

    SWP desktop() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        SWP swp{};
        swp.cx = desktop_cx;
        swp.cy = desktop_cy;
        return swp;
    }

    void report(const std::string &) override {}

    bool choose_file(HWND owner, const std::string &title, std::string *path) override
    {
        record_file_chooser c;
        {
            std::lock_guard<std::mutex> lock(mutex);
            c = chooser;
        }
        // With no chooser set this is false, as for a cancelled choice, and path is left
        // untouched.
        return c && c(owner, title, path);
    }

    void remember_text(HWND hwnd)
    {
        // The text is read before locking, so the mutex is not held during the call into the
        // window manager. Equal texts in a row are each appended.
        std::string text = window_copy(hwnd).text;
        std::lock_guard<std::mutex> lock(mutex);
        history[hwnd].push_back(text);
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        handler = nullptr;
        chooser = nullptr;
        boxes.clear();
        history.clear();
        // Keep these equal to the member initialisers below.
        desktop_cx = 1024;
        desktop_cy = 768;
    }

    std::mutex mutex;
    record_dialog_handler handler;
    record_file_chooser chooser;
    std::vector<record_box> boxes;
    std::map<HWND, std::vector<std::string>> history;
    LONG desktop_cx = 1024;
    LONG desktop_cy = 768;
};

record_face &recording()
{
    // Never deleted, so it stays usable by threads or static destructors that run late at exit.
    static record_face *face = new record_face;
    return *face;
}

}  // namespace

void use_recording_windows()
{
    // This clears the handler and chooser too, so a test must set them after this call.
    recording().reset();
    use_window_face(&recording(), window_presets{});
}

void set_record_dialog_handler(record_dialog_handler handler)
{
    std::lock_guard<std::mutex> lock(recording().mutex);
    recording().handler = std::move(handler);
}

void set_record_file_chooser(record_file_chooser chooser)
{
    std::lock_guard<std::mutex> lock(recording().mutex);
    recording().chooser = std::move(chooser);
}

void record_press(HWND dialog, ULONG button_id) { window_press(dialog, button_id); }

void record_key(HWND dialog, USHORT virtual_key, USHORT character)
{
    // A zero argument means that part is absent: virtual_key 0 with character 'a' gives KC_CHAR
    // alone, and two nonzero values give both flags.
    USHORT flags = static_cast<USHORT>((virtual_key != 0 ? KC_VIRTUALKEY : 0) | (character != 0 ? KC_CHAR : 0));
    window_key(dialog, flags, character, virtual_key);
}

void record_type(HWND control, const char *text)
{
    window_entry before = window_copy(control);
    if (before.destroyed || before.cls != window_class::entryfield || !before.enabled)
        return;
    window_type(control, text != nullptr ? text : "");
    // Records what the field holds after typing, which is read back rather than taken from the
    // argument.
    recording().remember_text(control);
}

std::string record_text(HWND hwnd) { return window_copy(hwnd).text; }

std::vector<std::string> record_text_history(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(recording().mutex);
    // Uses find, since operator[] would add an empty history for a handle that is merely asked
    // about.
    auto it = recording().history.find(hwnd);
    return it != recording().history.end() ? it->second : std::vector<std::string>();
}

bool record_enabled(HWND hwnd)
{
    window_entry w = window_copy(hwnd);
    return w.handle != NULLHANDLE && w.enabled;
}

bool record_exists(HWND hwnd)
{
    window_entry w = window_copy(hwnd);
    return w.handle != NULLHANDLE && !w.destroyed;
}

bool record_dismissed(HWND dialog) { return window_copy(dialog).dismissed; }

std::vector<std::string> record_items(HWND list) { return window_copy(list).items; }

int record_selected(HWND list) { return window_copy(list).selected; }

LONG record_text_limit(HWND entry) { return window_copy(entry).text_limit; }

LONG record_value(HWND bar) { return window_copy(bar).value; }

bool record_visible(HWND hwnd) { return (window_copy(hwnd).style & WS_VISIBLE) != 0; }

SWP record_position(HWND hwnd) { return window_copy(hwnd).pos; }

HWND record_owner(HWND dialog) { return window_copy(dialog).owner; }

void record_set_desktop_size(LONG cx, LONG cy)
{
    std::lock_guard<std::mutex> lock(recording().mutex);
    recording().desktop_cx = cx;
    recording().desktop_cy = cy;
}

ULONG record_template_id(HWND dialog) { return window_copy(dialog).template_id; }

std::vector<record_box> record_message_boxes()
{
    std::lock_guard<std::mutex> lock(recording().mutex);
    // The copy is made before the lock is released, so later boxes do not alter the caller's list.
    return recording().boxes;
}

int record_abandoned_dialogs() { return window_abandoned_dialogs(); }
