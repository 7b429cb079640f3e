// The face of the window manager in real windows, over Qt 6 Widgets.  Each
// dialog is a QDialog built from its records; every widget lives on the
// GUI thread, and so does every dialog procedure.
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/window_backends.h"
#include "platform/window_calls.h"
#include "platform/window_manager.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QGuiApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QMoveEvent>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QValidator>
#include <QWindow>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr USHORT CMDSRC_PUSHBUTTON = 1;
constexpr USHORT ESCAPE_CHARACTER = 27;
constexpr QEvent::Type CALLS_WAITING = QEvent::User;

QString display(const std::string &cp437) { return QString::fromStdString(cp437_to_utf8(cp437)); }

std::string host_text(const QString &text)
{
    std::string cp437;
    if (!utf8_to_cp437(text.toStdString(), &cp437))
        return std::string();
    return cp437;
}

// Buttons and group boxes mark their mnemonic with '~'; Qt marks it with
// '&', which must otherwise be doubled.
QString with_mnemonic(const std::string &cp437)
{
    QString text = display(cp437);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    int tilde = text.indexOf(QLatin1Char('~'));
    if (tilde >= 0)
        text.replace(tilde, 1, QLatin1Char('&'));
    return text;
}

// Receives the wake-ups of the call queue.  It never looks into the event,
// which another thread made: the queue's mutex orders what the calls hand
// over, and Qt's own locking is invisible to the thread sanitizer.
// Texts posted by another thread are shown in batches, at most about
// thirty times a second: after a drain that ran any, the next waits for
// the timer.  A call that the thread waits for wakes at once and takes
// every text before it along, so the last one before a prompt or an
// outcome is always shown.
class call_target : public QObject {
public:
    explicit call_target(window_call_queue **calls) : calls_(calls)
    {
        pause_.setSingleShot(true);
        pause_.setInterval(33);
        QObject::connect(&pause_, &QTimer::timeout, this, [this] { drain(); });
    }

protected:
    void customEvent(QEvent *) override { drain(); }

private:
    void drain()
    {
        if ((*calls_)->drain() && !pause_.isActive())
            pause_.start();
    }

    window_call_queue **calls_;
    QTimer pause_;
};

// A dialog without minimise and maximise buttons: one that a window
// manager minimises anyway (not every one takes the hints) comes straight
// back, since nothing else could bring it back.
class installer_dialog : public QDialog {
public:
    installer_dialog(QWidget *owner, Qt::WindowFlags flags, HWND handle) : QDialog(owner, flags), handle_(handle)
    {
        // The dialog itself holds the focus when the program disables the
        // control that had it, so that Enter then goes to the default
        // button, as the dialog manager sends it when no control has the
        // focus; Tab still moves to the controls.
        setFocusPolicy(Qt::ClickFocus);
    }

    // A position given before the window is shown is for the frame the
    // caller was told of, which is the window without the decorations
    // that the window manager adds as it shows it.  Once these are known
    // the frame is centred on the rectangle asked for, so that a centred
    // dialog stays centred.
    void place_when_shown(const QRect &asked) { asked_ = asked; }

protected:
    void keyPressEvent(QKeyEvent *e) override { key(e, false); }
    void keyReleaseEvent(QKeyEvent *e) override { key(e, true); }

    // Closing from the window manager reaches the procedure as WM_CLOSE,
    // which the default procedure turns into the Cancel command.
    void closeEvent(QCloseEvent *e) override
    {
        e->ignore();
        window_call_proc(handle_, WM_CLOSE, nullptr, nullptr);
    }

    // Only WinDismissDlg ends a dialog.
    void reject() override {}

    void changeEvent(QEvent *e) override
    {
        if (e->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
            // Back where it stood: a window manager may place a window that
            // it maps again as a new one.
            QPoint stood = stood_;
            QTimer::singleShot(0, this, [this, stood] {
                setWindowState(windowState() & ~Qt::WindowMinimized);
                move_frame(stood);
            });
        }
        QDialog::changeEvent(e);
    }

