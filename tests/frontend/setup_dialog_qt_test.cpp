// The setup dialog and the disk prompt in real Qt windows (offscreen):
// the program's procedures, the worker and a real extraction of the sample
// set, played by a scripted user.
#include "archive/extract.h"
#include "archive/signing.h"
#include "archive/volume_check.h"
#include "frontend/dialog_templates.h"
#include "frontend/install_worker.h"
#include "frontend/set_trust.h"
#include "frontend/setup_dialog.h"
#include "platform/disk_changer.h"
#include "platform/files.h"
#include "platform/window_backends.h"
#include "tests/frontend/qt_user.h"
#include "tests/frontend/sample_set.h"
#include "tests/support/install_harness.h"
#include "tools/floppy_image.h"
#include "tools/toc_writer.h"

#include <QAccessible>
#include <QComboBox>
#include <QKeyEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr ULONG STATUS_LINE = 104;
constexpr ULONG DRIVE_LIST = 102;
constexpr ULONG PATH_ENTRY = 105;

const QString READY_HELP =
    "Set the destination drive and destination path.  Press OK to install the product.  Press CANCEL to quit.";
const QString INSTALLING_HELP = "Installation in progress.  Please change disks when prompted";
const QString COMPLETE_HELP = "Installation is complete. Press OK to exit install program";

// The setup dialog's handle, taken when it is created. The helpers below use it to reach the
// dialog's controls through the Win calls.
HWND setup_hwnd = NULLHANDLE;

// Wraps the program's own procedure and only looks on: every message and every result passes
// through unchanged, so the tests exercise the real one.
MRESULT observed_setup_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    // WM_INITDLG comes before the dialog is shown, so the handle is known by the time a step finds
    // the window.
    if (msg == WM_INITDLG)
        setup_hwnd = hwnd;
    return setup_dlg_proc(hwnd, msg, mp1, mp2);
}

// Holds the worker at its first read of a volume until opened.
struct read_gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;

    bool was_reached()
    {
        // The flag is set by the worker and read by the window's thread, so both take the lock.
        std::lock_guard<std::mutex> lock(mutex);
        return reached;
    }
    void let_go()
    {
        // The flag changes under the lock that the waiting worker tests it with; otherwise the
        // wake-up could fall between its test and its sleep and be lost.
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    // Static, to fit a plain function pointer; the gate comes in as the context, and it must
    // outlive any worker that waits in here.
    static long hook(file_op op, long count, void *context)
    {
        auto *gate = static_cast<read_gate *>(context);
        if (op == file_op::read) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->reached = true;
            // Tested again after every wake-up, and a gate already open lets the read through at
            // once. The lock is released during the wait, so the window's thread can still ask
            // was_reached.
            gate->changed.wait(lock, [&] { return gate->open; });
        }
        // The count goes back as it came: the gate delays a read but does not shorten or fail it.
        return count;
    }
};

// Gives every test an empty drive C and a diskette drive A that holds disk 1 of the sample set,
// both as directories under a temporary root. A test writes its script, run() shows the dialog and
// blocks while the script plays, and the test then looks at the files on the drive.
class setup_dialog_qt : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = make_temp_dir();
        disk = root + "/disk";
        drive_c = root + "/c";
        mkdir(disk.c_str(), 0755);
        mkdir(drive_c.c_str(), 0755);
        // The two directories are made first, as the drive map is given their paths.
        map_drives("");
        use_qt_windows(nullptr, nullptr, window_presets{});
        register_installer_templates();
        // The dialog and the extraction keep their state in globals, which would otherwise carry
        // over from the test before.
        setup_dialog_reset();
        extraction_state_reset();
        // The path has no extension: the dialog takes its title and default directory from the
        // last part, while the volume on the disk is INSTALL.ARC.
        std::strcpy(archive_path, "A:\\INSTALL");
        setup_hwnd = NULLHANDLE;
        volumes = sample_volumes();
        insert_volume(0);
    }

    void TearDown() override
    {
        // The hook goes first: a test that failed half way may have left one that points to a gate
        // on its own stack.
        set_file_fault_hook(nullptr, nullptr);
        remove_tree(root);
    }

    // The extra drives are joined straight to the entry for C, so a text that is not empty must
    // begin with a semicolon, as in ";D=/tmp;Z=/tmp".
    void map_drives(const std::string &more) { drive_map_init(disk.c_str(), ("C=" + drive_c + more).c_str()); }
    // Every volume is written under the same name, so the new one replaces the old as a change of
    // diskettes does. The index counts from 0: insert_volume(1) puts in disk 2.
    void insert_volume(std::size_t i) { ASSERT_TRUE(write_host_file(disk + "/INSTALL.ARC", volumes.at(i))); }

    // The script must exist before the call, since WinDlgBox returns only when the dialog has
    // ended. Its steps run from the dialog's own event loop. The result is the id of the command
    // that ended the dialog.
    ULONG run(scripted_user &user)
    {
        ULONG result = WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, observed_setup_proc, NULLHANDLE, SETUP_DIALOG_TEMPLATE, nullptr);
        EXPECT_TRUE(user.done()) << "stuck at: " << user.stuck_at();
        return result;
    }

    // Null while a message box or the disk prompt is on top, so a step that waits for setup() also
    // waits until those are gone.
    static QDialog *setup() { return dialog_titled("INSTALL Install"); }
    // Reads the text that the window keeps, in code page 437. What the label draws can be shorter,
    // which is why some tests also call label_showing.
    static std::string status()
    {
        char text[256];
        WinQueryWindowText(WinWindowFromID(setup_hwnd, STATUS_LINE), sizeof text, text);
        return text;
    }
    static bool enabled(ULONG id) { return WinIsWindowEnabled(WinWindowFromID(setup_hwnd, id)) != FALSE; }

    // The button is looked up anew for the test and for the click, and its text is captured by
    // value because the step outlives this call.
    static user_step click(const QString &button)
    {
        return {"a dialog with " + button.toStdString(), [button] { return top_dialog() && button_of(top_dialog(), button); },
                [button] { QTest::mouseClick(button_of(top_dialog(), button), Qt::LeftButton); }};
    }
    static user_step help_box_says(const QString &text)
    {
        // Any message box makes the step ready, not just the right one. A wrong box is then
        // reported by its text and still closed, so the script does not hang on it.
        return {"the help box: " + text.toStdString(), [] { return top_message_box() != nullptr; }, [text] {
                    QMessageBox *box = top_message_box();
                    EXPECT_EQ(box->windowTitle(), "Help");
                    EXPECT_EQ(box->text(), text);
                    // Ends the box's modal loop; until then the Help click that opened it has not
                    // returned.
                    box->button(QMessageBox::Ok)->click();
                }};
    }

    // Compares the installed tree with the member list: kind, content, time and the read-only
    // attribute. Its ASSERTs leave only this helper, so the calling test goes on after a failure.
    void expect_sample_installed()
    {
        for (const set_member &m : sample_members()) {
            SCOPED_TRACE(m.name);
            std::string host = host_path_of(("C:\\INSTALL\\" + m.name).c_str());
            ASSERT_FALSE(host.empty());
            struct stat st {};
            // lstat looks at the entry itself, so a symbolic link would not pass for the file it
            // leads to.
            ASSERT_EQ(lstat(host.c_str(), &st), 0);
            EXPECT_EQ(S_ISDIR(st.st_mode), m.directory);
            if (!m.directory) {
                EXPECT_EQ(read_host_file(host), m.content);
                // File times are kept in steps of two seconds, so the lowest bit is dropped:
                // 770200001 for DOCS\GUIDE.TXT becomes 770200000 on the disk.
                EXPECT_EQ(st.st_mtime, m.write_time & ~1);
                // Read-only means that nobody has a write bit. SETTINGS.INI, with attributes 0x21,
                // must have none, while files with 0x20 must have one.
                EXPECT_EQ((st.st_mode & 0222) == 0, (m.attributes & FILE_READONLY) != 0);
            }
        }
    }

    std::string root, disk, drive_c;
    std::vector<std::string> volumes;
};

