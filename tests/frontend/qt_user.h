// Plays the user of real Qt windows in tests: a script of steps, each a
// state to wait for and an action, queued before the dialog's modal loop
// starts and polled from every event loop that runs, modal loops inside
// actions included.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList &list, std::ostream *out) { *out << list.join(", ").toStdString(); }

struct user_step {
    std::string what;
    std::function<bool()> ready;
    std::function<void()> act;
};

class scripted_user {
public:
    explicit scripted_user(std::vector<user_step> steps);
    ~scripted_user();

    bool done() const { return next_ == steps_.size(); }
    // The step that never became ready, when the script gave up.
    const std::string &stuck_at() const { return stuck_; }

private:
    void schedule();
    void turn();
    void give_up();

    std::vector<user_step> steps_;
    std::size_t next_ = 0;
    QObject *anchor_;
    QElapsedTimer clock_;
    std::string stuck_;
};

// The dialog or message box that has the input now, or null.
QDialog *top_dialog();
QMessageBox *top_message_box();
// The dialog on top when it has the given title, else null.
QDialog *dialog_titled(const QString &title);

QPushButton *button_of(QWidget *dialog, const QString &text);
// The label that shows text: whole, or cut with the whole as its tooltip.
QLabel *label_showing(QWidget *dialog, const QString &text);

// The environment of a test's Qt windows, set before its QApplication:
// Qt's X platform on x_display, or, with none given, the offscreen
// platform (unless QT_QPA_PLATFORM names another).  Without
// XDG_RUNTIME_DIR Qt makes its runtime directory in TMPDIR and leaves it:
// it goes to scratch/runtime instead, which the caller removes.
void set_qt_test_environment(const std::string &x_display, const std::string &scratch);

// A key pressed and released where the keyboard focus of the dialog is.
void press_key(QWidget *dialog, Qt::Key key);