    void moveEvent(QMoveEvent *e) override
    {
        QDialog::moveEvent(e);
        // The window manager has framed the window: its decorations are known.
        bool shown = isVisible() && framed(frame()) && !(windowState() & Qt::WindowMinimized);
        if (!asked_.isNull() && shown)
            fit_frame();
        else if (shown)
            stood_ = frame().topLeft();
    }

    void showEvent(QShowEvent *e) override
    {
        QDialog::showEvent(e);
        // A dialog over another one (the disk prompt) asks for an answer
        // now: a screen reader announces it, with its text.
        if (parentWidget() != nullptr && QAccessible::isActive()) {
            QAccessibleEvent alert(this, QAccessible::Alert);
            QAccessible::updateAccessibility(&alert);
        }
        if (!asked_.isNull())
            QTimer::singleShot(0, this, [this] { fit_frame(); });
    }

    // The window manager announces the decorations it puts around the
    // window in _NET_FRAME_EXTENTS, at times in steps (the border, then the
    // title), and as late as it likes on a busy machine; it need not move
    // the window as it frames it.  Qt reads the new extents only after this
    // event, so the frame is measured once the event loop has passed it on.
    bool nativeEvent(const QByteArray &type, void *message, qintptr *result) override
    {
        if (!asked_.isNull() && type == "xcb_generic_event_t" &&
            (static_cast<const std::uint8_t *>(message)[0] & 0x7f) == X_PROPERTY_NOTIFY)
            QTimer::singleShot(0, this, [this] { fit_frame(); });
        return QDialog::nativeEvent(type, message, result);
    }

private:
    static constexpr std::uint8_t X_PROPERTY_NOTIFY = 28;

    // Centres the frame whenever its size changes while the dialog is up:
    // the window manager's decorations arriving, or the dialog growing.  A
    // move that keeps the size is the person's and stays where they put
    // it.  Without a window manager there are no decorations, and the frame
    // stays where it was put.
    void fit_frame()
    {
        QRect now = frame();
        if (!isVisible() || !framed(now) || now.size() == placed_size_)
            return;
        placed_size_ = now.size();
        QPoint centre = asked_.center();
        stood_ = QPoint(centre.x() - (now.width() - 1) / 2, centre.y() - (now.height() - 1) / 2);
        move_frame(stood_);
    }

public:
    // The frame as the window system has it now.  The widget's own frame
    // geometry learns new decorations only with the next move or resize
    // of the window, which a window manager that frames a window in place
    // never sends.
    QRect frame() const
    {
        QWindow *window = windowHandle();
        return window != nullptr && isVisible() ? window->frameGeometry() : frameGeometry();
    }

private:
    // Decorations around the window; before the window system knows the
    // window its frame may read as anything smaller.
    bool framed(const QRect &frame) const
    {
        return frame.width() >= width() && frame.height() >= height() && frame.size() != size();
    }

    void move_frame(QPoint where)
    {
        if (QWindow *window = windowHandle())
            window->setFramePosition(where);
        else
            move(where);
    }

    void key(QKeyEvent *e, bool up)
    {
        // Enter that no control took presses the default push button, as
        // the dialog manager does; a push button with the focus takes Enter
        // and Space itself.
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            if (!up)
                QDialog::keyPressEvent(e);
            return;
        }
        USHORT flags = up ? KC_KEYUP : 0;
        USHORT character = 0;
        USHORT virtual_key = 0;
        if (e->key() == Qt::Key_Escape) {
            flags |= KC_VIRTUALKEY | KC_CHAR;
            virtual_key = VK_ESC;
            character = ESCAPE_CHARACTER;
        } else {
            std::string cp437 = host_text(e->text());
            if (cp437.size() != 1) {
                e->ignore();
                return;
            }
            flags |= KC_CHAR;
            character = static_cast<unsigned char>(cp437[0]);
        }
        e->accept();
        window_key(handle_, flags, character, virtual_key);
    }

    HWND handle_;
    QRect asked_;
    QPoint stood_;  // the frame's place, while it is shown and not minimised
    QSize placed_size_;  // the frame's size when it was last centred
};