TEST_F(setup_dialog_qt, initialises_title_path_and_drives)
{
    // The rows vary the program's name and the drives. Byte 0x84 must appear as the letter a with
    // two dots, a dot in the name must stay, and drive B must be left out of the list although it
    // is mapped.
    struct expectation {
        const char *program;   // archive_path, code page 437
        std::string drives;    // more of INSTALLER_DRIVES
        QString title;
        QString path;
        QStringList items;
    } cases[] = {
        {"A:\\INSTALL", "", "INSTALL Install", "INSTALL", {"C:"}},
        {"A:\\SET\x84P", ";D=/tmp;Z=/tmp", "SET\u00e4P Install", "SET\u00e4P", {"C:", "D:", "Z:"}},
        {"A:\\MY.APP", ";B=/tmp;E=/tmp", "MY.APP Install", "MY.APP", {"C:", "E:"}},
    };
    for (const expectation &c : cases) {
        SCOPED_TRACE(c.program);
        // Name, drives and reset come before the dialog is made, because it fills its title, path
        // and list while it is created.
        std::strcpy(archive_path, c.program);
        map_drives(c.drives);
        setup_dialog_reset();
        scripted_user user({
            {"the setup dialog", [&] { return dialog_titled(c.title) != nullptr; },
             [&] {
                 QDialog *dialog = top_dialog();
                 auto *list = dialog->findChild<QComboBox *>();
                 auto *entry = dialog->findChild<QLineEdit *>();
                 QStringList items;
                 for (int i = 0; i < list->count(); i++)
                     items << list->itemText(i);
                 EXPECT_EQ(items, c.items);
                 EXPECT_EQ(list->currentText(), "C:");
                 EXPECT_EQ(entry->text(), c.path);
                 EXPECT_EQ(status(), "");
                 // The limit is raised to 255 typed characters.
                 entry->selectAll();
                 // 300 keys are typed and the last 45 must be dropped.
                 QTest::keyClicks(entry, QString(300, 'x'));
                 EXPECT_EQ(entry->text().toStdString(), std::string(255, 'x'));
             }},
            click("Cancel"),
        });
        EXPECT_EQ(run(user), DID_CANCEL);
    }
}

TEST_F(setup_dialog_qt, installs_across_two_disks_with_help_in_each_state)
{
    read_gate gate;
    scripted_user user({
        click("Help"),
        help_box_says(READY_HELP),
        {"the setup dialog again", [] { return setup() != nullptr; },
         [&] {
             // Set before OK is pressed, so that the worker's very first read is caught. The
             // dialog then stays in its installing state for as long as the next steps need.
             set_file_fault_hook(read_gate::hook, &gate);
             // Enter in the path entry presses OK, the default button.
             setup()->findChild<QLineEdit *>()->setFocus();
             press_key(setup(), Qt::Key_Return);
         }},
        {"the worker at its first read", [&] { return gate.was_reached(); },
         [] {
             // The worker is held, so these states cannot change while they are read. Cancel must
             // be the way out that stays open, while OK, the drive and the path are locked.
             EXPECT_EQ(status(), "Installing ...");
             EXPECT_FALSE(enabled(DID_OK));
             EXPECT_TRUE(enabled(DID_CANCEL));
             EXPECT_FALSE(enabled(DRIVE_LIST));
             EXPECT_FALSE(enabled(PATH_ENTRY));
             EXPECT_TRUE(enabled(998));
             QTest::mouseClick(button_of(setup(), "Help"), Qt::LeftButton);
         }},
        help_box_says(INSTALLING_HELP),
        {"the setup dialog during the installation", [] { return setup() != nullptr; },
         [&] {
             // The hook is removed before the gate opens, so later reads run without it. The
             // worker that already waits in the hook still needs the gate, which lives until the
             // test ends.
             set_file_fault_hook(nullptr, nullptr);
             gate.let_go();
         }},
        {"the disk prompt", [] { return dialog_titled("Insert Disk") != nullptr; },
         [&] {
             QDialog *prompt = top_dialog();
             EXPECT_NE(prompt->parentWidget(), nullptr) << "the prompt is owned by the setup dialog";
             QLabel *text = nullptr;
             // Keeps the last label found; the checks below tell whether it is the one with the
             // request.
             for (QLabel *label : prompt->findChildren<QLabel *>())
                 text = label;
             ASSERT_NE(text, nullptr);
             EXPECT_TRUE(text->text().startsWith("Please place ")) << text->text().toStdString();
             EXPECT_TRUE(text->text().contains("disk 2")) << text->text().toStdString();
             // The new disk must be in the drive before Enter, since the worker looks at the drive
             // again as soon as the prompt closes.
             insert_volume(1);
             press_key(prompt, Qt::Key_Return);
         }},
        // The worker disables Cancel last.
        {"the installation complete", [] { return setup() && !enabled(DID_CANCEL); },
         [] {
             EXPECT_EQ(status(), "Installation Successful!");
             EXPECT_TRUE(label_showing(setup(), "Installation Successful!"));
             EXPECT_TRUE(enabled(DID_OK));
             EXPECT_FALSE(enabled(DRIVE_LIST));
             EXPECT_FALSE(enabled(PATH_ENTRY));
             QTest::mouseClick(button_of(setup(), "Help"), Qt::LeftButton);
         }},
        help_box_says(COMPLETE_HELP),
        click("OK"),
    });
    EXPECT_EQ(run(user), DID_OK);
    expect_sample_installed();
}

