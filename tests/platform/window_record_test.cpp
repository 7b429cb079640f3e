/*
 * Runs dialogs against a backend that records window calls, with a handler playing the user.
 * WinDlgBox builds the windows from a registered template, sends WM_INITDLG to test_proc and then
 * calls the handler, which inspects the dialog and presses buttons through the record_ functions.
 * A command that test_proc doesn't take goes to WinDefDlgProc, which dismisses the dialog with the
 * command's id as result. If the handler returns with the dialog still open, it counts as
 * abandoned and the result is DID_CANCEL. The fixture resets the backend before each of its tests;
 * the last test swaps in a driver of its own.
 */
#include "platform/process.h"
#include "platform/window.h"
#include "platform/window_driver.h"
#include "platform/window_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

constexpr ULONG TEST_DIALOG = 7;
constexpr ULONG INNER_DIALOG = 8;
constexpr ULONG HELP_BUTTON = 998;
constexpr ULONG LABEL = 101;
constexpr ULONG DRIVES = 102;
constexpr ULONG ENTRY = 105;

// No item has the id 4711, which stands for a missing control in the tests.
const dialog_item test_items[] = {
    {DID_OK, window_class::button, "OK", WS_VISIBLE | BS_DEFAULT, 2, 5, 43, 14},
    {DID_CANCEL, window_class::button, "Cancel", WS_VISIBLE, 49, 5, 44, 14},
    {HELP_BUTTON, window_class::button, "Help", WS_VISIBLE, 97, 5, 45, 14},
    {LABEL, window_class::static_text, "Please Insert Disk #", WS_VISIBLE | SS_TEXT, 4, 22, 145, 24},
    {DRIVES, window_class::combobox, "", WS_VISIBLE | CBS_DROPDOWNLIST, 70, 33, 32, 41},
    {ENTRY, window_class::entryfield, "\\", WS_VISIBLE, 71, 52, 149, 8},
};
const dialog_template test_dialog = {TEST_DIALOG, "Insert Disk", WS_VISIBLE | FS_DLGBORDER, FCF_TITLEBAR, 6, 52,
                                     155, 50, test_items, sizeof test_items / sizeof test_items[0]};
// Takes just the first two items, OK and Cancel, so the lookup of LABEL in test_proc finds no
// window in this dialog.
const dialog_template inner_dialog = {INNER_DIALOG, "Inner", WS_VISIBLE, FCF_TITLEBAR, 0, 0, 80, 40, test_items, 2};

// What the test procedure saw, in order.
struct proc_log {
    // Guards the log because a worker thread sends messages to the dialog too, in
    // takes_calls_from_other_threads.
    std::mutex mutex;
    std::vector<ULONG> messages;
    void *init_param = nullptr;
    std::vector<std::string> texts_at_init;  // the label's text when WM_INITDLG came
} proc_seen;

MRESULT test_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    {
        // The lock ends with this block, before a window function is called. WinDefDlgProc answers
        // Escape or WM_CLOSE by sending WM_COMMAND to the same window, which enters this procedure
        // again; a std::mutex still held by the thread would then block it for good.
        std::lock_guard<std::mutex> lock(proc_seen.mutex);
        proc_seen.messages.push_back(msg);
        if (msg == WM_INITDLG)
            proc_seen.init_param = mp2;
    }
    if (msg == WM_INITDLG) {
        WinSetWindowText(WinWindowFromID(hwnd, LABEL), static_cast<const char *>(mp2));
        return MRFROMLONG(FALSE);
    }
    // Help must not reach the default procedure, which would dismiss the dialog with result 998.
    // Handled here, it leaves the dialog open for a later press.
    if (msg == WM_COMMAND && SHORT1FROMMP(mp1) == HELP_BUTTON) {
        WinMessageBox(HWND_DESKTOP, hwnd, "Insert the requested disk", "Help", 0, MB_OK);
        return MRFROMLONG(0);
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

class recording_windows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset takes the abandoned count and the message boxes back to zero and the desktop
        // back to 1024 by 768, so tests can compare with fixed values whatever ran before.
        use_recording_windows();
        static const dialog_template *const table[] = {&test_dialog, &inner_dialog};
        register_dialog_templates(table, 2);
        std::lock_guard<std::mutex> lock(proc_seen.mutex);
        proc_seen.messages.clear();
        proc_seen.init_param = nullptr;
    }
    // Handlers capture a test's locals by reference, so one must not stay installed after its
    // test.
    void TearDown() override { set_record_dialog_handler(nullptr); }

    // Installs the handler and runs the outer dialog to its end. The call returns only after the
    // handler has, so lambdas may refer to the caller's locals. The handler stays installed
    // afterwards and also serves a dialog opened from within it.
    static ULONG run_dialog(const record_dialog_handler &handler, void *param = const_cast<char *>("prompt"))
    {
        set_record_dialog_handler(handler);
        return WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, test_proc, NULLHANDLE, TEST_DIALOG, param);
    }
};

