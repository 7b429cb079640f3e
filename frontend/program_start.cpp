// The run-time start-up.  C++ keeps the name main for the process entry,
// so the system's entry function is installer_main.
#include "archive/install_record.h"
#include "archive/volume_reader.h"
#include "frontend/dialog_templates.h"
#include "frontend/install_worker.h"
#include "frontend/run_log.h"
#include "frontend/set_trust.h"
#include "frontend/setup_dialog.h"
#include "frontend/status_line.h"
#include "frontend/uninstall_command.h"
#include "platform/codepage.h"
#include "platform/disk_changer.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/window_backends.h"
#include "platform/window_module.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *USAGE =
    "usage: INSTALL [--text] [--drive X:] [--path DIR] [--yes] [--unattended] [--log FILE] [--no-space-check]\n"
    "               [--disk PATH]...\n"
    "       INSTALL --uninstall [--text] [--drive X:] [--path DIR] [--yes]\n"
    "  --text       run in the terminal instead of in windows\n"
    "  --drive X:   preselect the target drive\n"
    "  --path DIR   preset the target directory\n"
    "  --yes        press OK at once, and again when the installation is complete\n"
    "  --unattended --text and --yes, reading nothing: what would wait for an answer ends the run\n"
    "  --log FILE   append what the run shows and how it ended to FILE\n"
    "  --disk PATH  load a disk folder or floppy image into drive A:, once per diskette\n"
    "  --no-space-check\n"
    "               install even when the set's table of contents says the target\n"
    "               has too little room (for file systems that report it wrongly)\n"
    "  --trust KEY_FILE\n"
    "               trust the public key in KEY_FILE (minisign's format) to sign sets;\n"
    "               once per key.  A signed set installs only when a trusted key\n"
    "               signed it; INSTALLER_TRUSTED_KEYS and the system's directory\n"
    "               of trusted keys add keys too\n"
    "  --require-signature\n"
    "               refuse a set that is not signed\n"
    "  --uninstall  remove what the installation in the target put there and has not changed since\n"
    "  -h, --help   show this text\n"
    "  --version    show the installer's version\n";

[[noreturn]] void usage_error(const std::string &problem)
{
    error_output(("INSTALL: " + problem + "\n").c_str());
    error_output(USAGE);
    process_exit(2);
}


// --help and --version answer before anything else happens, windows
// included; the value of an option that takes one is not an option.
void answer_help_or_version(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--drive") == 0 || std::strcmp(argv[i], "--path") == 0 ||
            std::strcmp(argv[i], "--disk") == 0 || std::strcmp(argv[i], "--log") == 0 ||
            std::strcmp(argv[i], "--trust") == 0) {
            i++;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            process_exit(0);
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("INSTALL " INSTALLER_VERSION "\n", stdout);
            process_exit(0);
        }
    }
}

bool is_drive(const char *s)
{
    return std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && s[2] == '\0';
}

bool unattended = false;
const char *log_path = nullptr;

// --text is taken here too; the backend is chosen before any of this.
window_presets parse_options(int argc, char **argv, std::vector<std::string> *disks, std::vector<std::string> *trust)
{
    window_presets result;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--text" || arg == "--uninstall")
            continue;
        if (arg == "--yes" || arg == "--unattended") {
            result.yes = true;
            unattended = unattended || arg == "--unattended";
        } else if (arg == "--log") {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            log_path = argv[++i];
        } else if (arg == "--no-space-check") {
            space_check_enabled = false;
        } else if (arg == "--disk") {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            disks->push_back(argv[++i]);
        } else if (arg == "--trust") {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            trust->push_back(argv[++i]);
        } else if (arg == "--require-signature") {
            signature_required = true;
        } else if (arg == "--drive" || arg == "--path") {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            const char *value = argv[++i];
            if (arg == "--drive") {
                if (!is_drive(value))
                    usage_error(std::string("--drive takes a drive such as D:, not ") + value);
                result.drive = {static_cast<char>(std::toupper(static_cast<unsigned char>(value[0]))), ':'};
            } else {
                result.path_given = true;
                result.path = value;
            }
        } else {
            usage_error("unknown argument " + arg);
        }
    }
    return result;
}