// One key press presses one button.  A key held down repeats its press;
// a repeated Enter or Space would press whatever button has the key next:
// the prompt's OK, then, once the last disk is read, the setup dialog's OK
// too, which ends the program before the person has seen the result.
class one_press_per_key : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        // Keys go to windows and widgets only; an event for another object
        // (the call queue's wake-up, made on another thread) is not looked
        // into.
        if (!watched->isWidgetType() && !watched->isWindowType())
            return false;
        if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
            auto *key = static_cast<QKeyEvent *>(e);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Space) {
                // The X server repeats a key as a release and a press of the
                // same time; Qt marks most, but not a pair that meets the
                // key's real release.
                bool repeat = key->isAutoRepeat() ||
                              (e->type() == QEvent::KeyPress && key->key() == released_key_ &&
                               key->timestamp() == released_at_ && released_at_ != 0);
                if (e->type() == QEvent::KeyRelease && !key->isAutoRepeat()) {
                    released_key_ = key->key();
                    released_at_ = key->timestamp();
                }
                if (repeat)
                    return true;
            }
        }
        return QObject::eventFilter(watched, e);
    }

private:
    int released_key_ = 0;
    quint64 released_at_ = 0;
};

// A static text shows each of its lines whole where it can: a line wider
// than the static goes on under itself, at a space, while the static has
// room for more lines; what still does not fit is cut in the middle, so
// that both ends stay readable ("Error 3 creating C:\\...\\NAME"), and the
// whole text is then the tooltip.
class static_text : public QLabel {
public:
    explicit static_text(QWidget *parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

    void show_text(const QString &text)
    {
        QString before = whole_;
        QString shown = this->text();
        whole_ = text;
        fit();
        // A screen reader speaks the change; what it reads is the whole
        // text, not the lines cut to fit.  (QLabel tells of a change of
        // what it shows itself.)
        if (before != whole_ && QAccessible::isActive()) {
            if (shown == this->text()) {
                QAccessibleEvent name(this, QAccessible::NameChanged);
                QAccessible::updateAccessibility(&name);
            }
            QAccessibleTextUpdateEvent update(this, 0, before, whole_);
            QAccessible::updateAccessibility(&update);
        }
    }

    const QString &whole() const { return whole_; }

    // A static inside a group box that is not the group's label says how
    // things stand (the status line): a status region, described by the
    // group box's title.
    void make_status_of(const QString &group_title)
    {
        status_ = true;
        setAccessibleDescription(group_title);
    }
    bool is_status() const { return status_; }

protected:
    void resizeEvent(QResizeEvent *e) override
    {
        QLabel::resizeEvent(e);
        fit();
    }

private:
    void fit()
    {
        QFontMetrics metrics = fontMetrics();
        int width = contentsRect().width();
        QStringList given = whole_.split(QLatin1Char('\n'));
        int room = std::max(static_cast<int>(given.size()), contentsRect().height() / std::max(1, metrics.lineSpacing()));
        QStringList shown;
        bool cut = false;
        for (int i = 0; i < given.size(); i++) {
            QString rest = given[i];
            // Lines still to come keep a line each.
            int spare = room - static_cast<int>(shown.size()) - (static_cast<int>(given.size()) - i);
            while (metrics.horizontalAdvance(rest) > width && spare > 0) {
                int space = rest.lastIndexOf(QLatin1Char(' '));
                while (space > 0 && metrics.horizontalAdvance(rest.left(space)) > width)
                    space = rest.lastIndexOf(QLatin1Char(' '), space - 1);
                if (space <= 0)
                    break;
                shown << rest.left(space);
                rest = rest.mid(space + 1);
                spare--;
            }
            QString last = metrics.elidedText(rest, Qt::ElideMiddle, width);
            cut = cut || last != rest;
            shown << last;
        }
        setText(shown.join(QLatin1Char('\n')));
        setToolTip(cut ? whole_ : QString());
    }

    QString whole_;
    bool status_ = false;
};

// What assistive technology reads of a static text: its whole text as its
// name, its value and its text (read only, without a cursor), and the
// role of a status region for the status line.
class static_accessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit static_accessible(static_text *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QAccessible::Role role() const override
    {
        return label()->is_status() ? QAccessible::StatusBar : QAccessible::StaticText;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name || t == QAccessible::Value)
            return label()->whole();
        return QAccessibleWidget::text(t);
    }

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    void selection(int, int *start, int *end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int start, int end) const override
    {
        const QString &whole = label()->whole();
        start = std::clamp(start, 0, static_cast<int>(whole.size()));
        end = end < 0 ? static_cast<int>(whole.size()) : std::clamp(end, start, static_cast<int>(whole.size()));
        return whole.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(label()->whole().size()); }
    QRect characterRect(int) const override { return QRect(); }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int, int *start, int *end) const override
    {
        *start = 0;
        *end = characterCount();
        return QString();
    }