TEST_F(recording_windows, builds_the_dialog_from_its_template)
{
    // Serves two checks: the log must hold this very address, while the label must hold the text.
    char param[] = "Please place disk 2 in drive A";
    HWND seen = NULLHANDLE;
    ULONG result = run_dialog(
        [&](HWND dialog, ULONG template_id) {
            seen = dialog;
            EXPECT_EQ(template_id, TEST_DIALOG);
            EXPECT_EQ(record_template_id(dialog), TEST_DIALOG);
            EXPECT_EQ(record_owner(dialog), HWND_DESKTOP);
            EXPECT_EQ(record_text(dialog), "Insert Disk");
            SWP pos = record_position(dialog);
            EXPECT_EQ(pos.x, 6);
            EXPECT_EQ(pos.y, 52);
            EXPECT_EQ(pos.cx, 155);
            EXPECT_EQ(pos.cy, 50);
            for (const dialog_item &item : test_items) {
                SCOPED_TRACE(item.id);
                HWND child = WinWindowFromID(dialog, item.id);
                // A failed ASSERT leaves only the handler, not the test. The dialog is then
                // abandoned, and the result check after run_dialog fails as well.
                ASSERT_NE(child, NULLHANDLE);
                EXPECT_TRUE(record_exists(child));
                EXPECT_TRUE(record_enabled(child));
                SWP child_pos = record_position(child);
                EXPECT_EQ(child_pos.x, item.x);
                EXPECT_EQ(child_pos.y, item.y);
                EXPECT_EQ(child_pos.cx, item.cx);
                EXPECT_EQ(child_pos.cy, item.cy);
                if (item.id != LABEL) {
                    EXPECT_EQ(record_text(child), item.text);
                }
            }
            // WM_INITDLG came first, with the creation parameter, and the
            // procedure's text replaced the template's.
            HWND label = WinWindowFromID(dialog, LABEL);
            EXPECT_EQ(record_text(label), param);
            // The template's own text is not part of the history, which starts with the first
            // change.
            EXPECT_EQ(record_text_history(label), std::vector<std::string>{param});
            EXPECT_EQ(record_text_limit(WinWindowFromID(dialog, ENTRY)), 32);
            EXPECT_EQ(WinWindowFromID(dialog, 4711), NULLHANDLE);
            record_press(dialog, DID_OK);
        },
        param);
    EXPECT_EQ(result, DID_OK);
    {
        std::lock_guard<std::mutex> lock(proc_seen.mutex);
        ASSERT_FALSE(proc_seen.messages.empty());
        EXPECT_EQ(proc_seen.messages.front(), WM_INITDLG);
        EXPECT_EQ(proc_seen.init_param, param);
    }
    // Gone for the window system, still readable for the test.
    EXPECT_FALSE(record_exists(seen));
    EXPECT_EQ(WinWindowFromID(seen, LABEL), NULLHANDLE);
    EXPECT_EQ(WinSetWindowText(seen, "late"), FALSE);
    EXPECT_EQ(record_text(seen), "Insert Disk");
    EXPECT_EQ(record_abandoned_dialogs(), 0);
}

