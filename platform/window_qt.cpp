// Real windows over Qt 6 Widgets.  Each dialog is a QDialog built from its
// template; every widget lives on the GUI thread, and so does every dialog
// procedure.
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/window_backends.h"
#include "platform/window_calls.h"
#include "platform/window_driver.h"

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
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr LONG DEFAULT_TEXT_LIMIT = 32;  // an entry field's limit until EM_SETTEXTLIMIT
constexpr USHORT CMDSRC_PUSHBUTTON = 1;
constexpr ULONG STATIC_KIND_MASK = 0x7f;
constexpr ULONG MBID_OK = 1;
constexpr USHORT ESCAPE_CHARACTER = 27;
constexpr QEvent::Type CALLS_WAITING = QEvent::User;

struct qt_window {
    HWND handle = NULLHANDLE;
    HWND dialog = NULLHANDLE;  // itself for a dialog
    ULONG id = 0;
    window_class cls = window_class::frame;
    QWidget *widget = nullptr;
    std::string text;  // code page 437, as last set (the entry field and list hold their own)
    LONG text_limit = DEFAULT_TEXT_LIMIT;
    int shown_length = 0;  // of the entry field's text before the change being validated

    // Dialogs.
    PFNWP proc = nullptr;
    std::vector<HWND> children;
    bool dismissed = false;
    ULONG result = DID_CANCEL;
    bool main = false;  // owned by the desktop: the presets apply
};

// Receives the wake-ups of the call queue.  It never looks into the event,
// which another thread made: the queue's mutex orders what the calls hand
// over, and Qt's own locking is invisible to the thread sanitizer.
class call_target : public QObject {
protected:
    void customEvent(QEvent *) override;
};

struct qt_state {
    window_call_queue *calls = nullptr;
    call_target *target = nullptr;
    window_presets presets;
    std::map<HWND, std::unique_ptr<qt_window>> windows;
    HWND next_handle = 0x100;
};

qt_state *state = nullptr;

void call_target::customEvent(QEvent *) { state->calls->drain(); }

qt_window *find(HWND hwnd)
{
    auto it = state->windows.find(hwnd);
    return it == state->windows.end() ? nullptr : it->second.get();
}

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

MRESULT call_proc(HWND dialog_handle, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    qt_window *dialog = find(dialog_handle);
    if (!dialog || !dialog->proc)
        return MRFROMLONG(0);
    return dialog->proc(dialog_handle, msg, mp1, mp2);
}

void press(HWND dialog_handle, ULONG id)
{
    qt_window *dialog = find(dialog_handle);
    if (!dialog)
        return;
    for (HWND child : dialog->children) {
        qt_window *w = find(child);
        if (w->cls == window_class::button && w->id == id && w->widget->isEnabled()) {
            static_cast<QPushButton *>(w->widget)->click();
            return;
        }
    }
}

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
        call_proc(handle_, WM_CLOSE, nullptr, nullptr);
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
        call_proc(handle_, WM_CHAR, MPFROM2SHORT(flags, 1), MPFROM2SHORT(character, virtual_key));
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
        qt_window *w = find(handle_);
        LONG limit = w ? w->text_limit : DEFAULT_TEXT_LIMIT;
        int before = w ? w->shown_length : 0;
        if (static_cast<LONG>(cp437.size()) > limit && input.size() > before)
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
    int x(int units) const { return (units * char_width + 2) / 4; }
    int y(int units) const { return (units * char_height + 4) / 8; }
};

// A rectangle of the template (origin lower left, y upward) in the
// dialog's pixels (origin upper left).
QRect child_rect(const dialog_units &units, SHORT dialog_cy, const dialog_item &item)
{
    int height = units.y(dialog_cy);
    int left = units.x(item.x);
    int right = units.x(item.x + item.cx);
    int top = height - units.y(item.y + item.cy);
    int bottom = height - units.y(item.y);
    return QRect(left, top, right - left, bottom - top);
}

