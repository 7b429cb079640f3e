// A scratch installation for the tests: a source directory mapped as A:
// holding the first volume, a drive C: with the target directory C:\TARGET
// made current, the recording window backend, and a setup dialog record
// whose status line collects every message of the extraction.  Each disk
// prompt is answered by on_prompt, which by default puts the next volume in
// place and presses OK, as a person changes diskettes.
#pragma once

#include "frontend/install_context.h"
#include "platform/os_types.h"
#include "tools/set_writer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

std::string make_temp_dir();
void remove_tree(const std::string &path);
std::string read_host_file(const std::string &path);
// The temporary files of staged members below dir (their names hold the
// euro sign, which no member name can), one a line.
std::string temporary_files_in(const std::string &dir);

// ok puts the next volume in place and presses OK; ok_as_is presses OK
// with whatever the test has put in place; help_then_ok presses Help first.
enum class prompt_answer { ok, ok_as_is, cancel, help_then_ok };

class install_harness {
public:
    install_harness();
    ~install_harness();

    std::string root;        // the scratch directory
    std::string source_dir;  // drive A:
    std::string drive_c;     // drive C:
    std::string target_dir;  // C:\TARGET on the host

    // The volume files of the set; volumes[0] is in place before the run,
    // each prompt puts the next one at A:\INSTALL.ARC (by default).
    std::vector<std::string> volumes;
    std::function<prompt_answer(const std::string &prompt, int prompt_number)> on_prompt;
    // Takes every report of the measure of progress too, when set.
    std::function<void(const progress_report &report)> on_progress;

    // Convenience: a one- or multi-volume set from members and cuts; with
    // options.checksums its members carry their CRCs too.
    void make_set(const std::vector<set_member> &members, const std::vector<std::size_t> &cuts = {},
                  const volume_options &options = {});
    // Puts volume i (0-based) in place as the source diskette's volume file.
    void insert_volume(std::size_t i);

    // Runs extract_archive inside a recorded setup dialog.
    std::int16_t run();
    // Runs body inside a recorded setup dialog, with active_context set to
    // its record and archive_path naming A:\INSTALL.arc, for tests of the
    // reader alone.
    void run_in_dialog(const std::function<void()> &body);

    std::vector<std::string> status;   // every text of the status line, in order
    std::vector<std::string> prompts;  // the text of every disk prompt
    std::vector<std::string> prompt_notes;  // its second line, the status when it opened, or empty
    int help_boxes = 0;                // message boxes shown from a prompt

    std::string target_file(const std::string &relative) const;
    // The status line's texts so far, also from inside a run.
    std::vector<std::string> status_so_far() const;
    // What lies outside the target directory and should not: anything in
    // the scratch directory, drive C: or the source diskette beside what
    // the harness put there.  Empty when all is clean.
    std::string outside_target() const;
    std::string last_status() const { return status.empty() ? std::string() : status.back(); }
    // The temporary files of members that lie anywhere in the target
    // tree, one a line; empty when there are none.
    std::string temporaries() const;

private:
    void run_dialog(const std::function<void(extraction_front_end &)> &body);
    std::size_t next_volume_ = 1;
    HWND status_line_ = NULLHANDLE;
};