private:
    static_text *label() const { return static_cast<static_text *>(widget()); }
};

// Typed text stays within code page 437 and, growing, within the field's
// limit; text that the program sets is not cut.
class entry_validator : public QValidator {
public:
    entry_validator(QLineEdit *edit, HWND handle) : QValidator(edit), handle_(handle) {}

    State validate(QString &input, int &) const override
    {
        std::string cp437;
        if (!utf8_to_cp437(input.toStdString(), &cp437))
            return Invalid;
        // The record still holds the text before this change.
        window_entry w = window_copy(handle_);
        if (static_cast<LONG>(cp437.size()) > w.text_limit && cp437.size() > w.text.size())
            return Invalid;
        return Acceptable;
    }

private:
    HWND handle_;
};

// Dialog units: a horizontal unit is a quarter of the dialog font's average
// character width, a vertical one an eighth of its height.
struct dialog_units {
    int char_width;
    int char_height;
    int x(LONG units) const { return static_cast<int>((units * char_width + 2) / 4); }
    int y(LONG units) const { return static_cast<int>((units * char_height + 4) / 8); }
};

// A rectangle of the template (origin lower left, y upward) in the
// dialog's pixels (origin upper left).
QRect child_rect(const dialog_units &units, LONG dialog_cy, const SWP &pos)
{
    int height = units.y(dialog_cy);
    int left = units.x(pos.x);
    int right = units.x(pos.x + pos.cx);
    int top = height - units.y(pos.y + pos.cy);
    int bottom = height - units.y(pos.y);
    return QRect(left, top, right - left, bottom - top);
}

Qt::WindowFlags frame_flags(ULONG frame_creation, bool owned)
{
    // No system menu, no minimise or maximise buttons: only what the frame
    // flags ask for (and ask_for_the_frame_flags tells an X window manager).
    // A task list entry needs a window of its own; a dialog with an owner
    // stays above it and out of the task list.
    Qt::WindowFlags flags = Qt::CustomizeWindowHint;
    flags |= (!owned && (frame_creation & FCF_TASKLIST)) ? Qt::Window : Qt::Dialog;
    if (frame_creation & FCF_TITLEBAR)
        flags |= Qt::WindowTitleHint;
    return flags;
}

