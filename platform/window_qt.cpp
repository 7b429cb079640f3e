// The face of the window manager in real windows, over Qt 6 Widgets.  Each
// dialog is a QDialog built from its records; every widget lives on the
// GUI thread, and so does every dialog procedure.
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/window_backends.h"
#include "platform/window_calls.h"
#include "platform/window_manager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QValidator>

#include <algorithm>
#include <map>
#include <string>

namespace {

constexpr USHORT CMDSRC_PUSHBUTTON = 1;
constexpr ULONG MBID_OK = 1;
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
class call_target : public QObject {
public:
    explicit call_target(window_call_queue **calls) : calls_(calls) {}

protected:
    void customEvent(QEvent *) override { (*calls_)->drain(); }

private:
    window_call_queue **calls_;
};

class installer_dialog : public QDialog {
public:
    installer_dialog(QWidget *owner, Qt::WindowFlags flags, HWND handle) : QDialog(owner, flags), handle_(handle) {}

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

private:
    void key(QKeyEvent *e, bool up)
    {
        // Enter presses the default push button, as the dialog manager does.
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
    // flags ask for.  A task list entry needs a window of its own; a dialog
    // with an owner stays above it and out of the task list.
    Qt::WindowFlags flags = Qt::CustomizeWindowHint;
    flags |= (!owned && (frame_creation & FCF_TASKLIST)) ? Qt::Window : Qt::Dialog;
    if (frame_creation & FCF_TITLEBAR)
        flags |= Qt::WindowTitleHint;
    return flags;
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
        calls_ = new window_call_queue([target] { QCoreApplication::postEvent(target, new QEvent(CALLS_WAITING)); });
    }

    void on_face_thread(const std::function<void()> &fn) override { calls_->run(fn); }

    void built(HWND handle) override
    {
        window_entry dialog = window_copy(handle);
        auto owner = widgets_.find(dialog.owner);
        QWidget *owner_widget = owner != widgets_.end() ? owner->second : nullptr;
        auto *widget = new installer_dialog(owner_widget, frame_flags(dialog.frame_flags, owner_widget != nullptr), handle);
        widgets_[handle] = widget;
        widget->setWindowTitle(display(dialog.text));

        QFontMetrics metrics(widget->font());
        dialog_units units{metrics.averageCharWidth(), metrics.height()};
        widget->setFixedSize(units.x(dialog.pos.cx), units.y(dialog.pos.cy));
        for (const window_entry &w : window_children(handle))
            widgets_[w.handle] = make_control(widget, w, units, dialog.pos.cy);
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

    void text_changed(HWND hwnd) override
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
                    static_cast<QLabel *>(widget)->setText(display(w.text));
                break;
            case window_class::entryfield:
                static_cast<QLineEdit *>(widget)->setText(display(w.text));
                break;
            case window_class::combobox:
                static_cast<QComboBox *>(widget)->setCurrentIndex(w.selected);
                break;
            case window_class::frame:
                break;
            }
        }
        showing_ = false;
    }

    void enabled_changed(HWND hwnd, bool) override
    {
        if (QWidget *widget = widget_of(hwnd))
            widget->setEnabled(window_copy(hwnd).enabled);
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
            QRect r = w.is_dialog() ? widget->frameGeometry() : widget->geometry();
            int parent_height = w.is_dialog() ? desktop_size().height() : widget->parentWidget()->height();
            widget->move(w.pos.x, parent_height - w.pos.y - r.height());
        }
    }

    ULONG message_box(HWND owner, const std::string &text, const std::string &caption, ULONG, ULONG) override
    {
        QMessageBox box(QMessageBox::NoIcon, display(caption), display(text), QMessageBox::Ok, widget_of(owner));
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return MBID_OK;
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
        QRect r = is_dialog ? widget->frameGeometry() : widget->geometry();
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
            // Enter presses the BS_DEFAULT button wherever the focus is.
            button->setAutoDefault(false);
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
                auto *label = new QLabel(dialog);
                label->setTextFormat(Qt::PlainText);
                label->setText(display(w.text));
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
        case window_class::frame:
            widget = new QWidget(dialog);
            break;
        }
        widget->setGeometry(rect);
        if (!(w.style & WS_VISIBLE))
            widget->hide();
        return widget;
    }

    window_call_queue *calls_ = nullptr;
    call_target *target_ = nullptr;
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