TEST_F(recording_windows, ends_the_dialog_as_the_user_does)
{
    // Each act runs as the dialog's handler. Where abandoned is true the act left the dialog open,
    // and DID_CANCEL comes from the backend instead of a button. Enter belongs there although OK
    // has BS_DEFAULT, and so does Escape with KC_KEYUP, since the key counts when pressed and not
    // when released.
    struct row {
        const char *what;
        std::function<void(HWND)> act;
        ULONG result;
        bool abandoned;
        std::size_t boxes;
    } rows[] = {
        {"OK", [](HWND d) { record_press(d, DID_OK); }, DID_OK, false, 0},
        {"Cancel", [](HWND d) { record_press(d, DID_CANCEL); }, DID_CANCEL, false, 0},
        {"Escape key", [](HWND d) { record_key(d, VK_ESC, 0); }, DID_CANCEL, false, 0},
        {"Escape character", [](HWND d) { record_key(d, 0, 27); }, DID_CANCEL, false, 0},
        {"closed by the window manager", [](HWND d) { WinSendMsg(d, WM_CLOSE, nullptr, nullptr); }, DID_CANCEL,
         false, 0},
        {"Help, then OK",
         [](HWND d) {
             record_press(d, HELP_BUTTON);
             EXPECT_FALSE(record_dismissed(d));
             record_press(d, DID_OK);
         },
         DID_OK, false, 1},
        {"OK, then Cancel",
         [](HWND d) {
             // The first dismissal decides the result; the later Cancel changes nothing.
             record_press(d, DID_OK);
             record_press(d, DID_CANCEL);
         },
         DID_OK, false, 0},
        {"Help only", [](HWND d) { record_press(d, HELP_BUTTON); }, DID_CANCEL, true, 1},
        {"Escape released",
         [](HWND d) { WinSendMsg(d, WM_CHAR, MPFROM2SHORT(KC_VIRTUALKEY | KC_KEYUP, 1), MPFROM2SHORT(0, VK_ESC)); },
         DID_CANCEL, true, 0},
        {"Enter", [](HWND d) { record_key(d, VK_ENTER, 13); }, DID_CANCEL, true, 0},
        {"a letter", [](HWND d) { record_key(d, 0, 'a'); }, DID_CANCEL, true, 0},
        {"a disabled OK",
         [](HWND d) {
             WinEnableWindow(WinWindowFromID(d, DID_OK), FALSE);
             record_press(d, DID_OK);
         },
         DID_CANCEL, true, 0},
        {"a button that is not there", [](HWND d) { record_press(d, 4711); }, DID_CANCEL, true, 0},
        {"the label", [](HWND d) { record_press(d, LABEL); }, DID_CANCEL, true, 0},
        {"nothing", [](HWND) {}, DID_CANCEL, true, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Both counts grow across the rows, so each row is measured by the difference.
        int abandoned = record_abandoned_dialogs();
        std::size_t boxes = record_message_boxes().size();
        EXPECT_EQ(run_dialog([&](HWND d, ULONG) { r.act(d); }), r.result);
        EXPECT_EQ(record_abandoned_dialogs() - abandoned, r.abandoned ? 1 : 0);
        EXPECT_EQ(record_message_boxes().size() - boxes, r.boxes);
    }
    // run_dialog left the last row's handler installed, so it has to be removed first.
    set_record_dialog_handler(nullptr);
    int abandoned = record_abandoned_dialogs();
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, test_proc, NULLHANDLE, TEST_DIALOG, nullptr), DID_CANCEL)
        << "without a handler";
    EXPECT_EQ(record_abandoned_dialogs(), abandoned + 1);
}

TEST_F(recording_windows, records_message_boxes)
{
    HWND dialog = NULLHANDLE;
    run_dialog([&](HWND d, ULONG) {
        dialog = d;
        record_press(d, HELP_BUTTON);
        // A message box doesn't go through the dialog handler: it is recorded and answered with
        // DID_OK at once.
        EXPECT_EQ(WinMessageBox(HWND_DESKTOP, d, "Second", "Caption", 100, MB_OK), DID_OK);
        record_press(d, DID_OK);
    });
    std::vector<record_box> boxes = record_message_boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].owner, dialog);
    EXPECT_EQ(boxes[0].text, "Insert the requested disk");
    EXPECT_EQ(boxes[0].caption, "Help");
    EXPECT_EQ(boxes[0].id, 0u);
    EXPECT_EQ(boxes[0].style, MB_OK);
    EXPECT_EQ(boxes[1].text, "Second");
    EXPECT_EQ(boxes[1].id, 100u);

    use_recording_windows();
    EXPECT_TRUE(record_message_boxes().empty()) << "a reset forgets them";
}

TEST_F(recording_windows, refuses_a_template_it_does_not_have)
{
    bool handled = false;
    set_record_dialog_handler([&](HWND, ULONG) { handled = true; });
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, test_proc, NULLHANDLE, 99, nullptr), DID_ERROR);
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, test_proc, 5, TEST_DIALOG, nullptr), DID_ERROR)
        << "only the program's own resources";
    EXPECT_FALSE(handled);
    EXPECT_EQ(find_dialog_template(INNER_DIALOG), &inner_dialog);
    EXPECT_EQ(find_dialog_template(99), nullptr);
}

