// The program's entry and the setup dialog.
#include "frontend/setup_dialog.h"

#include "archive/extract.h"
#include "archive/volume_check.h"
#include "frontend/dialog_templates.h"
#include "frontend/install_worker.h"
#include "frontend/run_log.h"
#include "frontend/set_trust.h"
#include "frontend/status_line.h"
#include "platform/codepage.h"
#include "platform/disk_changer.h"
#include "platform/files.h"
#include "platform/process.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

install_context *setup_context = nullptr;
HWND setup_drive_list = NULLHANDLE;
HWND setup_path_entry = NULLHANDLE;
std::int32_t worker_thread_id = 0;
bool space_check_enabled = true;

const char *const NO_TARGET_DRIVE_TEXT = "No target drive: there is no drive from C: up";
const char *const INCOMPLETE_HELP_FORMAT =
    "Installation is incomplete: %lld of the members were not installed, the first %s.  The rest is in place.  "
    "Run the installer in the terminal (INSTALL --text) to see every member in its status messages.  Press OK to "
    "exit install program";

// Short enough for the status line to show whole.
const char *const NO_SET_TEXT = "No installation set in drive A: (give --disk PATH)";

namespace {

constexpr ULONG HELP_COMMAND = 998;
constexpr ULONG DRIVE_LIST_ID = 102;
constexpr ULONG STATUS_LINE_ID = 104;
constexpr ULONG PATH_ENTRY_ID = 105;
constexpr ULONG HELP_BOX_ID = 100;
constexpr USHORT ESCAPE_CHARACTER = 27;
constexpr LONG PATH_TEXT_LIMIT = PATH_ENTRY_LIMIT;

// Why the table of contents beside the first volume is not used, shown
// once in the status line; empty when there is none or it is read.
char table_problem[256];

// The set's table of contents, beside the first volume (A:\INSTALL.TOC
// beside A:\INSTALL.ARC), is read before anything else of the set.
void load_table_of_contents()
{
    const char *base = std::strrchr(archive_path, '\\');
    base = base ? base + 1 : archive_path;
    char name[ARCHIVE_PATH_SIZE + 8];
    std::snprintf(name, sizeof name, "%s.TOC", base);
    char path[ARCHIVE_PATH_SIZE + 8];
    std::snprintf(path, sizeof path, "%s.TOC", archive_path);
    disk_changer_show_table_of_contents();
    std::string why;
    std::string bytes;
    int loaded = load_set_table(path, &why, &bytes);
    table_problem[0] = '\0';
    if (loaded < 0)
        std::snprintf(table_problem, sizeof table_problem,
                      "The table of contents %s cannot be read (%s): the set is installed without it", name,
                      why.c_str());
    // The changer picks a medium by the same test as the reader.
    disk_changer_set_volume_test(loaded > 0 ? volume_file_is_disk : nullptr);
    // The signature is judged on the very bytes the table was read from,
    // so that what was checked is what holds the volumes.
    judge_the_set(path, loaded != 0 ? &bytes : nullptr, loaded > 0);
}

unsigned long long in_blocks(unsigned long long bytes, unsigned long long block)
{
    return (bytes + block - 1) / block * block;
}


// Started from anywhere but its diskette (an installed copy, say), the
// program finds no volume file in drive A:; when no medium was given
// either, it says so at once, and OK makes no directory for nothing.
// Returns true, with the status line set, when that is so.
bool no_set_in_drive(HWND dialog)
{
    if (!disk_changer_uses_defaults())
        return false;
    char volume[ARCHIVE_PATH_SIZE + 8];
    std::snprintf(volume, sizeof volume, "%s.arc", archive_path);
    ULONG attributes = 0;
    if (DosQueryPathAttributes(volume, &attributes) == NO_ERROR && !(attributes & FILE_DIRECTORY))
        return false;
    WinSetWindowText(WinWindowFromID(dialog, STATUS_LINE_ID), NO_SET_TEXT);
    return true;
}

void initialise(HWND dialog)
{
    setup_drive_list = WinWindowFromID(dialog, DRIVE_LIST_ID);
    setup_path_entry = WinWindowFromID(dialog, PATH_ENTRY_ID);

    const char *base_name = std::strrchr(archive_path, '\\');
    base_name = base_name ? base_name + 1 : archive_path;
    char title[ARCHIVE_PATH_SIZE + 16];
    std::snprintf(title, sizeof title, "%s Install", base_name);
    WinSetWindowText(dialog, title);

    // The text goes in before the limit is raised, as the old program did.
    WinSetWindowText(setup_path_entry, base_name);
    WinSendMsg(setup_path_entry, EM_SETTEXTLIMIT, MPFROMSHORT(PATH_TEXT_LIMIT), nullptr);

    ULONG current = 0;
    ULONG drive_map = 0;
    DosQueryCurrentDisk(&current, &drive_map);
    // A: and B: are diskette drives, never a target.
    for (int bit = 0; drive_map != 0; bit++, drive_map >>= 1) {
        if ((drive_map & 1) && bit >= 2) {
            char item[3] = {static_cast<char>('A' + bit), ':', '\0'};
            WinSendMsg(setup_drive_list, LM_INSERTITEM, MPFROMSHORT(static_cast<USHORT>(LIT_END)), MPFROMP(item));
        }
    }
    WinSendMsg(setup_drive_list, LM_SELECTITEM, MPFROMSHORT(0), MPFROMSHORT(TRUE));
    bool no_set = no_set_in_drive(dialog);

    centre_on_desktop(dialog);
    // Whether, and by whom, the set is signed, and why its table is not
    // used: once each, before anything else.  The one that matters more
    // comes last, as the line shows it: a refusal, else the table's fault.
    HWND status_line = WinWindowFromID(dialog, STATUS_LINE_ID);
    bool trust_said = !no_set && set_trust_status[0] != '\0';
    if (trust_said && !set_refused)
        show_status(status_line, set_trust_status);
    if (table_problem[0] != '\0')
        show_status(status_line, table_problem);
    if (trust_said && set_refused)
        show_status(status_line, set_trust_status);
}

MRESULT ok_command(HWND dialog)
{
    if (worker_thread_id != 0) {
        // The worker disables OK only once it runs: a second press before
        // that (a double click, two answers typed ahead) would end the
        // program with the installation cut short.
        if (worker_thread_id > 0 && installation_outcome() == install_outcome::installing)
            return MRFROMLONG(0);
        WinDismissDlg(dialog, DID_OK);
        return MRFROMLONG(0);
    }

    // A set refused for its signature is not touched: nothing is made.
    if (set_refused) {
        show_status(WinWindowFromID(dialog, STATUS_LINE_ID), set_trust_status);
        record_outcome(install_outcome::failed);
        return MRFROMLONG(0);
    }

    char drive_text[3] = "";
    WinQueryWindowText(setup_drive_list, sizeof drive_text, drive_text);
    // Without a drive the target path would have none and the default
    // drive number would be invalid: nothing is started.
    if (drive_text[0] == '\0') {
        show_status(WinWindowFromID(dialog, STATUS_LINE_ID), NO_TARGET_DRIVE_TEXT);
        record_outcome(install_outcome::failed);
        return MRFROMLONG(0);
    }

    if (no_set_in_drive(dialog)) {
        record_outcome(install_outcome::failed);
        return MRFROMLONG(0);
    }

    delete setup_context;
    setup_context = new install_context{};
    std::memcpy(setup_context->drive_text, drive_text, sizeof drive_text);
    setup_context->ok_button = WinWindowFromID(dialog, DID_OK);
    setup_context->cancel_button = WinWindowFromID(dialog, DID_CANCEL);
    setup_context->status_line = WinWindowFromID(dialog, STATUS_LINE_ID);
    setup_context->drive_list = setup_drive_list;
    setup_context->setup_dialog = dialog;
    setup_context->path_entry = setup_path_entry;

    char directory[1 + PATH_TEXT_LIMIT] = "\\";
    WinQueryWindowText(setup_path_entry, PATH_TEXT_LIMIT, directory + 1);
    char target[sizeof drive_text + sizeof directory];
    std::snprintf(target, sizeof target, "%s%s", setup_context->drive_text, directory);

    // The room is held against the need before anything is made.
    char short_of_room[160];
    if (set_table() && space_check_enabled &&
        !room_for_the_set(target, setup_context->drive_text, short_of_room, sizeof short_of_room)) {
        WinSetWindowText(setup_context->status_line, short_of_room);
        record_outcome(install_outcome::failed);
        return MRFROMLONG(0);
    }

    ULONG rc = DosCreateDir(target, nullptr);
    // ERROR_ACCESS_DENIED is also what an existing directory gives, and
    // what a directory that may not be made gives: only the first is a
    // target.
    ULONG attributes = 0;
    if (rc == ERROR_ACCESS_DENIED && DosQueryPathAttributes(target, &attributes) == NO_ERROR &&
        (attributes & FILE_DIRECTORY))
        rc = NO_ERROR;
    // Nothing is extracted anywhere but into the target: a drive or a
    // directory that cannot be made current is an error like the others.
    if (rc == NO_ERROR)
        rc = DosSetDefaultDisk(static_cast<ULONG>(setup_context->drive_text[0] - 64));
    if (rc == NO_ERROR)
        rc = DosSetCurrentDir(directory);
    if (rc != NO_ERROR) {
        char message[sizeof target + 32];
        std::snprintf(message, sizeof message, "Error %ld creating %s%s", static_cast<long>(rc),
                      setup_context->drive_text, directory);
        show_status(setup_context->status_line, message);
        record_outcome(install_outcome::failed);
        return MRFROMLONG(0);
    }

    run_log("setup dialog", (std::string("OK: install into ") + target).c_str());
    record_outcome(install_outcome::installing);
    worker_thread_id = static_cast<std::int32_t>(thread_start(install_worker, INSTALL_WORKER_STACK_SIZE, setup_context));
    return MRFROMLONG(0);
}

MRESULT cancel_command(HWND dialog)
{
    // Once a worker runs, it and the status line use the record until the
    // process ends.
    if (worker_thread_id == 0 && setup_context) {
        delete setup_context;
        setup_context = nullptr;
    }
    // The worker's own Cancel command, after it has recorded how the
    // installation ended, is no answer of the person's.
    install_outcome before = installation_outcome();
    if (before == install_outcome::not_started || before == install_outcome::installing)
        run_log("setup dialog", "Cancel");
    record_cancel();
    WinDismissDlg(dialog, DID_CANCEL);
    return MRFROMLONG(0);
}

MRESULT help_command(HWND dialog)
{
    const char *text;
    char incomplete[512];
    if (!WinIsWindowEnabled(WinWindowFromID(dialog, DID_OK))) {
        text = "Installation in progress.  Please change disks when prompted";
    } else if (WinIsWindowEnabled(WinWindowFromID(dialog, DID_CANCEL))) {
        text = "Set the destination drive and destination path.  Press OK to install the product.  Press CANCEL to quit.";
    } else if (installation_outcome() == install_outcome::incomplete) {
        char first[2 * sizeof first_not_installed];
        show_control_bytes(first_not_installed, first, sizeof first);
        std::snprintf(incomplete, sizeof incomplete, INCOMPLETE_HELP_FORMAT, members_not_installed, first);
        text = incomplete;
    } else {
        text = "Installation is complete. Press OK to exit install program";
    }
    show_message_box(dialog, text, "Help", HELP_BOX_ID);
    return MRFROMLONG(0);
}

}  // namespace