TEST_F(setup_dialog_qt, an_incomplete_installation_is_not_shown_as_a_success)
{
    // PLAIN is installed as a file, so PLAIN\INNER.TXT cannot be made below it. One member is left
    // out, and the one after it must still arrive.
    volumes = cut_volumes(build_member_stream({file_member("PLAIN", "a file"), file_member("PLAIN\\INNER.TXT", "below"),
                                               file_member("LAST.TXT", "last")}),
                          {});
    insert_volume(0);
    const QString text = "Installation incomplete: 1 not installed, the first PLAIN\\INNER.TXT";
    char help[512];
    // Built from the program's own format, so the expected help follows any change to its wording;
    // only the count and the name are fixed here.
    std::snprintf(help, sizeof help, INCOMPLETE_HELP_FORMAT, 1LL, "PLAIN\\INNER.TXT");
    scripted_user user({
        click("OK"),
        {"the installation ended", [] { return setup() && !enabled(DID_CANCEL); },
         [&] {
             EXPECT_EQ(QString::fromStdString(status()), text);
             EXPECT_TRUE(label_showing(setup(), text));
             EXPECT_TRUE(enabled(DID_OK));
             EXPECT_FALSE(enabled(DRIVE_LIST));
             EXPECT_FALSE(enabled(PATH_ENTRY));
             QTest::mouseClick(button_of(setup(), "Help"), Qt::LeftButton);
         }},
        help_box_says(QString::fromLatin1(help)),
        click("OK"),
    });
    // An incomplete installation still ends with OK, so the result alone does not tell it from a
    // full one. The status line and the help do.
    EXPECT_EQ(run(user), DID_OK);
    EXPECT_EQ(read_host_file(drive_c + "/INSTALL/LAST.TXT"), "last");
}

// OK pressed twice before the installation has disabled it, as a double
// click does, starts one installation and leaves the dialog up until the
// OK at its end.
TEST_F(setup_dialog_qt, a_second_ok_before_the_installation_disables_it_is_ignored)
{
    volumes = cut_volumes(build_member_stream({file_member("FIRST.TXT", "first"), file_member("LAST.TXT", "last")}), {});
    insert_volume(0);
    scripted_user user({
        {"the setup dialog", [] { return setup() && button_of(setup(), "OK"); },
         [] {
             // Both before the worker's first call reaches the dialog.
             button_of(setup(), "OK")->click();
             button_of(setup(), "OK")->click();
         }},
        {"the installation ended", [] { return setup() && !enabled(DID_CANCEL) && enabled(DID_OK); },
         [] { EXPECT_EQ(status(), "Installation Successful!"); }},
        click("OK"),
    });
    EXPECT_EQ(run(user), DID_OK);
    // Checked after the dialog has closed: the second OK neither ended the dialog early nor
    // stopped the installation.
    EXPECT_EQ(read_host_file(drive_c + "/INSTALL/LAST.TXT"), "last");
}

// A failed extraction closes the setup dialog, but only after a box has
// said why; the person's own Cancel at a prompt closes it at once.
TEST_F(setup_dialog_qt, a_failure_is_shown_in_a_box_before_the_dialog_closes)
{
    set_member damaged = file_member("X", "x");
    // The raw name of 54 letters takes the place of the short one in the header, which makes the
    // member unreadable. The good member before it shows that the extraction had begun.
    damaged.raw_name = std::string(54, 'X');
    const std::string two_members = build_member_stream({file_member("A.BIN", std::string(28500, 'a')),
                                                         file_member("B.BIN", std::string(40000, 'b'))});
    struct failure {
        const char *what;
        std::vector<std::string> volumes;
        QString message;
    } failures[] = {
        {"a damaged set", cut_volumes(build_member_stream({file_member("GOOD", "good"), damaged}), {}),
         "* * * Damaged member header in A:\\INSTALL.arc"},
        {"a refused second volume", cut_volumes(two_members, {30640}), "This disk was created with version 9"},
    };
    // The first byte of a volume is read as its version, as the expected message shows. Only disk
    // 2 is altered, so disk 1 installs and the refusal comes after the prompt.
    failures[1].volumes[1][0] = 9;
    for (const failure &f : failures) {
        SCOPED_TRACE(f.what);
        // Both cases run inside one test, so what SetUp did once is repeated here for each of
        // them.
        setup_dialog_reset();
        extraction_state_reset();
        std::strcpy(archive_path, "A:\\INSTALL");
        volumes = f.volumes;
        insert_volume(0);
        // Counts the failure boxes over both steps, because the two cases meet theirs at different
        // points of the script.
        int boxes = 0;
        scripted_user user({
            click("OK"),
            {"a box or the disk prompt", [] { return top_message_box() || dialog_titled("Insert Disk"); },
             [&] {
                 // The damaged set fails on disk 1 and brings its box right away. The other case
                 // comes here with the disk prompt and goes on below to insert disk 2.
                 if (QMessageBox *box = top_message_box()) {
                     boxes++;
                     EXPECT_EQ(box->windowTitle(), "Installation failed");
                     EXPECT_EQ(box->text(), f.message);
                     QWidget *owner = box->parentWidget();
                     ASSERT_NE(owner, nullptr);
                     EXPECT_EQ(owner->window()->windowTitle(), "INSTALL Install") << "owned by the setup dialog";
                     // The order under test: the box needs its owner still on the screen, so the
                     // dialog may close only after the answer.
                     EXPECT_TRUE(owner->window()->isVisible()) << "the dialog closed before the box";
                     EXPECT_EQ(box->buttons().size(), 1);
                     box->button(QMessageBox::Ok)->click();
                     return;
                 }
                 insert_volume(1);
                 press_key(top_dialog(), Qt::Key_Return);
             }},
            {"the failure box", [&] { return boxes == 1 || top_message_box() != nullptr; },
             [&] {
                 // In the first case the box was answered a step earlier, so the step is ready at
                 // once and finds nothing to do. In the second it waits for the refusal of disk 2.
                 if (QMessageBox *box = top_message_box()) {
                     boxes++;
                     EXPECT_EQ(box->windowTitle(), "Installation failed");
                     EXPECT_EQ(box->text(), f.message);
                     box->button(QMessageBox::Ok)->click();
                 }
             }},
        });
        EXPECT_EQ(run(user), DID_CANCEL);
        EXPECT_EQ(boxes, 1);
        // The dialog ends with DID_CANCEL for a failure just as for the person's own Cancel; the
        // recorded outcome tells the two apart.
        EXPECT_EQ(installation_outcome(), install_outcome::failed);
    }
}