TEST_F(recording_windows, controls_keep_texts_limits_and_items)
{
    run_dialog([](HWND d, ULONG) {
        HWND entry = WinWindowFromID(d, ENTRY);
        const std::string forty(40, 'x');
        EXPECT_TRUE(WinSetWindowText(entry, forty.c_str()));
        char buffer[256];
        EXPECT_EQ(WinQueryWindowText(entry, sizeof buffer, buffer), 40) << "the limit is for typing only";
        // Typing replaces the whole text and is cut to the limit: 40 characters become 32. With
        // the limit at 255 the same input gives 40, and not 32 + 40.
        record_type(entry, forty.c_str());
        EXPECT_EQ(record_text(entry), std::string(32, 'x'));
        EXPECT_EQ(LONGFROMMR(WinSendMsg(entry, EM_SETTEXTLIMIT, MPFROMSHORT(255), nullptr)), TRUE);
        EXPECT_EQ(record_text(entry), std::string(32, 'x')) << "raising the limit cuts nothing";
        record_type(entry, forty.c_str());
        EXPECT_EQ(record_text(entry), forty);
        EXPECT_EQ(record_text_limit(entry), 255);
        // The size includes the terminating null, so 3 bytes return 2 characters and 1 byte
        // returns none; the buffer is terminated in both cases.
        EXPECT_EQ(WinQueryWindowText(entry, 3, buffer), 2);
        EXPECT_EQ(std::string(buffer), "xx");
        EXPECT_EQ(WinQueryWindowText(entry, 1, buffer), 0);
        EXPECT_EQ(std::string(buffer), "");
        WinEnableWindow(entry, FALSE);
        record_type(entry, "typed while disabled");
        EXPECT_EQ(record_text(entry), forty);
        // One entry for each text set or typed. Neither the new limit nor the typing while
        // disabled adds one.
        EXPECT_EQ(record_text_history(entry),
                  (std::vector<std::string>{forty, std::string(32, 'x'), forty}));

        HWND list = WinWindowFromID(d, DRIVES);
        for (const char *drive : {"C:", "D:", "Z:"})
            WinSendMsg(list, LM_INSERTITEM, MPFROMSHORT(static_cast<USHORT>(LIT_END)), MPFROMP(drive));
        // An index inserts before the item there and is returned: B: goes in at 1 and moves D: to
        // 2. LIT_END appends.
        EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_INSERTITEM, MPFROMSHORT(1), MPFROMP("B:"))), 1u);
        EXPECT_EQ(record_items(list), (std::vector<std::string>{"C:", "B:", "D:", "Z:"}));
        EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_QUERYITEMCOUNT, nullptr, nullptr)), 4u);
        EXPECT_EQ(record_selected(list), -1);
        EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_SELECTITEM, MPFROMSHORT(0), MPFROMSHORT(TRUE))), TRUE);
        EXPECT_EQ(record_selected(list), 0);
        // The selected item's text becomes the text of the combobox. The later selection of index
        // 9 fails, as there are 4 items, and keeps the old one.
        EXPECT_EQ(WinQueryWindowText(list, 3, buffer), 2);
        EXPECT_EQ(std::string(buffer), "C:");
        EXPECT_EQ(LONGFROMMR(WinSendMsg(list, LM_SELECTITEM, MPFROMSHORT(9), MPFROMSHORT(TRUE))), FALSE);
        EXPECT_EQ(record_selected(list), 0);

        HWND ok = WinWindowFromID(d, DID_OK);
        EXPECT_TRUE(WinIsWindowEnabled(ok));
        WinEnableWindow(ok, FALSE);
        EXPECT_FALSE(WinIsWindowEnabled(ok));
        EXPECT_FALSE(record_enabled(ok));
        WinEnableWindow(ok, TRUE);
        EXPECT_TRUE(record_enabled(ok));
        record_press(d, DID_OK);
    });
}

