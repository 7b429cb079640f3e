/*
 * Builds a scratch tree that stands for drives A: and C:, runs the extraction inside a recorded
 * setup dialog and reads back what it left on the host. The constructor must finish the
 * directories and the drive mapping before a run starts. Both run and run_in_dialog go through
 * run_dialog, whose handler runs the body in the setup dialog and answers the disk prompts opened
 * meanwhile. The drive map, archive path and dialog handler are shared by the process, so only one
 * harness should be in use at a time.
 */
#include "tests/support/install_harness.h"

#include "archive/extract.h"
#include "archive/volume_reader.h"
#include "frontend/dialog_templates.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/window_record.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The scratch directories this process made and has not removed, each
// with the process that made it: a death test's child shares the list of
// its parent, whose directories are not its own to remove.
std::vector<std::pair<pid_t, std::string>> &scratch_dirs()
{
    static std::vector<std::pair<pid_t, std::string>> dirs;
    return dirs;
}

void remove_tree_now(const std::string &path)
{
    // Read-only files and directories would stop an unprivileged removal.
    nftw(path.c_str(), [](const char *p, const struct stat *, int type, struct FTW *) {
        // The first walk meets a directory before its contents, so it can be made writable in
        // time; the second goes depth first, because a directory must be empty to be removed.
        // FTW_PHYS keeps both from following links out of the tree.
        if (type == FTW_D)
            chmod(p, 0755);
        return 0;
    }, 16, FTW_PHYS);
    nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// The installer's fatal ends (and a death test's child) leave through
// process_exit, where no destructor runs: what they made goes there.
void remove_own_scratch_dirs()
{
    // With a replacement the process goes on, and so do its harnesses.
    if (current_process_exit_hook() != nullptr)
        return;
    for (const auto &[pid, path] : scratch_dirs())
        if (pid == getpid())
            remove_tree_now(path);
    scratch_dirs().clear();
}

}  // namespace

std::string make_temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset and gives /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/installer-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp overwrites the six X's in place, so it needs a writable, terminated buffer.
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        std::abort();
    // The static initialiser registers the cleanup once per process, when the first directory is
    // made.
    static const bool registered = [] {
        at_process_end(remove_own_scratch_dirs);
        return true;
    }();
    (void)registered;
    scratch_dirs().emplace_back(getpid(), buffer.data());
    return buffer.data();
}

void remove_tree(const std::string &path)
{
    auto &dirs = scratch_dirs();
    // The path leaves the list before it leaves the disk, so the cleanup at process end will not
    // try it again.
    dirs.erase(std::remove_if(dirs.begin(), dirs.end(), [&](const auto &d) { return d.second == path; }), dirs.end());
    remove_tree_now(path);
}

std::string read_host_file(const std::string &path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string temporary_files_in(const std::string &dir)
{
    // nftw takes a plain function pointer and passes no user data, so the callback cannot capture;
    // a static string carries the result and is emptied on each call.
    static std::string found;
    found.clear();
    nftw(dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
        if (std::strstr(p, "\xe2\x82\xac") != nullptr)
            found += std::string(p) + "\n";
        return 0;
    }, 16, FTW_PHYS);
    return found;
}

install_harness::install_harness()
{
    root = make_temp_dir();
    source_dir = root + "/a";
    drive_c = root + "/c";
    target_dir = drive_c + "/TARGET";
    mkdir(source_dir.c_str(), 0755);
    mkdir(drive_c.c_str(), 0755);
    std::string drives = "C=" + drive_c;
    drive_map_init(source_dir.c_str(), drives.c_str());
    use_recording_windows();
    register_installer_templates();
    // This state outlives a harness, so each one starts by resetting it.
    extraction_state_reset();
    DosCreateDir("C:\\TARGET", nullptr);
    // Drives count from 1 for A:, so 3 is C:. The current directory is then set on that drive, and
    // TARGET must exist by now.
    DosSetDefaultDisk(3);
    DosSetCurrentDir("\\TARGET");
    std::strcpy(archive_path, "A:\\INSTALL");
    on_prompt = [](const std::string &, int) { return prompt_answer::ok; };
}

install_harness::~install_harness()
{
    // When an exception leaves run_dialog, its handler is still installed and refers to locals
    // that are gone; this drops it.
    set_record_dialog_handler(nullptr);
    remove_tree(root);
}

void install_harness::make_set(const std::vector<set_member> &members, const std::vector<std::size_t> &cuts,
                               const volume_options &options)
{
    // Only builds the volumes in memory; the first reaches the source directory when a dialog run
    // starts.
    volumes = cut_volumes(build_member_stream(members, options.checksums), cuts, options);
}

void install_harness::insert_volume(std::size_t i)
{
    // Every volume goes under the same file name, and an index past the set throws.
    write_host_file(source_dir + "/INSTALL.ARC", volumes.at(i));
}

std::int16_t install_harness::run()
{
    // Stays -1 if the setup dialog never calls the body.
    std::int16_t result = -1;
    run_dialog([&](extraction_front_end &front_end) { result = extract_archive(&front_end); });
    return result;
}