// Qt hands an X window manager the Motif functions of a window but not its
// decorations, so the manager draws the buttons of a main window (menu,
// minimise, maximise) around a dialog that has none; minimising the disk
// prompt then hides both dialogs with no way back.  The hints are set here
// as the frame creation flags ask: a title bar and a border; moving, and
// closing, which the procedure gets as WM_CLOSE.  (Some window managers
// let no hint remove a button: openbox draws minimise and maximise for
// every window that can take the focus, so installer_dialog brings a
// minimised dialog back.)
// The calls are taken from the X library that Qt's own X platform has
// loaded; on another platform there is nothing to do.
void ask_for_the_frame_flags(QWidget *window, ULONG frame_creation)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (QGuiApplication::platformName() != QLatin1String("xcb") || x11 == nullptr || x11->connection() == nullptr)
        return;
    void *xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (xcb == nullptr)
        return;
    struct atom_cookie {
        unsigned int sequence;
    };
    struct atom_reply {
        std::uint8_t response_type, pad0;
        std::uint16_t sequence;
        std::uint32_t length, atom;
    };
    using intern_atom_fn = atom_cookie (*)(xcb_connection_t *, std::uint8_t, std::uint16_t, const char *);
    using intern_atom_reply_fn = atom_reply *(*)(xcb_connection_t *, atom_cookie, void **);
    using change_property_fn = atom_cookie (*)(xcb_connection_t *, std::uint8_t, std::uint32_t, std::uint32_t,
                                               std::uint32_t, std::uint8_t, std::uint32_t, const void *);
    using flush_fn = int (*)(xcb_connection_t *);
    auto intern_atom = reinterpret_cast<intern_atom_fn>(dlsym(xcb, "xcb_intern_atom"));
    auto intern_atom_reply = reinterpret_cast<intern_atom_reply_fn>(dlsym(xcb, "xcb_intern_atom_reply"));
    auto change_property = reinterpret_cast<change_property_fn>(dlsym(xcb, "xcb_change_property"));
    auto flush = reinterpret_cast<flush_fn>(dlsym(xcb, "xcb_flush"));
    if (!intern_atom || !intern_atom_reply || !change_property || !flush)
        return;
    xcb_connection_t *connection = x11->connection();
    static const char name[] = "_MOTIF_WM_HINTS";
    atom_reply *reply = intern_atom_reply(connection, intern_atom(connection, 0, sizeof name - 1, name), nullptr);
    if (reply == nullptr)
        return;
    std::uint32_t motif_hints = reply->atom;
    std::free(reply);

    constexpr std::uint32_t HINTS_FUNCTIONS = 1, HINTS_DECORATIONS = 2;
    constexpr std::uint32_t FUNC_MOVE = 4, FUNC_CLOSE = 32;
    constexpr std::uint32_t DECOR_BORDER = 2, DECOR_TITLE = 8;
    std::uint32_t hints[5] = {HINTS_FUNCTIONS | HINTS_DECORATIONS, FUNC_MOVE | FUNC_CLOSE,
                              DECOR_BORDER | ((frame_creation & FCF_TITLEBAR) ? DECOR_TITLE : 0), 0, 0};
    constexpr std::uint8_t PROP_MODE_REPLACE = 0;
    auto window_id = static_cast<std::uint32_t>(window->winId());
    change_property(connection, PROP_MODE_REPLACE, window_id, motif_hints, motif_hints, 32, 5, hints);
    flush(connection);
}

// The roles that Qt's own interfaces do not give: the static texts (see
// static_accessible), and an alert for a dialog over another one and for
// every message box.
QAccessibleInterface *accessible_for(const QString &, QObject *object)
{
    if (auto *label = dynamic_cast<static_text *>(object))
        return new static_accessible(label);
    if (auto *box = qobject_cast<QMessageBox *>(object))
        return new QAccessibleWidget(box, QAccessible::AlertMessage);
    auto *dialog = dynamic_cast<installer_dialog *>(object);
    if (dialog != nullptr && dialog->parentWidget() != nullptr)
        return new QAccessibleWidget(dialog, QAccessible::AlertMessage);
    return nullptr;
}

QString without_mnemonic(const std::string &cp437)
{
    QString text = display(cp437);
    text.remove(QLatin1Char('~'));
    return text;
}

// Names the controls for assistive technology: a label becomes the buddy
// of the control it names, a status line a status region described by its
// group box's title.
void name_the_controls(const std::vector<window_entry> &children, const std::map<HWND, QWidget *> &widgets)
{
    control_names names = window_control_names(children);
    for (const auto &[control, namer] : names.namer) {
        std::string text = window_copy(namer).text;
        auto *named = widgets.at(control);
        if (names.labels.count(namer)) {
            named->setAccessibleName(without_mnemonic(text));
            static_cast<static_text *>(widgets.at(namer))->setBuddy(named);
        } else {
            static_cast<static_text *>(named)->make_status_of(without_mnemonic(text));
        }
    }
}

QSize desktop_size()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().size() : QSize(1024, 768);
}

class qt_face : public window_face {
public:
    qt_face()
    {
        target_ = new call_target(&calls_);
        call_target *target = target_;
        calls_ = new window_call_queue([target] { QCoreApplication::postEvent(target, new QEvent(CALLS_WAITING)); },
                                       [this] { show_held_texts(); });
        filter_ = new one_press_per_key;
        qApp->installEventFilter(filter_);
        QAccessible::installFactory(accessible_for);
    }

    void on_face_thread(const std::function<void()> &fn) override { calls_->run(fn); }
    void post_on_face_thread(std::function<void()> fn) override { calls_->post(std::move(fn)); }