TEST_F(recording_windows, positions_windows_on_the_desktop)
{
    SWP desktop{};
    ASSERT_TRUE(WinQueryWindowPos(HWND_DESKTOP, &desktop));
    EXPECT_EQ(desktop.cx, 1024);
    EXPECT_EQ(desktop.cy, 768);
    record_set_desktop_size(800, 600);
    ASSERT_TRUE(WinQueryWindowPos(HWND_DESKTOP, &desktop));
    EXPECT_EQ(desktop.cx, 800);
    EXPECT_EQ(desktop.cy, 600);

    run_dialog([](HWND d, ULONG) {
        SWP swp{};
        ASSERT_TRUE(WinQueryWindowPos(d, &swp));
        EXPECT_EQ(swp.cx, 155);
        EXPECT_EQ(swp.cy, 50);
        // The flags choose what applies: with SWP_MOVE the zero size is ignored, and with SWP_SIZE
        // the zero position is, so x stays 266 below. A negative coordinate is taken as it stands.
        EXPECT_TRUE(WinSetWindowPos(d, NULLHANDLE, 266, -1, 0, 0, SWP_MOVE));
        ASSERT_TRUE(WinQueryWindowPos(d, &swp));
        EXPECT_EQ(swp.x, 266);
        EXPECT_EQ(swp.y, -1);
        EXPECT_EQ(swp.cx, 155) << "a move keeps the size";
        EXPECT_EQ(swp.cy, 50);
        EXPECT_TRUE(WinSetWindowPos(d, NULLHANDLE, 0, 0, 300, 200, SWP_SIZE));
        EXPECT_EQ(record_position(d).x, 266);
        EXPECT_EQ(record_position(d).cx, 300);
        record_press(d, DID_OK);
    });
    use_recording_windows();
    ASSERT_TRUE(WinQueryWindowPos(HWND_DESKTOP, &desktop));
    EXPECT_EQ(desktop.cx, 1024) << "a reset restores the desktop";
}

TEST_F(recording_windows, handles_are_unique_and_never_null_or_the_desktop)
{
    EXPECT_NE(WinInitialize(0), 0u);
    EXPECT_NE(WinCreateMsgQueue(WinInitialize(0), 0), 0u);
    std::set<HWND> handles;
    std::size_t count = 0;
    // Each run adds a dialog and its 6 items, 7 handles, so three runs count 21. The set would be
    // smaller if a handle came back, even after the reset before the third run.
    auto collect = [&](HWND d, ULONG) {
        handles.insert(d);
        count++;
        for (const dialog_item &item : test_items) {
            handles.insert(WinWindowFromID(d, item.id));
            count++;
        }
        record_press(d, DID_OK);
    };
    run_dialog(collect);
    run_dialog(collect);
    use_recording_windows();
    run_dialog(collect);
    EXPECT_EQ(handles.size(), count);
    EXPECT_EQ(handles.count(NULLHANDLE), 0u);
    EXPECT_EQ(handles.count(HWND_DESKTOP), 0u);
}

TEST_F(recording_windows, runs_a_dialog_inside_a_dialog)
{
    HWND outer = NULLHANDLE, inner = NULLHANDLE;
    ULONG inner_result = 0;
    // The same handler runs for both dialogs and tells them apart by the template. The early
    // return for the inner one also stops the nesting; otherwise each dialog would open another.
    ULONG result = run_dialog([&](HWND d, ULONG template_id) {
        if (template_id == INNER_DIALOG) {
            inner = d;
            record_press(d, DID_OK);
            return;
        }
        outer = d;
        inner_result = WinDlgBox(HWND_DESKTOP, d, test_proc, NULLHANDLE, INNER_DIALOG, const_cast<char *>("inner"));
        EXPECT_TRUE(record_exists(d));
        EXPECT_FALSE(record_exists(inner));
        record_press(d, DID_CANCEL);
    });
    EXPECT_EQ(inner_result, DID_OK);
    EXPECT_EQ(result, DID_CANCEL);
    EXPECT_EQ(record_owner(inner), outer);
    EXPECT_EQ(record_abandoned_dialogs(), 0);
}

// Handed to the worker by pointer and owned by the test. The plain members are filled in before
// thread_start and not changed afterwards; handler_busy alone is written while both threads run,
// hence atomic.
struct worker_job {
    HWND dialog = NULLHANDLE;
    HWND label = NULLHANDLE;
    int count = 0;
    std::atomic<bool> handler_busy{false};
};

void worker_entry(void *argument)
{
    auto *job = static_cast<worker_job *>(argument);
    // Waits until the handler has made its first calls on the dialog, so that the two threads
    // overlap.
    while (!job->handler_busy)
        std::this_thread::yield();
    HWND ok = WinWindowFromID(job->dialog, DID_OK);
    for (int i = 0; i < job->count; i++) {
        WinSetWindowText(job->label, std::to_string(i).c_str());
        WinEnableWindow(ok, i % 2 == 0);
    }
    // As the installation worker ends a failed run: the Cancel command,
    // handled by the dialog's procedure before the call returns.
    WinSendMsg(job->dialog, WM_COMMAND, MPFROMSHORT(DID_CANCEL), nullptr);
}