MRESULT setup_dlg_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2)
{
    switch (msg) {
    case WM_INITDLG:
        initialise(hwnd);
        return MRFROMLONG(FALSE);
    case WM_COMMAND:
        switch (SHORT1FROMMP(mp1)) {
        case DID_OK:
            return ok_command(hwnd);
        case DID_CANCEL:
            return cancel_command(hwnd);
        case HELP_COMMAND:
            return help_command(hwnd);
        }
        return MRFROMLONG(0);
    case WM_CHAR:
        // Escape would become the Cancel command in the default procedure;
        // the setup dialog ignores it, key down and key up alike.
        if (SHORT2FROMMP(mp2) == VK_ESC || SHORT1FROMMP(mp2) == ESCAPE_CHARACTER)
            return MRFROMLONG(0);
        break;
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

void setup_dialog_reset()
{
    delete setup_context;
    setup_context = nullptr;
    setup_drive_list = NULLHANDLE;
    setup_path_entry = NULLHANDLE;
    worker_thread_id = 0;
    record_outcome(install_outcome::not_started);
}

int installer_main(int argc, char **argv)
{
    if (argc < 1 || !argv[0]) {
        error_output("INSTALL: started without its own path\n");
        return 1;
    }
    const char *program = argv[0];
    // Only the file name's own extension goes: a program file without one
    // keeps a dot that stands in a directory name.
    const char *name = program;
    for (const char *p = program; *p; p++) {
        if (*p == '\\' || *p == '/' || *p == ':')
            name = p + 1;
    }
    const char *dot = std::strrchr(name, '.');
    std::size_t kept = dot ? static_cast<std::size_t>(dot - program) : std::strlen(program);
    constexpr std::size_t EXTENSION_ROOM = 4;  // ".arc"
    if (kept + EXTENSION_ROOM >= ARCHIVE_PATH_SIZE) {
        char message[400];
        std::snprintf(message, sizeof message,
                      "INSTALL: the program path %.300s is too long: without its extension it may have at most %d "
                      "characters\n",
                      program, static_cast<int>(ARCHIVE_PATH_SIZE - 1 - EXTENSION_ROOM));
        error_output(message);
        return 1;
    }
    std::memcpy(archive_path, program, kept);
    archive_path[kept] = '\0';
    load_table_of_contents();

    HAB hab = WinInitialize(0);
    WinCreateMsgQueue(hab, 0);
    WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, setup_dlg_proc, NULLHANDLE, SETUP_DIALOG_TEMPLATE, nullptr);
    return 0;
}

bool room_for_the_set(const char *target, const char *drive_text, char *message, std::size_t size)
{
    file_system_room room;
    if (!file_system_room_of(target, &room) || room.block_size == 0)
        return true;
    unsigned long long need = room_needed(*set_table(), target, room.block_size);
    if (need <= room.free_bytes)
        return true;
    std::snprintf(message, size, "Not enough room on drive %s %s needed, %s free", drive_text,
                  readable_size(need, true).c_str(), readable_size(room.free_bytes, false).c_str());
    return false;
}

unsigned long long room_needed(const set_toc &toc, const char *target, unsigned long long block_size)
{
    unsigned long long need = 0, largest = 0, held_in_all = 0, largest_held = 0;
    // The directories of the set that the target lacks, their names in
    // upper case: nothing below one of them is there to be looked up.
    std::set<std::string> missing;
    auto below_missing = [&missing](const std::string &name) {
        std::string folded = name;
        for (char &c : folded)
            c = c == '/' ? '\\' : static_cast<char>(cp437_upper(static_cast<unsigned char>(c)));
        for (std::size_t at = folded.find('\\'); at != std::string::npos; at = folded.find('\\', at + 1)) {
            if (missing.count(folded.substr(0, at)) != 0)
                return std::make_pair(true, folded);
        }
        return std::make_pair(false, folded);
    };
    for (const toc_member &m : toc.members) {
        char path[600];
        std::snprintf(path, sizeof path, "%s\\%s", target, m.name.c_str());
        auto [below, folded] = below_missing(m.name);
        if (m.kind == 'D') {
            ULONG attributes = 0;
            ULONG rc = below ? ERROR_PATH_NOT_FOUND : DosQueryPathAttributes(path, &attributes);
            if (rc != NO_ERROR)
                need += block_size;
            if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND)
                missing.insert(folded);
            continue;
        }
        unsigned long long content = in_blocks(m.content_size, block_size);
        long long existing = below ? -1 : file_size_at(path);
        unsigned long long held = existing < 0 ? 0 : in_blocks(static_cast<unsigned long long>(existing), block_size);
        if (content > held)
            need += content - held;
        if (content > largest)
            largest = content;
        held_in_all += held;
        if (held > largest_held)
            largest_held = held;
    }
    // Files replaced keep their room until their batch takes its names: at
    // most a batch's bytes of them, and the file that fills it.
    unsigned long long held_by_a_batch =
        std::min(held_in_all, static_cast<unsigned long long>(FILE_BATCH_BYTES) + largest_held);
    return need + std::max(largest, held_by_a_batch);
}

std::string readable_size(unsigned long long bytes, bool round_up)
{
    constexpr unsigned long long KB = 1024, MB = KB * 1024, GB = MB * 1024;
    char text[32];
    unsigned long long add = 0;
    if (bytes < MB) {
        add = round_up ? KB - 1 : 0;
        std::snprintf(text, sizeof text, "%llu KB", (bytes + add) / KB);
    } else {
        unsigned long long unit = bytes < GB ? MB : GB;
        add = round_up ? unit / 10 - 1 : 0;
        unsigned long long tenths = (bytes + add) / (unit / 10);
        std::snprintf(text, sizeof text, "%llu.%llu %s", tenths / 10, tenths % 10, unit == MB ? "MB" : "GB");
    }
    return text;
}