// Escape does nothing in the setup dialog; Cancel and closing the window
// end it and release the record of an OK attempt.
TEST_F(setup_dialog_qt, escape_is_ignored_and_cancel_or_closing_ends_it)
{
    for (bool close_window : {false, true}) {
        SCOPED_TRACE(close_window ? "window closed" : "Cancel");
        setup_dialog_reset();
        scripted_user user({
            {"the setup dialog", [] { return setup() != nullptr; },
             [&] {
                 // A failed OK attempt leaves a record behind.
                 auto *entry = setup()->findChild<QLineEdit *>();
                 // The parent directory NO does not exist, so creating the path fails. That leaves
                 // a record of the attempt without starting a worker.
                 entry->setText("NO\\SUCH");
                 QTest::mouseClick(button_of(setup(), "OK"), Qt::LeftButton);
                 EXPECT_NE(setup_context, nullptr);
                 press_key(setup(), Qt::Key_Escape);
                 // An ASSERT, since the lines below use the dialog and must not run without it.
                 ASSERT_NE(setup(), nullptr) << "Escape closed the setup dialog";
                 if (close_window)
                     setup()->close();
                 else
                     QTest::mouseClick(button_of(setup(), "Cancel"), Qt::LeftButton);
             }},
        });
        EXPECT_EQ(run(user), DID_CANCEL);
        // The record made by the failed OK must be gone, whichever way the dialog was ended, and
        // no worker may have been started.
        EXPECT_EQ(setup_context, nullptr);
        EXPECT_EQ(worker_thread_id, 0);
    }
}

TEST_F(setup_dialog_qt, creation_error_keeps_the_dialog_ready)
{
    scripted_user user({
        {"the setup dialog", [] { return setup() != nullptr; },
         [] {
             auto *entry = setup()->findChild<QLineEdit *>();
             entry->selectAll();
             // Typed key by key over the selected text, so the path goes in as a person would
             // enter it.
             QTest::keyClicks(entry, "NO\\SUCH");
             QTest::mouseClick(button_of(setup(), "OK"), Qt::LeftButton);
             // Read in the same step as the click: the directory is created by the dialog itself
             // before OK returns, so the error is there without any waiting. Error 3 is the
             // system's code for a path that was not found.
             EXPECT_EQ(status(), "Error 3 creating C:\\NO\\SUCH");
             EXPECT_TRUE(label_showing(setup(), "Error 3 creating C:\\NO\\SUCH"));
             for (ULONG id : {DID_OK, DID_CANCEL, DRIVE_LIST, PATH_ENTRY})
                 EXPECT_TRUE(enabled(id)) << id;
             EXPECT_EQ(worker_thread_id, 0);
         }},
        click("Help"),
        help_box_says(READY_HELP),
        click("Cancel"),
    });
    EXPECT_EQ(run(user), DID_CANCEL);
    struct stat st {};
    // Not even the first directory of the path may be left on the drive.
    EXPECT_NE(stat((drive_c + "/NO").c_str(), &st), 0);
}

// A push button with the focus takes Enter and Space itself; Enter in the
// path entry presses the default button, OK.
TEST_F(setup_dialog_qt, enter_presses_the_focused_button)
{
    struct press {
        const char *focus;  // a button's text, or "entry"
        Qt::Key key;
        ULONG result;     // the dialog's end once Cancel is clicked, when the key did not end it
        bool help_box;    // the key showed the help box
        bool tried_ok;    // the key pressed OK: the creation error stands
    } presses[] = {
        {"Cancel", Qt::Key_Return, DID_CANCEL, false, false},
        {"Cancel", Qt::Key_Space, DID_CANCEL, false, false},
        {"Help", Qt::Key_Return, DID_CANCEL, true, false},
        {"OK", Qt::Key_Return, DID_CANCEL, false, true},
        {"entry", Qt::Key_Return, DID_CANCEL, false, true},
    };
    for (const press &p : presses) {
        SCOPED_TRACE(std::string(p.focus) + (p.key == Qt::Key_Space ? " Space" : " Enter"));
        setup_dialog_reset();
        bool box_seen = false;
        // When a key ends the dialog, the script takes the following steps in the same turn,
        // before the modal loop returns. Both of them therefore accept that no dialog is left;
        // otherwise run() would report an unfinished script.
        scripted_user user({
            {"the setup dialog", [] { return setup() != nullptr; },
             [&] {
                 // OK would start an installation; a path that cannot be
                 // made shows that it was pressed.
                 auto *entry = setup()->findChild<QLineEdit *>();
                 entry->setText("NO\\SUCH");
                 // A button is found by its text, and the word "entry" stands for the path field,
                 // which has none.
                 QWidget *focus = std::string(p.focus) == "entry" ? static_cast<QWidget *>(entry)
                                                                 : button_of(setup(), p.focus);
                 focus->setFocus();
                 // Sent straight to the chosen widget. For Help this call returns only after the
                 // box is closed, so the next steps are played while it is still running.
                 QTest::keyClick(focus, p.key);
             }},
            {"the key's effect", [] { return top_dialog() == nullptr || top_message_box() || setup(); },
             [&] {
                 if (QMessageBox *box = top_message_box()) {
                     box_seen = true;
                     EXPECT_EQ(box->text(), READY_HELP);
                     box->button(QMessageBox::Ok)->click();
                 }
             }},
            {"the setup dialog, or its end", [] { return top_dialog() == nullptr || setup(); },
             [&] {
                 // The key itself was Cancel, and there is nothing left to check or close.
                 if (setup() == nullptr)
                     return;
                 // Compares two truths: the error must stand when the key reached OK, and must be
                 // missing when it did not.
                 EXPECT_EQ(status() == "Error 3 creating C:\\NO\\SUCH", p.tried_ok) << status();
                 QTest::mouseClick(button_of(setup(), "Cancel"), Qt::LeftButton);
             }},
        });
        EXPECT_EQ(run(user), p.result);
        EXPECT_EQ(box_seen, p.help_box);
        EXPECT_EQ(worker_thread_id, 0);
    }
}