QWidget *make_control(QDialog *dialog, const dialog_item &item, HWND handle, HWND dialog_handle, const dialog_units &units,
                      SHORT dialog_cy)
{
    QRect rect = child_rect(units, dialog_cy, item);
    std::string text = item.text ? item.text : "";
    QWidget *widget = nullptr;
    switch (item.cls) {
    case window_class::button: {
        auto *button = new QPushButton(with_mnemonic(text), dialog);
        // Enter presses the BS_DEFAULT button wherever the focus is.
        button->setAutoDefault(false);
        button->setDefault((item.style & BS_DEFAULT) != 0);
        ULONG id = item.id;
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog_handle, id] {
            call_proc(dialog_handle, WM_COMMAND, MPFROMSHORT(static_cast<USHORT>(id)), MPFROM2SHORT(CMDSRC_PUSHBUTTON, FALSE));
        });
        widget = button;
        break;
    }
    case window_class::static_text:
        if ((item.style & STATIC_KIND_MASK) == SS_GROUPBOX) {
            widget = new QGroupBox(with_mnemonic(text), dialog);
        } else {
            auto *label = new QLabel(dialog);
            label->setTextFormat(Qt::PlainText);
            label->setText(display(text));
            Qt::Alignment horizontal = (item.style & DT_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft;
            Qt::Alignment vertical = (item.style & DT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop;
            label->setAlignment(horizontal | vertical);
            widget = label;
        }
        break;
    case window_class::combobox: {
        auto *list = new QComboBox(dialog);
        // The rectangle includes the list that drops down; the selection
        // field is at its top.
        rect.setHeight(std::min(rect.height(), list->sizeHint().height()));
        widget = list;
        break;
    }
    case window_class::entryfield: {
        auto *entry = new QLineEdit(dialog);
        entry->setValidator(new entry_validator(entry, handle));
        // The line edit validates a change after making it: the length
        // before it is kept here.
        QObject::connect(entry, &QLineEdit::textChanged, entry, [handle](const QString &text) {
            if (qt_window *w = find(handle))
                w->shown_length = static_cast<int>(text.size());
        });
        entry->setText(display(text));
        if (item.style & ES_MARGIN) {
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
    if (!(item.style & WS_VISIBLE))
        widget->hide();
    return widget;
}

Qt::WindowFlags frame_flags(const dialog_template &tmpl, bool owned)
{
    // No system menu, no minimise or maximise buttons: only what the frame
    // flags ask for.  A task list entry needs a window of its own; a dialog
    // with an owner stays above it and out of the task list.
    Qt::WindowFlags flags = Qt::CustomizeWindowHint;
    flags |= (!owned && (tmpl.frame_flags & FCF_TASKLIST)) ? Qt::Window : Qt::Dialog;
    if (tmpl.frame_flags & FCF_TITLEBAR)
        flags |= Qt::WindowTitleHint;
    return flags;
}

void apply_presets(qt_window &dialog)
{
    const window_presets &presets = state->presets;
    for (HWND child : dialog.children) {
        qt_window &w = *find(child);
        if (w.cls == window_class::combobox && !presets.drive.empty()) {
            auto *list = static_cast<QComboBox *>(w.widget);
            int index = list->findText(QString::fromStdString(presets.drive), Qt::MatchFixedString);
            if (index >= 0)
                list->setCurrentIndex(index);
            else
                error_output(("INSTALL: " + presets.drive + " is not in the drive list\n").c_str());
        }
        if (w.cls == window_class::entryfield && presets.path_given) {
            QString path = QString::fromStdString(presets.path);
            std::string cp437;
            if (utf8_to_cp437(presets.path, &cp437))
                static_cast<QLineEdit *>(w.widget)->setText(path.left(static_cast<int>(w.text_limit)));
            else
                error_output("INSTALL: the path can hold only characters of code page 437\n");
        }
    }
}

void destroy(qt_window &dialog)
{
    std::vector<HWND> handles = dialog.children;
    handles.push_back(dialog.handle);
    QWidget *widget = dialog.widget;
    for (HWND h : handles)
        state->windows.erase(h);
    delete widget;
}

ULONG run_dialog(HWND owner, PFNWP proc, const dialog_template &tmpl, void *create_param)
{
    qt_window *owner_window = find(owner);
    QWidget *owner_widget = owner_window ? owner_window->widget : nullptr;

    auto record = std::make_unique<qt_window>();
    qt_window &dialog = *record;
    dialog.handle = state->next_handle++;
    dialog.dialog = dialog.handle;
    dialog.proc = proc;
    dialog.main = owner_window == nullptr;
    dialog.text = tmpl.title ? tmpl.title : "";
    auto *widget = new installer_dialog(owner_widget, frame_flags(tmpl, owner_widget != nullptr), dialog.handle);
    dialog.widget = widget;
    widget->setWindowTitle(display(dialog.text));
    state->windows[dialog.handle] = std::move(record);

    QFontMetrics metrics(widget->font());
    dialog_units units{metrics.averageCharWidth(), metrics.height()};
    widget->setFixedSize(units.x(tmpl.cx), units.y(tmpl.cy));
    for (std::size_t i = 0; i < tmpl.item_count; i++) {
        const dialog_item &item = tmpl.items[i];
        auto w = std::make_unique<qt_window>();
        w->handle = state->next_handle++;
        w->dialog = dialog.handle;
        w->id = item.id;
        w->cls = item.cls;
        w->text = item.text ? item.text : "";
        w->widget = make_control(widget, item, w->handle, dialog.handle, units, tmpl.cy);
        dialog.children.push_back(w->handle);
        state->windows[w->handle] = std::move(w);
    }

    HWND handle = dialog.handle;
    call_proc(handle, WM_INITDLG, nullptr, create_param);
    if (dialog.main)
        apply_presets(dialog);
    if (!dialog.dismissed) {
        if (dialog.main && state->presets.yes)
            QTimer::singleShot(0, widget, [handle] { press(handle, DID_OK); });
        widget->exec();
    }
    ULONG result = dialog.result;
    destroy(dialog);
    return result;
}

// The driver.  Every entry runs on the GUI thread.

HAB qt_initialize(ULONG) { return 1; }
HMQ qt_create_msg_queue(HAB, LONG) { return 1; }

ULONG qt_dlg_box(HWND parent, HWND owner, PFNWP proc, const dialog_template *tmpl, void *create_param)
{
    (void)parent;
    return state->calls->run([&] { return run_dialog(owner, proc, *tmpl, create_param); });
}

BOOL qt_dismiss_dlg(HWND hwnd, ULONG result)
{
    return state->calls->run([&]() -> BOOL {
        qt_window *w = find(hwnd);
        if (!w || w->handle != w->dialog)
            return FALSE;
        w->dismissed = true;
        w->result = result;
        static_cast<QDialog *>(w->widget)->done(static_cast<int>(result));
        return TRUE;
    });
}

HWND qt_window_from_id(HWND parent, ULONG id)
{
    return state->calls->run([&]() -> HWND {
        qt_window *dialog = find(parent);
        if (!dialog)
            return NULLHANDLE;
        for (HWND child : dialog->children) {
            if (find(child)->id == id)
                return child;
        }
        return NULLHANDLE;
    });
}

std::string current_text(const qt_window &w)
{
    switch (w.cls) {
    case window_class::entryfield:
        return host_text(static_cast<QLineEdit *>(w.widget)->text());
    case window_class::combobox:
        return host_text(static_cast<QComboBox *>(w.widget)->currentText());
    default:
        return w.text;
    }
}

LONG qt_query_window_text(HWND hwnd, LONG buffer_size, char *buffer)
{
    return state->calls->run([&]() -> LONG {
        if (buffer_size <= 0)
            return 0;
        qt_window *w = find(hwnd);
        std::string text = w ? current_text(*w) : std::string();
        std::size_t n = std::min(text.size(), static_cast<std::size_t>(buffer_size - 1));
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
        return static_cast<LONG>(n);
    });
}

BOOL qt_set_window_text(HWND hwnd, const char *text)
{
    return state->calls->run([&]() -> BOOL {
        qt_window *w = find(hwnd);
        if (!w)
            return FALSE;
        w->text = text ? text : "";
        if (w->handle == w->dialog) {
            w->widget->setWindowTitle(display(w->text));
            return TRUE;
        }
        switch (w->cls) {
        case window_class::button:
            static_cast<QPushButton *>(w->widget)->setText(with_mnemonic(w->text));
            break;
        case window_class::static_text:
            if (auto *group = qobject_cast<QGroupBox *>(w->widget))
                group->setTitle(with_mnemonic(w->text));
            else
                static_cast<QLabel *>(w->widget)->setText(display(w->text));
            break;
        case window_class::entryfield:
            static_cast<QLineEdit *>(w->widget)->setText(display(w->text));
            break;
        case window_class::combobox:
        case window_class::frame:
            break;
        }
        return TRUE;
    });
}

BOOL qt_enable_window(HWND hwnd, BOOL enable)
{
    return state->calls->run([&]() -> BOOL {
        qt_window *w = find(hwnd);
        if (!w)
            return FALSE;
        bool was_enabled = w->widget->isEnabled();
        w->widget->setEnabled(enable != FALSE);
        qt_window *dialog = find(w->dialog);
        if (dialog && dialog->main && state->presets.yes && w->cls == window_class::button && w->id == DID_OK &&
            !was_enabled && enable) {
            HWND dialog_handle = dialog->handle;
            QTimer::singleShot(0, dialog->widget, [dialog_handle] { press(dialog_handle, DID_OK); });
        }
        return TRUE;
    });
}

BOOL qt_is_window_enabled(HWND hwnd)
{
    return state->calls->run([&]() -> BOOL {
        qt_window *w = find(hwnd);
        return w && w->widget->isEnabled() ? TRUE : FALSE;
    });
}

MRESULT qt_send_msg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    return state->calls->run([&]() -> MRESULT {
        qt_window *w = find(hwnd);
        if (!w)
            return MRFROMLONG(0);
        if (w->handle == w->dialog)
            return call_proc(hwnd, msg, mp1, mp2);
        if (w->cls == window_class::entryfield && msg == EM_SETTEXTLIMIT) {
            w->text_limit = SHORT1FROMMP(mp1);
            return MRFROMLONG(TRUE);
        }
        if (w->cls != window_class::combobox)
            return MRFROMLONG(0);
        auto *list = static_cast<QComboBox *>(w->widget);
        switch (msg) {
        case LM_INSERTITEM: {
            auto index = static_cast<SHORT>(SHORT1FROMMP(mp1));
            int at = index < 0 || index > list->count() ? list->count() : index;
            list->insertItem(at, display(mp2 ? static_cast<const char *>(mp2) : ""));
            // A new item does not select itself, as it would in Qt's list.
            if (list->count() == 1)
                list->setCurrentIndex(-1);
            return MRFROMLONG(static_cast<ULONG>(at));
        }
        case LM_SELECTITEM: {
            auto index = static_cast<SHORT>(SHORT1FROMMP(mp1));
            if (index < 0 || index >= list->count())
                return MRFROMLONG(FALSE);
            if (SHORT1FROMMP(mp2))
                list->setCurrentIndex(index);
            else if (list->currentIndex() == index)
                list->setCurrentIndex(-1);
            return MRFROMLONG(TRUE);
        }
        case LM_QUERYITEMCOUNT:
            return MRFROMLONG(static_cast<ULONG>(list->count()));
        }
        return MRFROMLONG(0);
    });
}

ULONG qt_message_box(HWND parent, HWND owner, const char *text, const char *caption, ULONG id, ULONG style)
{
    (void)parent;
    (void)id;
    (void)style;
    return state->calls->run([&]() -> ULONG {
        qt_window *owner_window = find(owner);
        QMessageBox box(QMessageBox::NoIcon, display(caption ? caption : ""), display(text ? text : ""), QMessageBox::Ok,
                        owner_window ? owner_window->widget : nullptr);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return MBID_OK;
    });
}

QSize desktop_size()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().size() : QSize(1024, 768);
}

BOOL qt_query_window_pos(HWND hwnd, SWP *swp)
{
    return state->calls->run([&]() -> BOOL {
        *swp = SWP{};
        swp->hwnd = hwnd;
        if (hwnd == HWND_DESKTOP) {
            QSize size = desktop_size();
            swp->cx = size.width();
            swp->cy = size.height();
            return TRUE;
        }
        qt_window *w = find(hwnd);
        if (!w)
            return FALSE;
        // Positions count from the lower left corner of the parent.
        QRect r = w->handle == w->dialog ? w->widget->frameGeometry() : w->widget->geometry();
        int parent_height = w->handle == w->dialog ? desktop_size().height() : w->widget->parentWidget()->height();
        swp->x = r.x();
        swp->y = parent_height - (r.y() + r.height());
        swp->cx = r.width();
        swp->cy = r.height();
        return TRUE;
    });
}

BOOL qt_set_window_pos(HWND hwnd, HWND behind, LONG x, LONG y, LONG cx, LONG cy, ULONG flags)
{
    (void)behind;
    return state->calls->run([&]() -> BOOL {
        qt_window *w = find(hwnd);
        if (!w)
            return FALSE;
        bool is_dialog = w->handle == w->dialog;
        if (flags & SWP_SIZE) {
            if (is_dialog)
                w->widget->setFixedSize(cx, cy);
            else
                w->widget->resize(cx, cy);
        }
        if (flags & SWP_MOVE) {
            QRect r = is_dialog ? w->widget->frameGeometry() : w->widget->geometry();
            int parent_height = is_dialog ? desktop_size().height() : w->widget->parentWidget()->height();
            w->widget->move(x, parent_height - y - r.height());
        }
        return TRUE;
    });
}

const window_driver qt_driver = {
    "qt",
    qt_initialize,
    qt_create_msg_queue,
    qt_dlg_box,
    qt_dismiss_dlg,
    qt_window_from_id,
    qt_query_window_text,
    qt_set_window_text,
    qt_enable_window,
    qt_is_window_enabled,
    qt_send_msg,
    qt_message_box,
    qt_query_window_pos,
    qt_set_window_pos,
};

}  // namespace

void use_qt_windows(int *argc, char **argv, const window_presets &presets)
{
    // Nothing here is ever freed: the worker may still wait on the call
    // queue while the process ends.
    if (!QApplication::instance())
        new QApplication(*argc, argv);
    if (!state) {
        state = new qt_state;
        state->target = new call_target;
        call_target *target = state->target;
        state->calls = new window_call_queue([target] { QCoreApplication::postEvent(target, new QEvent(CALLS_WAITING)); });
    }
    state->presets = presets;
    set_window_driver(&qt_driver);
}
