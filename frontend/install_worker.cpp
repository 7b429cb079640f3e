// The installation worker.
#include "frontend/install_worker.h"

#include "archive/extract.h"
#include "archive/run_record.h"
#include "archive/volume_reader.h"
#include "frontend/install_context.h"
#include "frontend/progress_display.h"
#include "frontend/status_line.h"
#include "platform/codepage.h"
#include "platform/entries.h"
#include "platform/process.h"
#include "platform/window_module.h"
#include "platform/window.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<install_outcome> outcome{install_outcome::not_started};

// The target in the old form, for the word on what stays: the drive and
// the path entry's text, as the setup dialog made it.
char target_drive[3];
char target_directory[256];
std::atomic<bool> told_what_stays{false};
std::string kept_program, kept_module;
std::atomic<bool> copies_kept{false};

// Writes the install record of this run; after a run that did not end,
// returns the line that says how many files stay and how to take them
// back (else an empty one).
std::string save_install_record()
{
    if (int error = run_record_save()) {
        std::fprintf(stdout, "INSTALL: the install record in %s could not be written: %s\n",
                     run_record_target().c_str(), std::strerror(error));
        std::fflush(stdout);
    }
    // The copies go beside the record once, when it is first written.
    std::string target = run_record_target();
    if (!target.empty() && run_record_files() > 0 && !copies_kept.exchange(true)) {
        if (!kept_program.empty())
            host_copy_file(kept_program, target, RECORD_INSTALLER_NAME, RECORD_TEMPORARY_PREFIX, 0755, false);
        if (!kept_module.empty())
            host_copy_file(kept_module, target, WINDOW_MODULE_KEPT_FILE, RECORD_TEMPORARY_PREFIX, 0644, false);
    }
    install_outcome seen = outcome.load();
    if (seen == install_outcome::complete || seen == install_outcome::incomplete)
        return std::string();
    long long files = run_record_files();
    if (files == 0)
        return std::string();
    std::string shown = cp437_to_utf8(show_control_bytes(target_directory));
    char line[1024];
    std::snprintf(line, sizeof line,
                  "INSTALL: %lld file%s of this installation stay%s in %s\\%s; "
                  "INSTALL --uninstall --drive %s --path %s removes them",
                  files, files == 1 ? "" : "s", files == 1 ? "s" : "", target_drive, shown.c_str(), target_drive,
                  shown.c_str());
    return line;
}

// At the process end, once the dialog and its last lines are gone: the
// line on what stays is the last on the terminal.
void save_install_record_at_end()
{
    std::string stays = save_install_record();
    if (!stays.empty() && !told_what_stays.exchange(true)) {
        std::fprintf(stdout, "%s\n", stays.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

install_outcome installation_outcome() { return outcome.load(); }

void keep_installer_beside_record(const std::string &program_file, const std::string &module_file)
{
    kept_program = program_file;
    kept_module = module_file;
}

void record_outcome(install_outcome value) { outcome.store(value); }

void record_cancel()
{
    for (install_outcome seen : {install_outcome::not_started, install_outcome::installing}) {
        if (outcome.compare_exchange_strong(seen, install_outcome::cancelled))
            return;
    }
}

void install_worker(void *argument)
{
    auto *context = static_cast<install_context *>(argument);

    // The thread creates the disk prompts and calls the window system, so
    // it needs an anchor block and a queue of its own.
    HAB hab = WinInitialize(0);
    WinCreateMsgQueue(hab, 0);

    WinEnableWindow(context->ok_button, FALSE);
    WinEnableWindow(context->cancel_button, TRUE);
    WinEnableWindow(context->drive_list, FALSE);
    WinEnableWindow(context->path_entry, FALSE);
    show_status(context->status_line, "Installing ...");

    std::memcpy(target_drive, context->drive_text, sizeof target_drive);
    target_drive[sizeof target_drive - 1] = '\0';
    WinQueryWindowText(context->path_entry, sizeof target_directory, target_directory);
    // Whichever way the process ends from now on, what is in place is
    // written down: Cancel in the setup dialog and a fatal error of the
    // decoder end it without coming back here.
    at_process_end(save_install_record_at_end);

    show_progress_in(context->setup_dialog);
    std::int16_t result = extract_archive(context);
    stop_showing_progress();
    if (result == 0) {
        // A member left out is not a success, though everything else of the
        // set is in place: the person learns which was the first.
        char message[256] = "Installation Successful!";
        if (members_not_installed > 0) {
            char first[2 * sizeof first_not_installed];
            show_control_bytes(first_not_installed, first, sizeof first);
            std::snprintf(message, sizeof message, "Installation incomplete: %lld not installed, the first %s",
                          members_not_installed, first);
        }
        record_outcome(members_not_installed > 0 ? install_outcome::incomplete : install_outcome::complete);
        save_install_record();
        show_status(context->status_line, message);
        WinEnableWindow(context->ok_button, TRUE);
        WinEnableWindow(context->cancel_button, FALSE);
        return;
    }
    // The dialog closes with the Cancel command; a failure is shown first,
    // since the status line that says why goes with it.  A Cancel the
    // person chose needs no box.
    if (disk_missing[0] != '\0') {
        // The lines that the end of the stream adds say less than why it
        // ended.
        record_outcome(install_outcome::disk_missing);
        char shown[2 * sizeof disk_missing];
        show_control_bytes(disk_missing, shown, sizeof shown);
        show_status(context->status_line, shown);
        show_failure_box(context->setup_dialog, shown);
        save_install_record();
    } else if (install_aborted) {
        record_outcome(install_outcome::cancelled);
        // In windows the terminal may not be seen: what stays is shown in
        // a box before the dialog closes.
        std::string stays = save_install_record();
        if (!stays.empty() && fatal_messages_in_a_box)
            WinMessageBox(HWND_DESKTOP, context->setup_dialog, stays.c_str() + std::strlen("INSTALL: "),
                          "Installation cancelled", 0, MB_OK);
    } else {
        record_outcome(install_outcome::failed);
        char last[256] = "";
        WinQueryWindowText(context->status_line, sizeof last, last);
        show_failure_box(context->setup_dialog, last);
        save_install_record();
    }
    // Sent, not posted: the dialog has closed before the worker goes on,
    // and it touches no control after this.
    WinSendMsg(context->setup_dialog, WM_COMMAND, MPFROMSHORT(DID_CANCEL), nullptr);
}