// A status text wider than the line is cut in the middle, so that both of
// its ends show, and the line's tooltip holds all of it.
TEST_F(setup_dialog_qt, a_long_status_line_keeps_both_ends)
{
    // Long enough that the message cannot fit the line, with a beginning and an end that are easy
    // to recognise.
    const std::string path = "PRODUCTS\\VERY LONG DIRECTORY NAME\\THAT DOES NOT EXIST\\AND GOES ON AND ON\\END";
    const QString whole = QString::fromStdString("Error 3 creating C:\\" + path);
    scripted_user user({
        {"the setup dialog", [] { return setup() != nullptr; },
         [&] {
             setup()->findChild<QLineEdit *>()->setText(QString::fromStdString(path));
             QTest::mouseClick(button_of(setup(), "OK"), Qt::LeftButton);
             // The window's own text stays whole; the cut is made only in what the label shows.
             ASSERT_EQ(QString::fromStdString(status()), whole);
             QLabel *line = nullptr;
             // The label is found by its tooltip, because its text is the shortened one and cannot
             // be known beforehand.
             for (QLabel *label : setup()->findChildren<QLabel *>()) {
                 if (label->toolTip() == whole)
                     line = label;
             }
             ASSERT_NE(line, nullptr) << "no line has the whole text as its tooltip";
             EXPECT_TRUE(line->text().startsWith("Error 3 creating C:\\")) << line->text().toStdString();
             EXPECT_TRUE(line->text().endsWith("\\END")) << line->text().toStdString();
             EXPECT_LT(line->text().size(), whole.size());
             // Measured in pixels with the label's own font, so the check holds for whatever font
             // the machine has.
             EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width());
             QTest::mouseClick(button_of(setup(), "Cancel"), Qt::LeftButton);
         }},
    });
    EXPECT_EQ(run(user), DID_CANCEL);
}

// What a screen reader is told of the windows: the events as Qt hands
// them to the platform.
struct told_event {
    // Kept to be compared with the status label's address; the tests do not follow it.
    QObject *object;
    QAccessible::Event type;
    QString text;  // what a text update inserts
};
// Global, because Qt takes a plain function as its handler and gives it no context.
std::vector<told_event> told;

void tell(QAccessibleEvent *event)
{
    QString text;
    // Only this type of event may be cast to the text update class, so all others are recorded
    // with an empty text.
    if (event->type() == QAccessible::TextUpdated)
        text = static_cast<QAccessibleTextUpdateEvent *>(event)->textInserted();
    told.push_back({event->object(), event->type(), text});
}

// Qt tells assistive technology of changes only while the platform's
// accessibility is active, as a screen reader makes it under X; the
// offscreen platform has none that would.
void set_accessibility_active(bool active)
{
    // Goes through Qt's private platform interface, since the public QAccessible::setActive does
    // not switch the platform's side on.
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(active);
}

// Status texts that another thread sets in a burst reach the window's
// record one by one, but the window shows, and a screen reader hears, only
// the newest of each batch: once before a call that the thread waits for,
// and once when the batch has run.
TEST_F(setup_dialog_qt, a_burst_of_status_texts_is_spoken_once_a_batch)
{
    told.clear();
    bool was_active = QAccessible::isActive();
    // Returns the handler in use so far. It and the active state belong to the whole process and
    // are put back at the end of the test.
    QAccessible::UpdateHandler before = QAccessible::installUpdateHandler(tell);
    set_accessibility_active(true);
    // The hand-over between the threads: the worker reports its first burst, waits for leave to go
    // on, then reports the second. Each promise may be fulfilled only once.
    std::promise<void> first_posted, go_on, second_posted;
    // Polled from the window's thread while the worker runs, hence atomic. It is set after seen is
    // written, so whoever reads true may also read seen.
    std::atomic<bool> queried{false};
    bool released = false;
    std::string seen;
    std::thread worker;
    // Sets 20 texts in a row, from "first 1" to "first 20", with no pause between them.
    auto burst = [](HWND line, const char *name) {
        for (int i = 1; i <= 20; i++)
            WinSetWindowText(line, (name + std::to_string(i)).c_str());
    };
    scripted_user user({
        {"the setup dialog", [] { return setup() != nullptr; },
         [&] {
             HWND line = WinWindowFromID(setup_hwnd, STATUS_LINE);
             // The line's handle is copied because it belongs to this step, which returns while
             // the thread still runs. The rest is captured by reference and lives as long as the
             // test.
             worker = std::thread([&, line] {
                 burst(line, "first ");
                 first_posted.set_value();
                 char text[64];
                 // A query is answered by the window's thread, so it waits until the step below
                 // has returned and the queued texts have been handled.
                 WinQueryWindowText(line, sizeof text, text);
                 seen = text;
                 queried = true;
                 go_on.get_future().wait();
                 burst(line, "second ");
                 second_posted.set_value();
             });
             // The window's thread is held while the first burst is queued.
             first_posted.get_future().wait();
         }},
        {"the first burst read back", [&] { return queried.load(); },
         [&] {
             // The query must see the last text of the burst, not an older one: a batch is applied
             // before the call that follows it.
             EXPECT_EQ(seen, "first 20");
             // Noted because a second set_value on the same promise would throw; the clean-up at
             // the end looks at it.
             released = true;
             go_on.set_value();
             // The window's thread is held again, so all of the second burst is queued before any
             // of it is handled.
             second_posted.get_future().wait();
         }},
        {"the second burst's last text", [] { return label_showing(setup(), "second 20") != nullptr; },
         [&] {
             // The worker makes no more window calls after its second burst, so waiting for it on
             // the window's thread cannot lock up.
             worker.join();
             QLabel *line = label_showing(setup(), "second 20");
             QStringList updates;
             int names = 0;
             for (const told_event &e : told) {
                 if (e.object == line && e.type == QAccessible::TextUpdated)
                     updates << e.text;
                 if (e.object == line && e.type == QAccessible::NameChanged)
                     names++;
             }
             // 40 texts were set and two are heard, the last of each burst.
             EXPECT_EQ(updates, QStringList({"first 20", "second 20"}));
             EXPECT_EQ(names, 2);
             EXPECT_EQ(status(), "second 20");
             QTest::mouseClick(button_of(setup(), "Cancel"), Qt::LeftButton);
         }},
    });
    EXPECT_EQ(run(user), DID_CANCEL);
    // A script that gave up: the worker's query still needs the window's
    // thread.
    if (worker.joinable()) {
        // Joining at once would lock up: the worker waits for an answer that only this thread can
        // give. Events are handled until it has one, and then the worker is released from its
        // wait.
        while (!queried)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!released)
            go_on.set_value();
        worker.join();
    }
    set_accessibility_active(was_active);
    QAccessible::installUpdateHandler(before);
}

