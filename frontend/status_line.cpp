// The status line, the centring of dialogs, the disk prompt's procedure,
// and the running installation's record as the extraction's front end.
#include "frontend/status_line.h"

#include "frontend/install_context.h"
#include "frontend/progress_display.h"
#include "frontend/run_log.h"
#include "platform/codepage.h"
#include "platform/disk_changer.h"
#include "platform/process.h"

#include <cstdio>
#include <cstring>
#include <string>

bool fatal_messages_in_a_box = false;

void show_status(HWND status_line, const char *text)
{
    run_log("status", text);
    WinSetWindowText(status_line, text);
}

void show_message_box(HWND owner, const char *text, const char *caption, ULONG id)
{
    run_log("message box", (std::string(caption) + ": " + text).c_str());
    WinMessageBox(HWND_DESKTOP, owner, text, caption, id, MB_OK);
}

void centre_on_desktop(HWND dialog)
{
    SWP dialog_pos{};
    SWP desktop_pos{};
    WinQueryWindowPos(dialog, &dialog_pos);
    WinQueryWindowPos(HWND_DESKTOP, &desktop_pos);
    // Signed 32-bit differences, halved toward zero, then taken as 16-bit
    // coordinates as the old window system holds them.
    LONG x = (desktop_pos.cx - dialog_pos.cx) / 2;
    LONG y = (desktop_pos.cy - dialog_pos.cy) / 2;
    WinSetWindowPos(dialog, NULLHANDLE, static_cast<SHORT>(x), static_cast<SHORT>(y), 0, 0, SWP_MOVE);
}

namespace {

// The installation whose prompt is up: the prompt shows its status line's
// text.
const install_context *prompt_context = nullptr;

// The caller's text of the prompt that is up: Browse shows its reason
// under it.
char prompt_shown[256];

std::string show_prompt(HWND dialog, const char *second_line)
{
    char text[256 + 512];
    if (second_line[0] != '\0')
        std::snprintf(text, sizeof text, "%s\n%s", prompt_shown, second_line);
    else
        std::snprintf(text, sizeof text, "%s", prompt_shown);
    WinSetWindowText(WinWindowFromID(dialog, 101), text);
    return text;
}

}  // namespace

MRESULT disk_dlg_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_INITDLG: {
        centre_on_desktop(hwnd);
        // The prompt stands over the status line, which says why a disk is
        // asked for again ("Disk 1 was inserted instead of Disk 2", "Can't
        // open ..."): its text when the prompt opens is the prompt's second
        // line.
        char status[256] = "";
        if (prompt_context != nullptr)
            WinQueryWindowText(prompt_context->status_line, sizeof status, status);
        std::snprintf(prompt_shown, sizeof prompt_shown, "%s", static_cast<const char *>(mp2));
        run_log("prompt", show_prompt(hwnd, status).c_str());
        return MRFROMLONG(FALSE);
    }
    case WM_COMMAND:
        // Escape and closing the prompt arrive here as Cancel too.
        switch (SHORT1FROMMP(mp1)) {
        case 998:
            run_log("answer", "Help");
            show_message_box(hwnd,
                             "Insert the requested disk and press OK or press Cancel to abort install\n"
                             "Or press Browse... (in the terminal: disk PATH) to choose the folder or floppy image "
                             "that holds it.",
                             "Help", 0);
            return MRFROMLONG(0);
        case BROWSE_BUTTON_ID: {
            // The medium chosen goes into the changer and is looked at at
            // once, as OK does: the reader asks again, with the reason,
            // when it does not hold the disk.
            char path[4096];
            if (!WinFileDlg(hwnd, "Where is the disk?", path, sizeof path))
                return MRFROMLONG(0);
            run_log("answer", (std::string("Browse ") + path).c_str());
            std::string why;
            if (disk_changer_add(path, &why)) {
                WinDismissDlg(hwnd, DID_OK);
            } else {
                std::string shown;
                utf8_to_cp437(why, &shown);
                show_prompt(hwnd, shown.c_str());
            }
            return MRFROMLONG(0);
        }
        case DID_OK:
            run_log("answer", "OK");
            break;
        case DID_CANCEL:
            run_log("answer", "Cancel");
            break;
        }
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

void show_failure_box(HWND setup_dialog, const char *text)
{
    show_message_box(setup_dialog, text, "Installation failed", 0);
}

void install_context::show_status(const char *text) { ::show_status(status_line, text); }

void install_context::shown_status(char *text, int size) { WinQueryWindowText(status_line, size, text); }

int install_context::disk_prompt(const char *text)
{
    prompt_context = this;
    ULONG answer = WinDlgBox(HWND_DESKTOP, setup_dialog, disk_dlg_proc, NULLHANDLE, DISK_PROMPT_TEMPLATE,
                             const_cast<char *>(text));
    prompt_context = nullptr;
    return static_cast<int>(answer);
}

void install_context::progress(const progress_report &report) { show_progress(report); }

void install_context::fatal_end(const char *message, int code)
{
    // The status texts are posted to the front end; a call that waits for
    // it has every one of them shown before the process ends.
    char shown[256];
    WinQueryWindowText(status_line, sizeof shown, shown);
    error_output(message);
    if (fatal_messages_in_a_box) {
        // The box shows the line without the line feeds around it.
        char text[256];
        while (*message == '\n')
            message++;
        std::snprintf(text, sizeof text, "%s", message);
        std::size_t length = std::strlen(text);
        while (length > 0 && text[length - 1] == '\n')
            text[--length] = '\0';
        show_failure_box(setup_dialog, text);
    } else {
        std::string line = message;
        while (!line.empty() && line.front() == '\n')
            line.erase(0, 1);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        run_log("error", line.c_str());
    }
    run_log_end(code, exit_status_words(code & 0xff));
    process_exit(code);
}