    void built(HWND handle) override
    {
        window_entry dialog = window_copy(handle);
        auto owner = widgets_.find(dialog.owner);
        QWidget *owner_widget = owner != widgets_.end() ? owner->second : nullptr;
        auto *widget = new installer_dialog(owner_widget, frame_flags(dialog.frame_flags, owner_widget != nullptr), handle);
        widgets_[handle] = widget;
        widget->setWindowTitle(display(dialog.text));
        ask_for_the_frame_flags(widget, dialog.frame_flags);

        QFontMetrics metrics(widget->font());
        dialog_units units{metrics.averageCharWidth(), metrics.height()};
        widget->setFixedSize(units.x(dialog.pos.cx), units.y(dialog.pos.cy));
        std::vector<window_entry> children = window_children(handle);
        for (const window_entry &w : children)
            widgets_[w.handle] = make_control(widget, w, units, dialog.pos.cy);
        name_the_controls(children, widgets_);
    }

    void run_modal(HWND handle) override { static_cast<QDialog *>(widgets_.at(handle))->exec(); }

    void destroyed(HWND handle) override
    {
        for (const window_entry &w : window_children(handle))
            widgets_.erase(w.handle);
        auto it = widgets_.find(handle);
        if (it != widgets_.end()) {
            delete it->second;
            widgets_.erase(it);
        }
    }

    // A text posted by another thread waits for the end of its batch: the
    // record has taken every text in its turn, and the window shows the
    // newest, so that a screen reader speaks one change a batch rather
    // than texts that stood too briefly for anyone to read.
    void text_changed(HWND hwnd) override
    {
        if (calls_->in_posted_call()) {
            if (std::find(held_texts_.begin(), held_texts_.end(), hwnd) == held_texts_.end())
                held_texts_.push_back(hwnd);
            return;
        }
        show_text_of(hwnd);
    }

    void show_held_texts()
    {
        std::vector<HWND> held;
        held.swap(held_texts_);
        for (HWND hwnd : held)
            show_text_of(hwnd);
    }

    void show_text_of(HWND hwnd)
    {
        QWidget *widget = widget_of(hwnd);
        if (widget == nullptr)
            return;
        window_entry w = window_copy(hwnd);
        showing_ = true;
        if (w.is_dialog()) {
            widget->setWindowTitle(display(w.text));
        } else {
            switch (w.cls) {
            case window_class::button:
                static_cast<QPushButton *>(widget)->setText(with_mnemonic(w.text));
                break;
            case window_class::static_text:
                if (auto *group = qobject_cast<QGroupBox *>(widget))
                    group->setTitle(with_mnemonic(w.text));
                else
                    static_cast<static_text *>(widget)->show_text(display(w.text));
                break;
            case window_class::entryfield:
                static_cast<QLineEdit *>(widget)->setText(display(w.text));
                break;
            case window_class::combobox:
                static_cast<QComboBox *>(widget)->setCurrentIndex(w.selected);
                break;
            case window_class::progress_bar:
                show_bar(static_cast<QProgressBar *>(widget), w);
                break;
            case window_class::frame:
                break;
            }
        }
        showing_ = false;
    }

    void enabled_changed(HWND hwnd, bool) override
    {
        QWidget *widget = widget_of(hwnd);
        if (widget == nullptr)
            return;
        bool enable = window_copy(hwnd).enabled;
        // The control that loses its use loses the focus to its dialog, not
        // to the next control: Cancel must not take the Enter meant for OK.
        if (!enable && widget->hasFocus() && !widget->isWindow())
            widget->window()->setFocus(Qt::OtherFocusReason);
        widget->setEnabled(enable);
    }

    void items_changed(HWND hwnd) override
    {
        auto *list = qobject_cast<QComboBox *>(widget_of(hwnd));
        if (list == nullptr)
            return;
        window_entry w = window_copy(hwnd);
        showing_ = true;
        list->clear();
        for (const std::string &item : w.items)
            list->addItem(display(item));
        list->setCurrentIndex(w.selected);
        showing_ = false;
    }

    void value_changed(HWND hwnd) override
    {
        if (auto *bar = qobject_cast<QProgressBar *>(widget_of(hwnd)))
            show_bar(bar, window_copy(hwnd));
    }