// A preset the dialog cannot take is a wrong use, like an unknown option:
// an unattended run must not go on with another drive or a cut path.
void check_presets(const window_presets &presets)
{
    if (!presets.drive.empty()) {
        ULONG current = 0, drive_map = 0;
        DosQueryCurrentDisk(&current, &drive_map);
        int letter = presets.drive[0] - 'A';
        if (letter < 2 || !(drive_map >> letter & 1)) {
            std::string drives;
            for (int bit = 2; bit < 26; bit++) {
                if (drive_map >> bit & 1)
                    drives += std::string(drives.empty() ? "" : " ") + static_cast<char>('A' + bit) + ":";
            }
            usage_error("--drive " + presets.drive + " is not in the drive list (" +
                        (drives.empty() ? std::string("no drive from C: up") : drives) + ")");
        }
    }
    if (presets.path_given) {
        std::string cp437;
        if (!utf8_to_cp437(presets.path, &cp437))
            usage_error("--path can hold only characters of code page 437");
        if (cp437.size() > static_cast<std::size_t>(PATH_ENTRY_LIMIT))
            usage_error("--path may have at most " + std::to_string(PATH_ENTRY_LIMIT) + " characters, not " +
                        std::to_string(cp437.size()));
    }
}

// The exit status of an unattended run, by how the installation ended.
int exit_status_of(install_outcome outcome)
{
    switch (outcome) {
    case install_outcome::complete:
        return 0;
    case install_outcome::incomplete:
        return 3;
    case install_outcome::cancelled:
        return 5;
    case install_outcome::disk_missing:
        return 6;
    case install_outcome::not_started:
    case install_outcome::installing:
    case install_outcome::failed:
        break;
    }
    return 4;
}

// How the run ended, for the log's last line of a run that ends with 0
// whatever became of the installation.
const char *outcome_words(install_outcome outcome) { return exit_status_words(exit_status_of(outcome)); }

// A polite signal ends the run as Cancel does, and the terminal (and the
// log) says so.
void cancelled_by_signal(int sig)
{
    const char *name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
    record_cancel();
    error_output(("INSTALL: cancelled by " + std::string(name) + "\n").c_str());
    run_log_end(128 + sig, ("cancelled by " + std::string(name)).c_str());
}

// Qt ends the process with exit() when its display goes away (the X
// server ended, the connection broke).  That is a hang-up of the windows:
// it ends through the same cleanup, with the status of SIGHUP.
void display_lost()
{
    record_cancel();
    error_output("INSTALL: the display was lost: cancelled\n");
    run_log_end(128 + SIGHUP, "cancelled: the display was lost");
    process_exit(128 + SIGHUP);
}

