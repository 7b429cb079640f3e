// The dialogs in real windows on an X server of the test's own, at the
// scale and font size that the environment sets (QT_SCALE_FACTOR,
// QT_FONT_DPI): every text fits its control's rectangle and no control
// overlaps another, in the setup dialog, the disk prompt and a message
// box.  With INSTALLER_SCREENSHOTS=DIR a picture of each dialog is kept.
#include "archive/extract.h"
#include "frontend/dialog_templates.h"
#include "frontend/install_worker.h"
#include "frontend/setup_dialog.h"
#include "platform/files.h"
#include "platform/window_backends.h"
#include "tests/frontend/qt_user.h"
#include "tests/frontend/sample_set.h"
#include "tests/support/install_harness.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QStyleOptionComboBox>
#include <QTest>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string text_of(QWidget *w)
{
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text().toStdString();
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text().toStdString();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return g->title().toStdString();
    return "";
}

// The room a control's text takes against the room the control gives it.
void expect_text_fits(QWidget *w)
{
    SCOPED_TRACE(std::string(w->metaObject()->className()) + " \"" + text_of(w) + "\"");
    QFontMetrics fm = w->fontMetrics();
    QStyle *style = w->style();
    if (auto *button = qobject_cast<QPushButton *>(w)) {
        QString text = button->text().remove(QLatin1Char('&'));
        int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
        EXPECT_LE(fm.horizontalAdvance(text) + margin, button->width());
        EXPECT_LE(fm.height() + 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button),
                  button->height());
    } else if (auto *label = qobject_cast<QLabel *>(w)) {
        if (label->text().isEmpty())
            return;
        QRect room = label->contentsRect();
        int flags = static_cast<int>(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
        QRect used = fm.boundingRect(room, flags, label->text());
        EXPECT_TRUE(room.contains(used)) << "text " << used.width() << "x" << used.height() << " in "
                                         << room.width() << "x" << room.height();
    } else if (auto *group = qobject_cast<QGroupBox *>(w)) {
        EXPECT_LE(fm.horizontalAdvance(group->title().remove(QLatin1Char('&'))), group->width());
        EXPECT_LE(fm.height(), group->height());
    } else if (auto *list = qobject_cast<QComboBox *>(w)) {
        QStyleOptionComboBox option;
        option.initFrom(list);
        option.currentText = list->currentText();
        QRect field = style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list);
        EXPECT_LE(fm.horizontalAdvance(list->currentText()), field.width());
        EXPECT_LE(fm.height(), field.height());
    } else if (auto *entry = qobject_cast<QLineEdit *>(w)) {
        // A longer text scrolls, as the old entry field's does: the height
        // is what must hold the text.
        EXPECT_LE(entry->sizeHint().height(), entry->height());
    }
}

// The top and bottom of a group box's title, and of the text that a static
// inside it centres vertically.
std::pair<int, int> title_band(QGroupBox *group)
{
    int top = group->geometry().top();
    return {top, top + group->fontMetrics().height()};
}

void expect_laid_out(QWidget *dialog)
{
    SCOPED_TRACE(dialog->windowTitle().toStdString());
    std::vector<QWidget *> controls;
    for (QWidget *w : dialog->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        // A dialog it owns (the prompt over the setup dialog) is a window
        // of its own.
        if (w->isVisible() && !w->isWindow())
            controls.push_back(w);
    }
    ASSERT_FALSE(controls.empty());
    for (QWidget *w : controls) {
        EXPECT_TRUE(dialog->rect().contains(w->geometry()))
            << w->metaObject()->className() << " \"" << text_of(w) << "\" leaves the dialog: " << w->x() << "," << w->y() << " "
            << w->width() << "x" << w->height() << " in " << dialog->width() << "x" << dialog->height();
        expect_text_fits(w);
        for (QWidget *inner : w->findChildren<QWidget *>()) {
            if (inner->isVisible() && qobject_cast<QLabel *>(inner))
                expect_text_fits(inner);
        }
    }
    for (std::size_t i = 0; i < controls.size(); i++) {
        for (std::size_t j = i + 1; j < controls.size(); j++) {
            QWidget *a = controls[i], *b = controls[j];
            auto *group = qobject_cast<QGroupBox *>(a) ? qobject_cast<QGroupBox *>(a) : qobject_cast<QGroupBox *>(b);
            QWidget *other = group == a ? b : a;
            if (group && group->geometry().contains(other->geometry())) {
                // Inside a group box: clear of its title, under it or
                // beside its text (the bar beside "Processing:").
                QStyleOptionGroupBox option;
                option.initFrom(group);
                option.text = group->title();
                option.subControls = QStyle::SC_GroupBoxLabel;
                QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
                if (other->geometry().left() > group->geometry().left() + label.right())
                    continue;
                auto [title_top, title_bottom] = title_band(group);
                int text_top = other->geometry().center().y() - other->fontMetrics().height() / 2;
                EXPECT_GE(text_top, title_bottom) << text_of(other) << " under the title " << text_of(group)
                                                  << " (" << title_top << ")";
                continue;
            }
            EXPECT_FALSE(a->geometry().intersects(b->geometry())) << text_of(a) << " overlaps " << text_of(b);
        }
    }
    if (const char *dir = std::getenv("INSTALLER_SCREENSHOTS")) {
        const char *scale = std::getenv("QT_SCALE_FACTOR");
        const char *dpi = std::getenv("QT_FONT_DPI");
        std::string name = std::string(dir) + "/scale-" + (scale ? scale : "1") + "-dpi-" + (dpi ? dpi : "96") + "-" +
                           dialog->windowTitle().toStdString() + ".png";
        dialog->grab().save(QString::fromStdString(name));
    }
}

