#include "tests/frontend/qt_user.h"

#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// A script that has not moved on in this long is stuck; the guard ends
// its dialogs so that the test fails instead of hanging.
constexpr qint64 STUCK_AFTER_MS = 60000;

}  // namespace

scripted_user::scripted_user(std::vector<user_step> steps) : steps_(std::move(steps)), anchor_(new QObject)
{
    clock_.start();
    schedule();
}

scripted_user::~scripted_user() { delete anchor_; }

// A timer is not fired again inside its own handler, so every turn starts
// the next one's timer before it acts.
void scripted_user::schedule()
{
    QTimer::singleShot(1, anchor_, [this] { turn(); });
}

void scripted_user::turn()
{
    schedule();
    if (!stuck_.empty()) {
        give_up();
        return;
    }
    // The step counts as taken before its action runs: an action may run a
    // modal loop in which the following steps must be played.
    while (next_ < steps_.size() && steps_[next_].ready()) {
        std::function<void()> act = steps_[next_++].act;
        clock_.restart();
        if (act)
            act();
    }
    if (next_ < steps_.size() && clock_.elapsed() > STUCK_AFTER_MS) {
        stuck_ = steps_[next_].what;
        ADD_FAILURE() << "the dialogs never reached: " << stuck_;
        give_up();
    }
}

void scripted_user::give_up()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<QDialog *>(w); dialog && dialog->isVisible())
            dialog->done(0);
    }
}

QDialog *top_dialog() { return qobject_cast<QDialog *>(QApplication::activeModalWidget()); }

QMessageBox *top_message_box() { return qobject_cast<QMessageBox *>(QApplication::activeModalWidget()); }

QDialog *dialog_titled(const QString &title)
{
    QDialog *dialog = top_dialog();
    return dialog && dialog->isVisible() && dialog->windowTitle() == title ? dialog : nullptr;
}

QPushButton *button_of(QWidget *dialog, const QString &text)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>(Qt::FindDirectChildrenOnly)) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

QLabel *label_showing(QWidget *dialog, const QString &text)
{
    // A text too wide for its label shows cut, with the whole as tooltip.
    for (QLabel *label : dialog->findChildren<QLabel *>(Qt::FindDirectChildrenOnly)) {
        if (label->text() == text || label->toolTip() == text)
            return label;
    }
    return nullptr;
}

void press_key(QWidget *dialog, Qt::Key key)
{
    QWidget *focus = dialog->focusWidget();
    QTest::keyClick(focus ? focus : dialog, key);
}

void set_qt_test_environment(const std::string &x_display, const std::string &scratch)
{
    if (x_display.empty()) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    } else {
        setenv("DISPLAY", x_display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        std::string runtime = scratch + "/runtime";
        mkdir(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
}
