// The program's entry and its one main window, the setup dialog: target
// drive and directory, the status line, and OK, Cancel and Help.
#pragma once

#include "frontend/install_context.h"
#include "platform/window.h"

#include <cstdint>
#include <string>

struct set_toc;

// The system's entry function.  argv[0] is the program's own fully
// qualified path in the old drive form (A:\INSTALL).  Derives archive_path
// from it, runs the setup dialog modally on the desktop and returns 0
// whenever the dialog ends.  Returns 1, with a message on standard error
// and no dialog, when the path without its extension leaves no room in
// archive_path for the volume extension.  The caller ends the process with
// the result at once.
int installer_main(int argc, char **argv);

// The dialog procedure of template 1.  Returns FALSE for WM_INITDLG (it
// sets no focus), 0 for every command and for Escape, which it swallows,
// and WinDefDlgProc's result for every other message.  OK starts the
// installation worker once; after it, OK ends the dialog with DID_OK.
// Cancel ends it with DID_CANCEL.
MRESULT setup_dlg_proc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);

// How many characters the path entry takes (EM_SETTEXTLIMIT at
// initialisation).
constexpr int PATH_ENTRY_LIMIT = 255;

// The status text that OK shows, without starting anything, when there is
// no drive from C: up to install to.
extern const char *const NO_TARGET_DRIVE_TEXT;

// The status text when drive A: holds no volume file and no medium was
// given (--disk, INSTALLER_DISKS): shown as the dialog opens and again on
// OK, which then makes nothing.
extern const char *const NO_SET_TEXT;

// The Help text of an installation that ended with members not installed:
// a printf format taking the count (%lld) and the first such member (%s).
extern const char *const INCOMPLETE_HELP_FORMAT;

// The setup dialog's state, living as long as the program.
extern install_context *setup_context;  // the record of the latest OK attempt
extern HWND setup_drive_list;
extern HWND setup_path_entry;
// 0 until OK has tried to start the worker; then its thread identifier, or
// -1 when the start failed.
extern std::int32_t worker_thread_id;

// Puts the state above back to its start values, forgetting any record.
// The program runs the dialog once; a harness that runs it many times in
// one process calls this before each run.
void setup_dialog_reset();

// Whether OK holds the target's free room against what the set's table of
// contents says it needs (--no-space-check clears it, for file systems
// that report their room wrongly).
extern bool space_check_enabled;

// What an installation of the set into target (old form) needs on a file
// system that allocates in blocks of block_size: every file's content in
// whole blocks, less what a file of its name there holds now, a block for
// each directory not there yet, and the largest file once more for its
// temporary name beside the file it replaces.
unsigned long long room_needed(const set_toc &toc, const char *target, unsigned long long block_size);

// Whether the file system that would hold target (old form) has the room
// the set's table of contents says it needs; when it has not, message
// says so, "Not enough room on drive C: 1.2 MB needed, 800 KB free".  A
// file system that cannot tell its room is not held up.
bool room_for_the_set(const char *target, const char *drive_text, char *message, std::size_t size);

// A size as a person reads it: "12 KB", "3.4 MB", "1.2 GB".  Needs are
// rounded up, free room down.
std::string readable_size(unsigned long long bytes, bool round_up);