// The prompt after a wrong disk says why it is there again.
TEST_F(setup_dialog_qt, the_prompt_after_a_wrong_disk_says_why)
{
    scripted_user user({
        click("OK"),
        {"the disk prompt", [] { return dialog_titled("Insert Disk") != nullptr; },
         [] { QTest::mouseClick(button_of(top_dialog(), "OK"), Qt::LeftButton); }},  // disk 1 still in the drive
        {"the prompt again", [] {
             // The first prompt has the request alone, on one line. A line break appears with the
             // reason, so it tells the second prompt from the first.
             QDialog *prompt = dialog_titled("Insert Disk");
             return prompt && prompt->findChild<QLabel *>() &&
                    prompt->findChild<QLabel *>()->text().contains("\n");
         },
         [&] {
             // The reason goes on under the request, as far as the static
             // has room, and is not cut.
             QLabel *text = top_dialog()->findChild<QLabel *>();
             QStringList lines = text->text().split("\n");
             ASSERT_GE(lines.size(), 2);
             EXPECT_TRUE(lines[0].startsWith("Please place ")) << lines[0].toStdString();
             // The reason may be broken over several lines to fit, so they are joined with spaces
             // before the comparison.
             EXPECT_EQ(lines.mid(1).join(" "), "Disk 1 was inserted instead of Disk 2");
             // A tooltip is set only when a text was cut, so an empty one shows that the whole
             // reason is visible.
             EXPECT_EQ(text->toolTip(), "");
             QTest::mouseClick(button_of(top_dialog(), "Cancel"), Qt::LeftButton);
         }},
    });
    EXPECT_EQ(run(user), DID_CANCEL);
}

enum class prompt_answer { cancel_button, escape, close_window };

// Gives each answer the name of its test. gtest accepts only letters, digits and underscores
// there, and the names must differ from one another.
std::string name_of(prompt_answer answer)
{
    switch (answer) {
    case prompt_answer::cancel_button:
        return "cancel_button";
    case prompt_answer::escape:
        return "escape";
    case prompt_answer::close_window:
        return "window_closed";
    }
    return "unknown";
}
// gtest finds this by the type of its argument, so it has to stay in the namespace of
// prompt_answer; failures then show a name and not raw bytes.
void PrintTo(prompt_answer answer, std::ostream *out) { *out << name_of(answer); }

// Joins the dialog fixture with a parameter, so each answer gets a fresh SetUp with its own drives
// and dialog state.
class disk_prompt_qt : public setup_dialog_qt, public ::testing::WithParamInterface<prompt_answer> {};

// Every way of cancelling the disk prompt stops the extraction, and the
// worker closes the setup dialog with the Cancel command.
TEST_P(disk_prompt_qt, cancelling_the_prompt_closes_the_setup_dialog)
{
    scripted_user user({
        click("OK"),
        {"the disk prompt", [] { return dialog_titled("Insert Disk") != nullptr; },
         [] {
             QDialog *prompt = top_dialog();
             // GetParam is static, which lets a lambda that captures nothing call it.
             switch (GetParam()) {
             case prompt_answer::cancel_button:
                 QTest::mouseClick(button_of(prompt, "Cancel"), Qt::LeftButton);
                 break;
             case prompt_answer::escape:
                 press_key(prompt, Qt::Key_Escape);
                 break;
             case prompt_answer::close_window:
                 prompt->close();
                 break;
             }
         }},
    });
    EXPECT_EQ(run(user), DID_CANCEL);
    // README.TXT is the first member and lies wholly on disk 1: what was installed before the
    // cancel stays.
    EXPECT_EQ(read_host_file(drive_c + "/INSTALL/README.TXT"), sample_members()[0].content);
    struct stat st {};
    EXPECT_NE(stat((drive_c + "/INSTALL/BIN/SETTINGS.INI").c_str(), &st), 0) << "a file of disk 2 was installed";
}

// Makes one test for each answer, with the answer's name at its end, so a single way of cancelling
// can be run alone.
INSTANTIATE_TEST_SUITE_P(answers, disk_prompt_qt,
                         ::testing::Values(prompt_answer::cancel_button, prompt_answer::escape, prompt_answer::close_window),
                         [](const ::testing::TestParamInfo<prompt_answer> &info) { return name_of(info.param); });

TEST_F(setup_dialog_qt, cancel_during_the_installation_ends_the_dialog_at_once)
{
    // The worker stays held for the rest of the process, as it would be
    // ended with it.
    static read_gate *held = new read_gate;
    scripted_user user({
        {"the setup dialog", [] { return setup() != nullptr; },
         [] {
             set_file_fault_hook(read_gate::hook, held);
             QTest::mouseClick(button_of(setup(), "OK"), Qt::LeftButton);
         }},
        {"the worker at its first read", [] { return held->was_reached(); },
         [] {
             // Only later reads are freed by this; the worker is already inside the hook and goes
             // on waiting at the gate, so Cancel meets an installation in full course.
             set_file_fault_hook(nullptr, nullptr);
             EXPECT_FALSE(enabled(DID_OK));
             QTest::mouseClick(button_of(setup(), "Cancel"), Qt::LeftButton);
         }},
    });
    EXPECT_EQ(run(user), DID_CANCEL);
    EXPECT_NE(worker_thread_id, 0);
    // The worker may still use the record, so ending the dialog must leave it alone. This is the
    // opposite of a Cancel with no worker, which releases it.
    EXPECT_NE(setup_context, nullptr) << "the record of a started worker was released";
    struct stat st {};
    // The worker did not get past its first read, so not even the first file may exist.
    EXPECT_NE(stat((drive_c + "/INSTALL/README.TXT").c_str(), &st), 0);
}