void install_harness::run_in_dialog(const std::function<void()> &body)
{
    run_dialog([&](extraction_front_end &front_end) {
        active_context = &front_end;
        // Extends the constructor's A:\INSTALL in place to A:\INSTALL.arc, so this is meant to be
        // called once per harness. The drive letter is then taken from its first character.
        std::strcat(archive_path, ".arc");
        source_drive[0] = archive_path[0];
        body();
    });
}

namespace {

// The setup dialog's record as the extraction's front end, whose reports
// of progress reach the test as well.
struct harness_front_end final : extraction_front_end {
    // Neither pointer is owned: run_dialog points them at its own record and at the harness's
    // callback before the body sees the front end.
    install_context *record = nullptr;
    const std::function<void(const progress_report &)> *on_progress = nullptr;
    void show_status(const char *text) override { record->show_status(text); }
    void shown_status(char *text, int size) override { record->shown_status(text, size); }
    int disk_prompt(const char *text) override { return record->disk_prompt(text); }
    void progress(const progress_report &report) override
    {
        record->progress(report);
        if (*on_progress)
            (*on_progress)(report);
    }
    void fatal_end(const char *message, int code) override { record->fatal_end(message, code); }
};

}  // namespace

void install_harness::run_dialog(const std::function<void(extraction_front_end &)> &body)
{
    // Without volumes the source directory is left as the test prepared it.
    if (!volumes.empty())
        insert_volume(0);
    // Starts again at index 1 for each run, since volume 0 is already in place.
    next_volume_ = 1;
    int prompt_number = 0;

    // Called for every dialog, and nested: the body runs inside the setup dialog's call, and a
    // prompt it opens enters here again. Any other template is treated as a disk prompt.
    set_record_dialog_handler([&](HWND dialog, ULONG template_id) {
        if (template_id == SETUP_DIALOG_TEMPLATE) {
            install_context context{};
            std::strcpy(context.drive_text, "C:");
            context.ok_button = WinWindowFromID(dialog, DID_OK);
            context.cancel_button = WinWindowFromID(dialog, DID_CANCEL);
            // Also kept in the harness, so that status_so_far works during a run and after an
            // exception has cut it short.
            context.status_line = status_line_ = WinWindowFromID(dialog, 104);
            context.drive_list = WinWindowFromID(dialog, 102);
            context.setup_dialog = dialog;
            context.path_entry = WinWindowFromID(dialog, 105);
            harness_front_end front_end;
            std::strcpy(front_end.drive_text, context.drive_text);
            front_end.record = &context;
            front_end.on_progress = &on_progress;
            body(front_end);
            record_press(dialog, DID_OK);
            return;
        }
        std::string shown = record_text(WinWindowFromID(dialog, 101));
        std::size_t line_end = shown.find('\n');
        prompts.push_back(shown.substr(0, line_end));
        // Text after the first line break becomes the note: "X\nY" gives prompt "X" and note "Y",
        // and a single line gives an empty note, so both lists keep the same length.
        prompt_notes.push_back(line_end == std::string::npos ? std::string() : shown.substr(line_end + 1));
        prompt_answer answer = on_prompt(prompts.back(), ++prompt_number);
        if (answer == prompt_answer::cancel) {
            record_press(dialog, DID_CANCEL);
            return;
        }
        if (answer == prompt_answer::help_then_ok) {
            // The list of boxes keeps growing, so only those added by this press are counted.
            // Handling then goes on to the volume and OK.
            std::size_t before = record_message_boxes().size();
            record_press(dialog, 998);
            help_boxes += static_cast<int>(record_message_boxes().size() - before);
        }
        // With three volumes the first prompt inserts index 1 and the second index 2; a third
        // presses OK with index 2 still in place.
        if (answer != prompt_answer::ok_as_is && next_volume_ < volumes.size())
            insert_volume(next_volume_++);
        record_press(dialog, DID_OK);
    });
    WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, WinDefDlgProc, NULLHANDLE, SETUP_DIALOG_TEMPLATE, nullptr);
    set_record_dialog_handler(nullptr);
    // Reached only when the dialog returns normally.
    status = record_text_history(status_line_);
}

std::vector<std::string> install_harness::status_so_far() const { return record_text_history(status_line_); }

namespace {

std::vector<std::string> host_entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so sorting keeps reports stable. A directory that cannot be
    // opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string install_harness::outside_target() const
{
    std::string found;
    auto expect = [&](const std::string &dir, std::vector<std::string> allowed) {
        // Looks only at direct entries and compares names exactly, case included. A stray
        // directory gives one line, without its contents, and nothing inside TARGET is examined.
        for (const std::string &name : host_entries(dir))
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
                found += dir + "/" + name + "\n";
    };
    expect(root, {"a", "c"});
    expect(source_dir, {"INSTALL.ARC"});
    expect(drive_c, {"TARGET"});
    return found;
}

std::string install_harness::temporaries() const { return temporary_files_in(target_dir); }

std::string install_harness::target_file(const std::string &relative) const
{
    // The path takes forward slashes, so callers convert member names first.
    return read_host_file(target_dir + "/" + relative);
}