std::string own_program_file()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        error_output("INSTALL: cannot find the program's own file\n");
        process_exit(1);
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char **argv)
{
    end_politely_on_signals(cancelled_by_signal);
    answer_help_or_version(argc, argv);
    tz_set(std::getenv("TZ"));

    std::string program_file = own_program_file();
    std::size_t slash = program_file.rfind('/');
    std::string program_dir = slash == 0 ? std::string("/") : program_file.substr(0, slash);
    std::string file_name = program_file.substr(slash + 1);
    drive_map_init(program_dir.c_str(), std::getenv("INSTALLER_DRIVES"));

    bool text = false;
    bool uninstall = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--text") == 0 || std::strcmp(argv[i], "--unattended") == 0)
            text = true;
        else if (std::strcmp(argv[i], "--uninstall") == 0)
            uninstall = true;
        else if (std::strcmp(argv[i], "--drive") == 0 || std::strcmp(argv[i], "--path") == 0 ||
                 std::strcmp(argv[i], "--disk") == 0)
            i++;
    }
    // Windows when a display is there and the window module loads; else
    // the terminal, with a word on why unless the person asked for it.
    window_module_entry windows = nullptr;
    if (!text) {
        std::string why = "no display (none of DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM is set)";
        if (window_display_available())
            windows = load_window_module(program_dir, &why);
        if (!windows)
            error_output(("INSTALL: no windows: " + why + "; running in the terminal\n").c_str());
    }
    // Qt sees the program's name and nothing of what the person typed:
    // its own options (-reverse, -platform, -style) would be taken out of
    // ours, so that "--path -reverse" lost its value.  Qt is set up from
    // the QT_* environment only.  Both live as long as the process.
    static char *qt_argv[] = {argv[0], nullptr};
    static int qt_argc = 1;
    window_presets no_presets;
    if (windows && !windows(INSTALLER_VERSION, &qt_argc, qt_argv, &no_presets)) {
        error_output("INSTALL: no windows: " WINDOW_MODULE_FILE " is not of version " INSTALLER_VERSION
                     "; running in the terminal\n");
        windows = nullptr;
    }
    std::vector<std::string> disks, trust;
    window_presets presets = parse_options(argc, argv, &disks, &trust);
    check_presets(presets);
    if (log_path && !run_log_open(log_path)) {
        error_output(("INSTALL: cannot open the log " + std::string(log_path) + ": " + std::strerror(errno) + "\n").c_str());
        process_exit(2);
    }
    std::string started = "INSTALL " INSTALLER_VERSION;
    for (int i = 1; i < argc; i++) {
        std::string arg;
        started += " " + (utf8_to_cp437(argv[i], &arg) ? arg : std::string("?"));
    }
    run_log("start", started.c_str());
    never_prompt = unattended;
    // The keys come from the person and the system, never from the set:
    // a --trust file that is no key is refused like a --disk that is no
    // disk, a file of the other two is reported and left out.
    std::string why;
    std::vector<std::string> key_problems;
    if (!load_trusted_keys(trust, std::getenv("INSTALLER_TRUSTED_KEYS"), SYSTEM_TRUSTED_KEYS_DIR, &why, &key_problems)) {
        error_output(("INSTALL: --trust " + why + "\n").c_str());
        process_exit(2);
    }
    for (const std::string &problem : key_problems)
        error_output(("INSTALL: not a trusted key: " + problem + "\n").c_str());
    fatal_messages_in_a_box = windows != nullptr;
    if (uninstall) {
        if (!disks.empty())
            usage_error("--uninstall needs no diskettes: --disk does not go with it");
        if (windows)
            windows(INSTALLER_VERSION, &argc, argv, &presets);
        std::string path, base;
        if (presets.path_given)
            utf8_to_cp437(presets.path, &path);
        if (!utf8_to_cp437(file_name, &base))
            base = file_name;
        base = base.substr(0, base.rfind('.'));
        // The copy that an installation keeps beside its record takes that
        // installation back by default: its own directory is drive A:.
        struct stat st;
        bool beside_record = presets.drive.empty() && !presets.path_given &&
                             lstat((program_dir + "/" + RECORD_NAME).c_str(), &st) == 0;
        int status = run_uninstall(beside_record ? "A:" : presets.drive, path, presets.path_given || beside_record, base,
                                   presets.yes, windows != nullptr);
        run_log_end(status, status == 0   ? "uninstall: removed, or declined"
                            : status == 3 ? "uninstall: something was kept"
                                          : "uninstall: nothing removed, or a removal failed");
        process_exit(status);
    }
    // The volume file is the program's name with ".arc" in place of its
    // extension, as the setup dialog derives it.
    std::string volume_name;
    if (!utf8_to_cp437(file_name, &volume_name))
        volume_name = file_name;
    volume_name = volume_name.substr(0, volume_name.rfind('.')) + ".arc";
    if (disk_changer_init(disks, std::getenv("INSTALLER_DISKS"), volume_name) != 0) {
        run_log_end(2, exit_status_words(2));
        process_exit(2);
    }
    if (windows)
        windows(INSTALLER_VERSION, &qt_argc, qt_argv, &presets);
    else
        use_text_windows(unattended ? -1 : STDIN_FILENO, stdout, presets);
    register_installer_templates();
    // Our own ways out end with _exit: only a library's exit() gets here.
    if (windows)
        std::atexit(display_lost);

    // The program directory is drive A:, so the program's own path in the
    // old form is A:\ and its file name.
    std::string name;
    if (!utf8_to_cp437(file_name, &name))
        name = file_name;
    std::string own_path = "A:\\" + name;
    char *installer_argv[] = {own_path.data(), nullptr};
    // The program writes down what it puts in place, so that it can be
    // taken back and an interrupted installation finished.
    keeping_record = true;
    std::string module_file;
    struct stat program_stat;
    if (windows && stat("/proc/self/exe", &program_stat) == 0) {
        std::string why;
        module_file = find_window_module(program_dir, &why, program_stat.st_uid);
    }
    keep_installer_beside_record(program_file, module_file);
    int status = installer_main(1, installer_argv);
    // Unattended, the status tells a script what became of the
    // installation; otherwise the dialog's end is 0 whatever happened.
    if (status != 0) {
        run_log_end(status, "the program's path is too long");
    } else if (presets.yes) {
        status = exit_status_of(installation_outcome());
        run_log_end(status, exit_status_words(status));
    } else {
        run_log_end(status, (std::string("the dialog ended; ") + outcome_words(installation_outcome())).c_str());
    }
    process_exit(status);
}