TEST_F(recording_windows, takes_calls_from_other_threads)
{
    worker_job job;
    job.count = 300;
    ULONG result = run_dialog([&](HWND d, ULONG) {
        job.dialog = d;
        job.label = WinWindowFromID(d, LABEL);
        ASSERT_GT(thread_start(worker_entry, 16384, &job), 0);
        // The handler keeps using the dialog while the worker does; it
        // polls until the worker's command has dismissed it.
        char buffer[16];
        // The dialog and the job must last as long as the worker uses them. Its last step is the
        // Cancel command, and this loop runs until that has taken effect, so the handler can't
        // return earlier.
        while (!record_dismissed(d)) {
            WinQueryWindowText(job.label, sizeof buffer, buffer);
            WinIsWindowEnabled(WinWindowFromID(d, DID_OK));
            job.handler_busy = true;
            std::this_thread::yield();
        }
    });
    EXPECT_EQ(result, DID_CANCEL);
    // An abandoned dialog would give DID_CANCEL as well; the zero shows that the worker's command
    // ended it.
    EXPECT_EQ(record_abandoned_dialogs(), 0);
    std::vector<std::string> history = record_text_history(job.label);
    ASSERT_EQ(history.size(), static_cast<std::size_t>(job.count) + 1);  // the prompt, then the worker's
    for (int i = 0; i < job.count; i++)
        ASSERT_EQ(history[static_cast<std::size_t>(i) + 1], std::to_string(i));
}

TEST(window_dispatch, goes_to_the_installed_driver)
{
    // The lambdas below become plain function pointers and so can't capture; they reach this list
    // because it is static. It would also keep its entries if the test ran again in the same
    // process, hence the clear.
    static std::vector<std::string> calls;
    calls.clear();
    // Three operations are filled in below; the others stay as the empty initialiser leaves them,
    // and WinEnableWindow then returns FALSE.
    static window_driver fake{};
    fake.name = "fake";
    fake.set_window_text = [](HWND hwnd, const char *text) -> BOOL {
        calls.push_back("set " + std::to_string(hwnd) + " " + text);
        return TRUE;
    };
    fake.dismiss_dlg = [](HWND hwnd, ULONG result) -> BOOL {
        calls.push_back("dismiss " + std::to_string(hwnd) + " " + std::to_string(result));
        return TRUE;
    };
    fake.send_msg = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM) -> MRESULT {
        calls.push_back("send " + std::to_string(hwnd) + " " + std::to_string(msg) + " " +
                        std::to_string(SHORT1FROMMP(mp1)));
        return MRFROMLONG(0);
    };
    // The driver is shared by the whole process, so the earlier one is kept and put back before
    // the recorded calls are compared.
    const window_driver *before = current_window_driver();
    set_window_driver(&fake);
    EXPECT_EQ(current_window_driver(), &fake);
    EXPECT_TRUE(WinSetWindowText(42, "text"));
    EXPECT_FALSE(WinEnableWindow(42, TRUE)) << "an operation the backend lacks fails";
    EXPECT_NE(WinInitialize(0), 0u);
    // The default procedure's rules, on a window of this backend.
    EXPECT_EQ(LONGFROMMR(WinDefDlgProc(42, WM_COMMAND, MPFROM2SHORT(998, 0), nullptr)), 0u);
    // Escape and WM_CLOSE don't dismiss directly: each sends command 2 to the window. The fake
    // records the message without delivering it to a procedure, so no second dismiss follows.
    WinDefDlgProc(42, WM_CHAR, MPFROM2SHORT(KC_VIRTUALKEY, 1), MPFROM2SHORT(0, VK_ESC));
    WinDefDlgProc(42, WM_CLOSE, nullptr, nullptr);
    EXPECT_EQ(LONGFROMMR(WinDefDlgProc(42, WM_INITDLG, nullptr, nullptr)), 0u);
    set_window_driver(before);
    EXPECT_EQ(calls, (std::vector<std::string>{"set 42 text", "dismiss 42 998",
                                               "send 42 " + std::to_string(WM_COMMAND) + " 2",
                                               "send 42 " + std::to_string(WM_COMMAND) + " 2"}));
}

}  // namespace