// An entry field keeps the old default limit of 32 typed characters until
// EM_SETTEXTLIMIT, takes only what code page 437 holds, and gives its text
// back in code page 437.
const dialog_item entry_items[] = {
    {DID_CANCEL, window_class::button, "Cancel", WS_VISIBLE | BS_PUSHBUTTON, 4, 4, 40, 14},
    {7, window_class::entryfield, "", WS_VISIBLE | ES_MARGIN, 4, 24, 120, 8},
};
// The number 50 is the one WinDlgBox is called with below, and the last value is the count of
// entry_items, which must follow any change to that list.
const dialog_template entry_template = {50, "Entry", FS_DLGBORDER, FCF_TITLEBAR, 0, 0, 130, 40, entry_items, 2};

TEST_F(setup_dialog_qt, entry_field_limit_and_code_page)
{
    static const dialog_template *const table[] = {&setup_dialog_template, &disk_dialog_template, &entry_template};
    // Registers the program's two templates along with the test's own, and the usual set is
    // registered again at the end of the test.
    register_dialog_templates(table, 3);
    // Static, so that the lambdas need no capture: only such a lambda turns into the plain
    // function that a dialog procedure has to be.
    static HWND entry_dialog;
    entry_dialog = NULLHANDLE;
    auto proc = [](HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) -> MRESULT {
        if (msg == WM_INITDLG)
            entry_dialog = hwnd;
        // Everything is left to the default procedure, which also ends the dialog on Cancel.
        return WinDefDlgProc(hwnd, msg, mp1, mp2);
    };
    auto typed = [] {
        char text[64];
        WinQueryWindowText(WinWindowFromID(entry_dialog, 7), sizeof text, text);
        return std::string(text);
    };
    scripted_user user({
        {"the entry dialog", [] { return dialog_titled("Entry") != nullptr; },
         [&] {
             auto *entry = top_dialog()->findChild<QLineEdit *>();
             QTest::keyClicks(entry, QString(40, 'a'));
             EXPECT_EQ(typed(), std::string(32, 'a'));
             WinSendMsg(WinWindowFromID(entry_dialog, 7), EM_SETTEXTLIMIT, MPFROMSHORT(35), nullptr);
             // With the old text selected, the next key replaces it, so the count starts again
             // from nothing.
             entry->selectAll();
             // Keys that QTest cannot name: events that carry only their text.
             for (QChar c : QString::fromUtf8("\u00e4\u20ac")) {
                 QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
                 QApplication::sendEvent(entry, &press);
             }
             QTest::keyClicks(entry, QString(40, 'b'));
             // The limit of 35 is filled by one accented letter and 34 of the 40 typed. The
             // refused euro sign takes no place.
             EXPECT_EQ(typed(), "\x84" + std::string(34, 'b')) << "the euro sign is not in code page 437";
             // A text set by the program has 41 characters here, six over the limit, and must be
             // kept whole: the limit is for typing.
             WinSetWindowText(WinWindowFromID(entry_dialog, 7), ("\x81" + std::string(40, 'c')).c_str());
             EXPECT_EQ(entry->text(), QString::fromUtf8("\u00fc") + QString(40, 'c')) << "a set text is not cut";
             QTest::mouseClick(button_of(top_dialog(), "Cancel"), Qt::LeftButton);
         }},
    });
    EXPECT_EQ(WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, proc, NULLHANDLE, 50, nullptr), DID_CANCEL);
    EXPECT_TRUE(user.done()) << user.stuck_at();
    register_installer_templates();
}

}  // namespace

int main(int argc, char **argv)
{
    // Everything the tests leave in TMPDIR goes with a directory of this
    // run's own: the changer that Browse loads makes its private
    // directory there, and only the program's end would remove it.
    std::string own_tmp = make_temp_dir();
    // Set before the QApplication exists, so that Qt and all that it loads see this directory from
    // the start.
    setenv("TMPDIR", own_tmp.c_str(), 1);
    // The tests need no display: real widgets, drawn nowhere.
    set_qt_test_environment("", own_tmp);
    int result;
    {
        // The inner block destroys the application before the directory is removed, so nothing of
        // Qt still uses files in it.
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        // Tests written below main run too, since each registers itself before main starts.
        result = RUN_ALL_TESTS();
    }
    remove_tree(own_tmp);
    return result;
}

// A signed set whose key is trusted: the status line names the signer
// when the dialog opens, and the installation goes on as any other.
TEST_F(setup_dialog_qt, a_signed_set_shows_its_signer_and_installs)
{
    volumes = cut_volumes(build_member_stream({file_member("FIRST.TXT", "first"), file_member("LAST.TXT", "last")}), {});
    insert_volume(0);
    set_toc toc;
    std::string error;
    // The table is made from the volume file on the disk, so that file has to be written first.
    ASSERT_TRUE(toc_from_volumes({disk + "/INSTALL.ARC"}, "", false, &toc, &error)) << error;
    std::string table = toc_serialize(toc);
    ASSERT_TRUE(write_host_file(disk + "/INSTALL.TOC", table));
    secret_key secret;
    public_key pub;
    ASSERT_TRUE(make_key_pair(&secret, &pub));
    // The signature is made over the same bytes that went into INSTALL.TOC; a change to either one
    // alone would break the match.
    ASSERT_TRUE(write_host_file(disk + "/INSTALL.TOC.minisig",
                                signature_text(secret, reinterpret_cast<const unsigned char *>(table.data()),
                                               table.size(), "Example Corp", "x")));
    trusted_keys = {{pub, "maker.pub"}};
    std::string bytes;
    // Gives back the raw bytes of the file as well as reading the table, because the signature is
    // judged on the bytes.
    ASSERT_EQ(load_set_table("A:\\INSTALL.TOC", &error, &bytes), 1) << error;
    // Called before the dialog is made: it leaves the status text and the verdict in globals, and
    // the dialog shows that text when it opens.
    judge_the_set("A:\\INSTALL.TOC", &bytes, true);
    const QString signer = QString::fromStdString("Signed by Example Corp (key " + key_id_text(pub.id) + ")");
    scripted_user user({
        {"the setup dialog", [] { return setup() && button_of(setup(), "OK"); },
         [&] {
             EXPECT_EQ(QString::fromStdString(status()), signer);
             EXPECT_TRUE(label_showing(setup(), signer));
             button_of(setup(), "OK")->click();
         }},
        {"the installation ended", [] { return setup() && !enabled(DID_CANCEL) && enabled(DID_OK); },
         [] { EXPECT_EQ(status(), "Installation Successful!"); }},
        click("OK"),
    });
    EXPECT_EQ(run(user), DID_OK);
    EXPECT_EQ(read_host_file(drive_c + "/INSTALL/LAST.TXT"), "last");
    // Keys, table, status and verdict all outlive the test. A dialog opened later would show this
    // signer, where other tests expect an empty line.
    trusted_keys.clear();
    use_set_table(nullptr);
    set_trust_status[0] = '\0';
    set_refused = false;
}

