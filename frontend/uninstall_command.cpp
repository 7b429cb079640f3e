// INSTALL --uninstall.
#include "frontend/uninstall_command.h"

#include "archive/uninstall.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/window.h"

#include <cstdio>
#include <string>

namespace {

void say(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed after each line, so the text is out before a box or the read from standard input
    // waits for the person.
    std::fflush(stdout);
}

// The count decides the word: 1 gives "1 file", while 0 and 2 give "0 files" and "2 files".
std::string plural(long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The person's answer: in windows a box with OK and Cancel, in the
// terminal a line that says yes.
bool confirmed(const std::string &question, bool windows)
{
    if (windows)
        return WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, question.c_str(), "INSTALL Uninstall", 0, MB_OKCANCEL) ==
               MBID_OK;
    say(question);
    say("Type yes to remove them; anything else keeps everything.");
    char line[64];
    // End of input or a read error counts as a refusal, so a run with no input removes nothing.
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return false;
    std::string answer = line;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
        answer.pop_back();
    // The comparison is exact: "Yes" or "yes " with a trailing blank keeps everything.
    return answer == "yes" || answer == "y";
}

}  // namespace

int run_uninstall(std::string drive, const std::string &path, bool path_given, const std::string &base_name, bool yes,
                  bool windows)
{
    // Every return goes through here, so the outcome is always printed; the box appears only when
    // a person is there to close it, in windows without yes. Without yes, even a failure's 4
    // becomes 0.
    auto ending = [&](int status, const std::string &message) {
        say(message);
        if (windows && !yes)
            WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, message.c_str(), "INSTALL Uninstall", 0, MB_OK);
        return yes ? status : 0;
    };
    ULONG current = 0, drive_map = 0;
    DosQueryCurrentDisk(&current, &drive_map);
    if (drive.empty()) {
        // Bit 0 of the map is A:, so the search starts at bit 2, C:. A map with bits 0, 3 and 5
        // set gives "D:". With no bit from 2 up, drive stays empty and the test below ends the
        // run.
        for (int bit = 2; bit < 26 && drive.empty(); bit++) {
            if (drive_map >> bit & 1)
                drive = std::string(1, static_cast<char>('A' + bit)) + ":";
        }
    }
    // The target as the setup dialog builds it: the drive, a backslash
    // and the path.
    std::string directory = "\\" + (path_given ? path : base_name);
    std::string target = drive + directory;
    std::string shown_target = cp437_to_utf8(show_control_bytes(target));
    // The empty test must come first, as drive[0] is read next. Disks count from 1, so 'C' gives
    // 3. Success leaves the target as the current directory, which matters because the calls below
    // are handed the record but no path.
    if (drive.empty() || DosSetDefaultDisk(static_cast<ULONG>(drive[0] - 'A' + 1)) != NO_ERROR ||
        DosSetCurrentDir(directory.c_str()) != NO_ERROR)
        return ending(4, "INSTALL: " + shown_target + " is not a directory: nothing is removed");

    uninstall_survey survey;
    std::string why;
    switch (uninstall_read(&survey.record, &why)) {
    case 1:
        return ending(4, "INSTALL: " + shown_target +
                             " holds no install record, so nothing says what belongs to the installation: nothing is "
                             "removed");
    case 2:
        return ending(4, "INSTALL: the install record of " + shown_target + " cannot be read (" + why +
                             "): nothing is removed");
    default:
        break;
    }
    // Must run before the question is built, which takes its counts from the survey.
    uninstall_examine(&survey);
    std::string product = survey.record.set_name.empty()
                              ? std::string("the installation")
                              : cp437_to_utf8(show_control_bytes(survey.record.set_name));
    std::string question = "Remove " + plural(survey.unchanged_files, "file", "files") + " and up to " +
                           plural(survey.directories, "directory", "directories") + " of " + product + " from " +
                           shown_target + "?";
    // One changed file reads "1 file has changed since and stays."; three read "3 files have
    // changed since and stay."
    if (survey.changed_files > 0)
        question += " " + plural(survey.changed_files, "file has", "files have") + " changed since and " +
                    (survey.changed_files == 1 ? "stays." : "stay.");
    if (!yes && !confirmed(question, windows))
        return ending(5, "INSTALL: nothing is removed");
    // Nobody is asked here, but the question still goes to standard output, ahead of the lines for
    // the removals.
    if (yes)
        say(question);

    uninstall_result result = uninstall_run(survey.record, say);
    std::string summary = "Removed " + plural(result.files_removed, "file", "files") + " and " +
                          plural(result.directories_removed, "directory", "directories") + " from " + shown_target;
    if (!result.kept.empty())
        summary += "; " + std::to_string(result.kept.size()) + " kept";
    // A failure outranks kept files: with both the status is 4, with kept files alone 3, otherwise
    // 0.
    int status = result.failed ? 4 : result.kept.empty() ? 0 : 3;
    return ending(status, summary);
}