    void dismissed(HWND hwnd) override
    {
        if (auto *dialog = qobject_cast<QDialog *>(widget_of(hwnd)))
            dialog->done(static_cast<int>(window_copy(hwnd).result));
    }

    void moved(HWND hwnd, ULONG flags) override
    {
        QWidget *widget = widget_of(hwnd);
        if (widget == nullptr)
            return;
        window_entry w = window_copy(hwnd);
        if (flags & SWP_SIZE) {
            if (w.is_dialog())
                widget->setFixedSize(w.pos.cx, w.pos.cy);
            else
                widget->resize(w.pos.cx, w.pos.cy);
        }
        if (flags & SWP_MOVE) {
            // Positions count from the lower left corner of the parent.
            QRect r = w.is_dialog() ? static_cast<installer_dialog *>(widget)->frame() : widget->geometry();
            int parent_height = w.is_dialog() ? desktop_size().height() : widget->parentWidget()->height();
            QRect asked(w.pos.x, parent_height - w.pos.y - r.height(), r.width(), r.height());
            widget->move(asked.topLeft());
            if (w.is_dialog() && !widget->isVisible())
                static_cast<installer_dialog *>(widget)->place_when_shown(asked);
        }
    }

    ULONG message_box(HWND owner, const std::string &text, const std::string &caption, ULONG, ULONG style) override
    {
        bool cancel = (style & MB_OKCANCEL) != 0;
        QMessageBox box(QMessageBox::NoIcon, display(caption), display(text),
                        cancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, widget_of(owner));
        box.setTextFormat(Qt::PlainText);
        // Escape and the window manager's close are Cancel where there is one.
        if (cancel)
            box.setEscapeButton(QMessageBox::Cancel);
        return box.exec() == QMessageBox::Ok ? MBID_OK : MBID_CANCEL;
    }