class dialog_scale : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = make_temp_dir();
        disk = root + "/disk";
        drive_c = root + "/c";
        mkdir(disk.c_str(), 0755);
        mkdir(drive_c.c_str(), 0755);
        drive_map_init(disk.c_str(), ("C=" + drive_c).c_str());
        use_qt_windows(nullptr, nullptr, window_presets{});
        register_installer_templates();
        setup_dialog_reset();
        extraction_state_reset();
        std::strcpy(archive_path, "A:\\INSTALL");
        // Disk 1 alone: the prompt for disk 2 appears.
        ASSERT_TRUE(write_host_file(disk + "/INSTALL.ARC", sample_volumes().at(0)));
    }
    void TearDown() override { remove_tree(root); }

    std::string root, disk, drive_c;
};

user_step click(const QString &button)
{
    return {"a dialog with " + button.toStdString(), [button] { return top_dialog() && button_of(top_dialog(), button); },
            [button] { QTest::mouseClick(button_of(top_dialog(), button), Qt::LeftButton); }};
}

TEST_F(dialog_scale, every_text_fits_and_no_control_overlaps_another)
{
    scripted_user user({
        {"the setup dialog", [] { return dialog_titled("INSTALL Install") != nullptr; },
         [] { expect_laid_out(top_dialog()); }},
        click("OK"),
        {"the disk prompt", [] { return dialog_titled("Insert Disk") != nullptr; },
         [] {
             expect_laid_out(top_dialog());
             // The setup dialog under it, with the status line's text.
             for (QWidget *w : QApplication::topLevelWidgets()) {
                 if (w->windowTitle() == "INSTALL Install")
                     expect_laid_out(w);
             }
         }},
        click("Help"),
        {"the help box", [] { return top_message_box() != nullptr; },
         [] {
             QMessageBox *box = top_message_box();
             expect_laid_out(box);
             box->button(QMessageBox::Ok)->click();
         }},
        click("Cancel"),
    });
    WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, setup_dlg_proc, NULLHANDLE, SETUP_DIALOG_TEMPLATE, nullptr);
    EXPECT_TRUE(user.done()) << "stuck at: " << user.stuck_at();
}

pid_t server = -1;

void stop_server()
{
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
}

}  // namespace

// An X server of the test's own, the first free display; the windows go
// there through Qt's X platform.
int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return 1;
    server = fork();
    if (server == 0) {
        // The server goes with the test, however the test ends, and holds
        // none of its outputs.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        fcntl(ready[1], F_SETFD, 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(ready[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    std::string number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    if (number.empty()) {
        std::fprintf(stderr, "Xvfb (xvfb) did not start\n");
        stop_server();
        return 1;
    }
    std::string scratch = make_temp_dir();
    set_qt_test_environment(":" + number, scratch);
    new QApplication(argc, argv);
    int result = RUN_ALL_TESTS();
    stop_server();
    remove_tree(scratch);
    // Qt's objects stay: the process ends without their destructors, as
    // the program does.
    std::fflush(stdout);
    _exit(result);
}