namespace {

// The bar of the setup dialog, and a picture of the dialog when
// INSTALLER_SCREENSHOTS names a directory.
QProgressBar *bar_of(QDialog *dialog) { return dialog ? dialog->findChild<QProgressBar *>() : nullptr; }

// Does nothing unless the variable is set, so an ordinary run writes no pictures.
void picture(QDialog *dialog, const char *name)
{
    if (const char *dir = std::getenv("INSTALLER_SCREENSHOTS"))
        dialog->grab().save(QString(dir) + "/" + name + ".png");
}

}  // namespace

TEST_F(setup_dialog_qt, the_bar_is_hidden_until_ok_holds_at_the_prompt_and_is_full_at_the_end)
{
    // The prompt is the top dialog while it is up: the setup dialog is
    // kept from the start.
    QDialog *main = nullptr;
    scripted_user user({
        {"the setup dialog", [] { return setup() != nullptr; },
         [&] {
             // Stays valid in all later steps, since the setup dialog lives on beneath the prompt
             // until the last OK.
             main = setup();
             QProgressBar *bar = bar_of(main);
             ASSERT_NE(bar, nullptr);
             EXPECT_FALSE(bar->isVisible());
             EXPECT_EQ(bar->accessibleName(), "Installation progress");
             picture(setup(), "start");
             QTest::mouseClick(button_of(setup(), "OK"), Qt::LeftButton);
         }},
        {"the disk prompt", [] { return dialog_titled("Insert Disk") != nullptr; },
         [&] {
             // Looked up from the kept dialog, because setup() gives null while the prompt is on
             // top.
             QProgressBar *bar = bar_of(main);
             ASSERT_NE(bar, nullptr);
             EXPECT_TRUE(bar->isVisible());
             // Without the sizes of the set: activity, and the disk waited for.
             EXPECT_EQ(bar->maximum(), 0);
             EXPECT_EQ(bar->format(), "Waiting for disk 2");
             picture(main, "prompt");
             insert_volume(1);
             press_key(top_dialog(), Qt::Key_Return);
         }},
        {"the installation complete", [] { return setup() && !enabled(DID_CANCEL); },
         [&] {
             QProgressBar *bar = bar_of(main);
             ASSERT_NE(bar, nullptr);
             EXPECT_TRUE(bar->isVisible());
             // The range has changed from 0, which Qt draws as plain activity, to 100, so that the
             // end shows as a full bar.
             EXPECT_EQ(bar->maximum(), 100);
             EXPECT_EQ(bar->value(), 100);
             EXPECT_TRUE(bar->format().startsWith("Disk 2")) << bar->format().toStdString();
             EXPECT_EQ(status(), "Installation Successful!");
             picture(setup(), "end");
             QTest::mouseClick(button_of(setup(), "OK"), Qt::LeftButton);
         }},
    });
    EXPECT_EQ(run(user), DID_OK);
    expect_sample_installed();
}

// Where is disk 2?  Browse at the prompt: a volume file of the wrong disk
// leaves the prompt up with the reason, the image of disk 2 goes on.
TEST_F(setup_dialog_qt, browse_at_the_prompt_finds_the_image_that_holds_disk_2)
{
    // Gives the disk changer the drive's directory and the name of the volume file, before the
    // script presses Browse.
    ASSERT_EQ(disk_changer_init({disk}, nullptr, "INSTALL.ARC"), 0);
    std::string volume = root + "/volume2";
    std::string image = root + "/elsewhere/DISK2.IMG";
    // Made beforehand, as the image is to be written into this directory.
    mkdir((root + "/elsewhere").c_str(), 0755);
    ASSERT_TRUE(write_host_file(volume, volumes.at(1)));
    std::string error;
    // Disk 2's volume goes into a 1.44M image under the name INSTALL.ARC, the name it would have
    // on a real diskette.
    ASSERT_TRUE(write_floppy_image(image, *floppy_geometry_named("1.44M"), "SAMPLE", 1, {{volume, "INSTALL.ARC"}}, &error))
        << error;
    // Makes a step for one visit to the file dialog. The path is captured by value because the
    // step is played long after this call.
    auto browse_to = [](const std::string &path) {
        return user_step{"the file dialog", [] { return qApp->activeModalWidget() &&
                                                        qApp->activeModalWidget()->objectName() == "disk_file_dialog"; },
                         [path] {
                             // The cast relies on the object name checked when the step became
                             // ready.
                             auto *files = static_cast<QFileDialog *>(qApp->activeModalWidget());
                             // Typed into its name field, and Enter, as a person does.
                             auto *name = files->findChild<QLineEdit *>("fileNameEdit");
                             ASSERT_NE(name, nullptr);
                             name->setText(QString::fromStdString(path));
                             QTest::keyClick(name, Qt::Key_Return);
                         }};
    };
    // Empty while the prompt is not on top, so a step that looks for the reason in it waits on.
    auto prompt_text = [] {
        QString shown;
        if (QDialog *prompt = dialog_titled("Insert Disk"))
            for (QLabel *label : prompt->findChildren<QLabel *>())
                shown = label->text();
        return shown;
    };
    scripted_user user({
        click("OK"),
        {"the disk prompt", [] { return dialog_titled("Insert Disk") != nullptr; },
         [] { QTest::mouseClick(button_of(top_dialog(), "Browse..."), Qt::LeftButton); }},
        // Disk 1's own volume file: not the disk asked for.
        browse_to(disk + "/INSTALL.ARC"),
        {"the prompt again, with the reason", [&] { return prompt_text().simplified().contains("Disk 1 was inserted instead of Disk 2"); },
         [] { QTest::mouseClick(button_of(top_dialog(), "Browse..."), Qt::LeftButton); }},
        browse_to(image),
        {"the installation complete", [] { return setup() && !enabled(DID_CANCEL); },
         [] {
             EXPECT_EQ(status(), "Installation Successful!");
             QTest::mouseClick(button_of(setup(), "OK"), Qt::LeftButton);
         }},
    });
    EXPECT_EQ(run(user), DID_OK);
    // Disk 2 was not put into the drive's directory in this test, so its members can only have
    // come from the image.
    expect_sample_installed();
}