    bool choose_file(HWND owner, const std::string &title, std::string *path) override
    {
        // Qt's own dialog, the same on every desktop (and one a test can
        // drive).  A folder is chosen by its volume file, which stands for it.
        QFileDialog dialog(widget_of(owner), display(title));
        dialog.setObjectName(QStringLiteral("disk_file_dialog"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilters({QStringLiteral("Floppy images and volume files (*.img *.ima *.vfd *.arc *.IMG *.IMA *.VFD *.ARC)"),
                               QStringLiteral("All files (*)")});
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return false;
        *path = dialog.selectedFiles().first().toStdString();
        return true;
    }

    SWP desktop() override
    {
        SWP swp{};
        QSize size = desktop_size();
        swp.cx = size.width();
        swp.cy = size.height();
        return swp;
    }

    bool shown_position(HWND hwnd, SWP *swp) override
    {
        QWidget *widget = widget_of(hwnd);
        if (widget == nullptr)
            return false;
        // Positions count from the lower left corner of the parent.
        bool is_dialog = widget->isWindow();
        QRect r = is_dialog ? static_cast<installer_dialog *>(widget)->frame() : widget->geometry();
        int parent_height = is_dialog ? desktop_size().height() : widget->parentWidget()->height();
        swp->x = r.x();
        swp->y = parent_height - (r.y() + r.height());
        swp->cx = r.width();
        swp->cy = r.height();
        return true;
    }

    void press_ok_soon(HWND dialog) override
    {
        if (QWidget *widget = widget_of(dialog))
            QTimer::singleShot(0, widget, [dialog] { window_press(dialog, DID_OK); });
    }

    void report(const std::string &problem) override { error_output(("INSTALL: " + problem + "\n").c_str()); }

private:
    QWidget *widget_of(HWND hwnd)
    {
        auto it = widgets_.find(hwnd);
        return it != widgets_.end() ? it->second : nullptr;
    }

    QWidget *make_control(QDialog *dialog, const window_entry &w, const dialog_units &units, LONG dialog_cy)
    {
        QRect rect = child_rect(units, dialog_cy, w.pos);
        QWidget *widget = nullptr;
        HWND handle = w.handle;
        switch (w.cls) {
        case window_class::button: {
            auto *button = new QPushButton(with_mnemonic(w.text), dialog);
            // A button with the focus takes Enter; elsewhere Enter presses
            // the BS_DEFAULT one.
            button->setAutoDefault(true);
            button->setDefault((w.style & BS_DEFAULT) != 0);
            HWND dialog_handle = w.dialog;
            ULONG id = w.id;
            QObject::connect(button, &QPushButton::clicked, dialog, [dialog_handle, id] {
                window_call_proc(dialog_handle, WM_COMMAND, MPFROMSHORT(static_cast<USHORT>(id)),
                                 MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
            });
            widget = button;
            break;
        }
        case window_class::static_text:
            if (w.is_group_box()) {
                widget = new QGroupBox(with_mnemonic(w.text), dialog);
            } else {
                auto *label = new static_text(dialog);
                label->show_text(display(w.text));
                Qt::Alignment horizontal = (w.style & DT_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft;
                Qt::Alignment vertical = (w.style & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
                label->setAlignment(horizontal | vertical);
                widget = label;
            }
            break;
        case window_class::combobox: {
            auto *list = new QComboBox(dialog);
            // The rectangle includes the list that drops down; the selection
            // field is at its top.
            rect.setHeight(std::min(rect.height(), list->sizeHint().height()));
            QObject::connect(list, &QComboBox::currentIndexChanged, list, [this, handle](int index) {
                if (!showing_)
                    window_select(handle, index);
            });
            widget = list;
            break;
        }
        case window_class::entryfield: {
            auto *entry = new QLineEdit(dialog);
            entry->setValidator(new entry_validator(entry, handle));
            entry->setText(display(w.text));
            QObject::connect(entry, &QLineEdit::textChanged, entry, [this, handle](const QString &text) {
                if (!showing_)
                    window_type(handle, host_text(text));
            });
            if (w.style & ES_MARGIN) {
                // The margin is drawn around the rectangle, not inside it.  It
                // grows mostly downward: the selection field of a drop-down
                // list often stands just above an entry field.
                int grow = std::max(0, entry->sizeHint().height() - rect.height());
                int side = units.x(2);
                rect.adjust(-side, -grow / 4, side, grow - grow / 4);
            }
            widget = entry;
            break;
        }
        case window_class::progress_bar: {
            auto *bar = new QProgressBar(dialog);
            // Read out by screen readers as a progress bar named by its
            // text ("Disk 2 of 5, about 2 minutes left").
            bar->setAccessibleName(QStringLiteral("Installation progress"));
            bar->setTextVisible(true);
            bar->setAlignment(Qt::AlignCenter);
            show_bar(bar, w);
            widget = bar;
            break;
        }
        case window_class::frame:
            widget = new QWidget(dialog);
            break;
        }
        widget->setGeometry(rect);
        if (!(w.style & WS_VISIBLE))
            widget->hide();
        return widget;
    }

    static void show_bar(QProgressBar *bar, const window_entry &w)
    {
        // A range of 0 to 0 is Qt's bar of activity without a share.
        if (w.value == PB_ACTIVITY) {
            bar->setRange(0, 0);
        } else {
            bar->setRange(0, 100);
            bar->setValue(static_cast<int>(w.value));
        }
        QString text = display(w.text);
        bar->setFormat(text.isEmpty() ? QStringLiteral("%p%") : text.replace(QLatin1Char('%'), QStringLiteral("%%")) +
                                                                     (w.value == PB_ACTIVITY ? QString() : QStringLiteral(" \u2013 %p%")));
        bar->setAccessibleDescription(bar->text());
        bar->setVisible((w.style & WS_VISIBLE) != 0);
    }

    window_call_queue *calls_ = nullptr;
    std::vector<HWND> held_texts_;  // posted texts not yet shown, first changed first
    call_target *target_ = nullptr;
    one_press_per_key *filter_ = nullptr;
    std::map<HWND, QWidget *> widgets_;
    bool showing_ = false;  // the program is changing a widget: its signals are not the person's
};

qt_face *face = nullptr;

}  // namespace

void use_qt_windows(int *argc, char **argv, const window_presets &presets)
{
    // Nothing here is ever freed: the worker may still wait on the call
    // queue while the process ends.
    if (!QApplication::instance())
        new QApplication(*argc, argv);
    if (!face)
        face = new qt_face;
    use_window_face(face, presets);
}
