#include "platform/disk_changer.h"

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/run_tool.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t header_size = 80;    // the volume header
constexpr int format_version = 2;
constexpr std::size_t last_volume_offset = 8;  // 'Y' on the last volume
constexpr std::size_t set_name_offset = 14;
constexpr std::size_t set_name_size = 66;

struct medium {
    std::string shown;  // as the person gave it
    std::string host;   // absolute
    bool image = false;
    // For an image: its own directory in the temporary one, and what its
    // last copy-out found, kept while the image is the same file, so that
    // each image is read once.
    std::string copy_dir;
    std::size_t image_index = 0;   // among the images, from 0
    bool scanned = false;
    bool has_copy = false;
    struct stat seen {};
    bool has_header = false;
    unsigned char header[header_size] = {};
};

struct changer {
    bool active = false;
    bool defaults = false;  // the directory of drive A: and its numbered siblings
    std::string volume_name;       // code page 437
    std::string volume_host_name;  // UTF-8
    std::vector<medium> media;
    std::string parent, stem;      // of a numbered program directory
    bool set_known = false;
    std::string set_name;          // of the set's first volume
    std::string temp_dir;          // made when images are loaded
    std::size_t in_drive = 0;      // index into media
};

std::mutex changer_mutex;
changer state;

// What the cleanup removes: the copies, their directories and the
// temporary directory, in that order.  Fixed before any of them exists and
// never changed while the changer is set up, so that the cleanup needs no
// allocation and may run from a signal handler.
std::vector<std::string> cleanup_files, cleanup_dirs;
// The copy-out running for each image, or 0.  A copy-out still running
// when the process ends is ended first, so that it makes nothing after
// the cleanup.
std::unique_ptr<std::atomic<long>[]> copy_pids;
std::size_t copy_pid_count;

void remove_temporaries()
{
    for (std::size_t i = 0; i < copy_pid_count; i++) {
        long pid = copy_pids[i].exchange(0);
        if (pid > 0) {
            kill(static_cast<pid_t>(pid), SIGKILL);
            waitpid(static_cast<pid_t>(pid), nullptr, 0);
        }
    }
    for (const std::string &path : cleanup_files)
        unlink(path.c_str());
    for (const std::string &path : cleanup_dirs)
        rmdir(path.c_str());
}

void on_fatal_signal(int sig)
{
    remove_temporaries();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::string copy_of(const medium &m) { return m.copy_dir + "/" + state.volume_host_name; }

// One directory for the copy of each image's volume file.
bool make_temp_dirs(std::string *error)
{
    state.temp_dir = make_private_dir("installer-disks", error);
    if (state.temp_dir.empty())
        return false;
    std::vector<std::string> files, dirs;
    std::size_t n = 0;
    for (medium &m : state.media) {
        if (!m.image)
            continue;
        m.image_index = n++;
        m.copy_dir = state.temp_dir + "/" + std::to_string(n);
        files.push_back(copy_of(m));
        dirs.push_back(m.copy_dir);
    }
    dirs.push_back(state.temp_dir);
    cleanup_files = std::move(files);
    cleanup_dirs = std::move(dirs);
    copy_pids = std::make_unique<std::atomic<long>[]>(n);
    copy_pid_count = n;
    for (medium &m : state.media) {
        if (m.image && mkdir(m.copy_dir.c_str(), 0700) != 0) {
            *error = "cannot make " + m.copy_dir + ": " + std::strerror(errno);
            remove_temporaries();
            return false;
        }
    }
    at_process_end(remove_temporaries);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            std::signal(sig, on_fatal_signal);
    }
    return true;
}

std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

std::string fold(const std::string &cp437)
{
    std::string out = cp437;
    for (char &c : out)
        c = static_cast<char>(cp437_upper(static_cast<unsigned char>(c)));
    return out;
}

bool read_header(const std::string &path, unsigned char *header);

// mtools reads the image; its own configuration files are left out so
// that a person's drive settings cannot change what an image holds, and
// the check of the boot sector's geometry is skipped, as images made by
// other tools often fail it.
const std::vector<std::string> &mtools_environment()
{
    static const std::vector<std::string> env = {"MTOOLSRC=/dev/null", "MTOOLS_SKIP_CHECK=1"};
    return env;
}

std::vector<std::string> copy_out_command(const medium &m)
{
    return {"mcopy", "-n", "-i", m.host, "::" + state.volume_host_name, copy_of(m)};
}

// Takes in what a copy-out left: the header of the copy, if any.
void note_copy(medium &m, const struct stat &image, bool copied)
{
    m.scanned = true;
    m.seen = image;
    m.has_header = copied && read_header(copy_of(m), m.header);
    m.has_copy = m.has_header;
    if (!m.has_copy)
        unlink(copy_of(m).c_str());
}

// Waits for the copy-out started for m, if one runs, and takes in what it
// left.
void settle(medium &m)
{
    if (!m.image || m.image_index >= copy_pid_count)
        return;
    long pid = copy_pids[m.image_index].load();
    if (pid <= 0)
        return;
    int status = finish_tool(pid);
    copy_pids[m.image_index].store(0);
    note_copy(m, m.seen, status == 0);
}

// Copies an image's volume file out again (after a change of the image,
// or when its copy was dropped).
void copy_out(medium &m)
{
    settle(m);
    struct stat st;
    if (stat(m.host.c_str(), &st) != 0) {
        m.scanned = false;
        m.has_header = m.has_copy = false;
        return;
    }
    unlink(copy_of(m).c_str());
    note_copy(m, st, run_tool(copy_out_command(m), mtools_environment(), nullptr, nullptr) == 0);
}

// Starts the copy-out of every image at once and returns: most of the
// time goes to starting the tool, and the copies of the later disks are
// made while the first ones are installed.  Each is waited for when its
// image is first looked at.
void start_copy_outs()
{
    for (medium &m : state.media) {
        if (!m.image)
            continue;
        stat(m.host.c_str(), &m.seen);
        m.scanned = true;
        copy_pids[m.image_index].store(start_tool(copy_out_command(m), mtools_environment()));
    }
}

bool read_header(const std::string &path, unsigned char *header)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t got = 0;
    while (got < header_size) {
        ssize_t n = read(fd, header + got, header_size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    return got == header_size;
}

// The volume file of a folder, found as the file layer finds names: the
// exact name first, else one that differs only in case.
std::string folder_volume(const std::string &dir)
{
    std::string exact = dir + "/" + state.volume_host_name;
    struct stat st;
    if (lstat(exact.c_str(), &st) == 0)
        return exact;
    std::string wanted = fold(state.volume_name);
    std::string found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string cp437;
            if (utf8_to_cp437(e->d_name, &cp437) && fold(cp437) == wanted && (found.empty() || e->d_name < found))
                found = e->d_name;
        }
        closedir(d);
    }
    return found.empty() ? std::string() : dir + "/" + found;
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The header of a medium's volume file; an image is copied out again
// only when it is no longer the file that was copied.
bool medium_header(medium &m, unsigned char *header)
{
    if (!m.image) {
        std::string path = folder_volume(m.host);
        return !path.empty() && read_header(path, header);
    }
    settle(m);
    struct stat st;
    if (!m.scanned || stat(m.host.c_str(), &st) != 0 || !same_file(st, m.seen))
        copy_out(m);
    std::memcpy(header, m.header, header_size);
    return m.has_header;
}

std::string header_set_name(const unsigned char *header)
{
    const char *name = reinterpret_cast<const char *>(header + set_name_offset);
    return std::string(name, strnlen(name, set_name_size));
}

int header_version(const unsigned char *header) { return static_cast<std::int16_t>(header[0] | header[1] << 8); }
int header_disk(const unsigned char *header) { return static_cast<std::int16_t>(header[2] | header[3] << 8); }

bool holds_disk(const unsigned char *header, int disk)
{
    if (header_version(header) != format_version || header_disk(header) != disk)
        return false;
    // Until a first volume has been seen, any set's volume counts, and a
    // set without a name takes any.
    return !state.set_known || state.set_name.empty() || header_set_name(header) == state.set_name;
}

// A medium as the status line names it: as the person gave it, in code
// page 437, its start left out when it is long.
std::string shown_medium(const medium &m)
{
    std::string shown = m.shown;
    if (shown.size() > 100)
        shown = "..." + shown.substr(shown.size() - 97);
    std::string cp437;
    if (utf8_to_cp437(shown, &cp437))
        return cp437;
    for (char &c : shown) {
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '?';
    }
    return shown;
}

// Why a medium with the disk's number does not hold the disk.
std::string passed_over_reason(const medium &m, const unsigned char *header, int disk)
{
    std::string why = shown_medium(m) + " holds Disk " + std::to_string(disk);
    if (header_version(header) != format_version)
        return why + " of format version " + std::to_string(header_version(header)) + ", not " +
               std::to_string(format_version);
    std::string name = header_set_name(header);
    return why + (name.empty() ? " without a set name" : " of " + name) + ", not of " + state.set_name;
}

void take_set(const unsigned char *header, int disk)
{
    if (disk == 1 && !state.set_known) {
        state.set_known = true;
        state.set_name = header_set_name(header);
    }
}

// Puts m in the drive; an image whose copy was dropped is copied out
// again and must still hold the disk.  The copy of an image taken out of
// the drive is dropped: the reader is done with it.
bool put_in_drive(medium &m, int disk, bool any_version = false)
{
    if (m.image && !m.has_copy) {
        copy_out(m);
        if (!m.has_header || !(holds_disk(m.header, disk) || (any_version && header_disk(m.header) == disk)))
            return false;
    }
    auto index = static_cast<std::size_t>(&m - state.media.data());
    if (state.in_drive < state.media.size() && state.in_drive != index && state.media[state.in_drive].image) {
        medium &out = state.media[state.in_drive];
        unlink(copy_of(out).c_str());
        out.has_copy = false;
    }
    drive_map_set('A', m.image ? m.copy_dir : m.host);
    state.in_drive = index;
    return true;
}

// Splits a directory name that ends in a number (DISK1, "Disk 1",
// SET_1) into its stem and the number.
bool numbered_name(const std::string &name, std::string *stem, long *number)
{
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
        digits--;
    if (digits == name.size() || name.size() - digits > 6 || name[digits] == '0')
        return false;
    *number = std::strtol(name.c_str() + digits, nullptr, 10);
    std::size_t end = digits;
    if (end > 0 && (name[end - 1] == ' ' || name[end - 1] == '_' || name[end - 1] == '-'))
        end--;
    if (end == 0)
        return false;
    *stem = name.substr(0, end);
    return true;
}

bool same_stem(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The program's directory and the numbered folders beside it, read anew.
void refresh_siblings()
{
    if (!state.defaults || state.stem.empty())
        return;
    state.media.resize(1);
    std::vector<std::pair<long, std::string>> found;
    if (DIR *d = opendir(state.parent.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string stem;
            long number;
            if (!numbered_name(e->d_name, &stem, &number) || number < 2 || !same_stem(stem, state.stem))
                continue;
            std::string path = state.parent + "/" + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                found.emplace_back(number, e->d_name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    for (const auto &[number, name] : found) {
        medium m;
        m.shown = name;
        m.host = state.parent + "/" + name;
        state.media.push_back(std::move(m));
    }
}

bool load_locked(int disk, std::string *passed_over)
{
    refresh_siblings();
    std::size_t numbered = 0;         // media passed over that have the disk's number
    medium *other_version = nullptr;  // the first of them of another version
    std::string reason;
    for (medium &m : state.media) {
        unsigned char header[header_size];
        if (!medium_header(m, header))
            continue;
        if (holds_disk(header, disk)) {
            if (put_in_drive(m, disk)) {
                take_set(header, disk);
                return true;
            }
            continue;
        }
        if (header_disk(header) != disk)
            continue;
        numbered++;
        if (header_version(header) != format_version && other_version == nullptr)
            other_version = &m;
        if (reason.empty())
            reason = passed_over_reason(m, header, disk);
    }
    // The installer reads the one volume of another version, to say so
    // and stop, rather than ask for a disk that is not there.
    if (numbered == 1 && other_version != nullptr && put_in_drive(*other_version, disk, true))
        return true;
    if (passed_over != nullptr)
        *passed_over = reason;
    return false;
}

// Checks a given path: a folder, or a file that can be read.  Whether
// mtools reads it as an image is seen when the volume file is copied out;
// one it cannot read holds no disk.  Returns an empty text or the reason.
std::string check_medium(medium &m)
{
    struct stat st;
    if (stat(m.host.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return std::string();
    if (!S_ISREG(st.st_mode))
        return "it is neither a folder nor a floppy image";
    // A volume file stands for the folder that holds it: the diskette.
    if (m.host.size() > 4 && strcasecmp(m.host.c_str() + m.host.size() - 4, ".arc") == 0) {
        std::size_t slash = m.host.find_last_of('/');
        m.host = slash == 0 ? "/" : m.host.substr(0, slash);
        return std::string();
    }
    int fd = open(m.host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string("it cannot be read: ") + std::strerror(errno);
    close(fd);
    m.image = true;
    return std::string();
}

}  // namespace

int disk_changer_init(const std::vector<std::string> &disk_paths, const char *disks_setting,
                      const std::string &volume_name)
{
    std::lock_guard<std::mutex> lock(changer_mutex);
    state = changer{};
    state.volume_name = volume_name;
    state.volume_host_name = cp437_to_utf8(volume_name);

    std::vector<std::string> paths = disk_paths;
    const char *source = "--disk";
    if (paths.empty() && disks_setting != nullptr) {
        paths = split_setting(disks_setting);
        source = "INSTALLER_DISKS";
    }
    if (paths.empty()) {
        state.defaults = true;
        medium m;
        m.host = drive_host_directory('A');
        m.shown = m.host;
        std::size_t slash = m.host.find_last_of('/');
        long number;
        if (slash != std::string::npos && numbered_name(m.host.substr(slash + 1), &state.stem, &number) && number == 1)
            state.parent = slash == 0 ? "/" : m.host.substr(0, slash);
        else
            state.stem.clear();
        state.media.push_back(std::move(m));
    } else {
        for (const std::string &path : paths) {
            medium m;
            m.shown = path;
            m.host = absolute(path);
            std::string wrong = check_medium(m);
            if (!wrong.empty()) {
                error_output(("INSTALL: " + std::string(source) + " " + path +
                              ": not a folder nor a readable floppy image (" + wrong + ")\n").c_str());
                state = changer{};
                return 2;
            }
            state.media.push_back(std::move(m));
        }
        bool images = std::any_of(state.media.begin(), state.media.end(), [](const medium &m) { return m.image; });
        std::string error;
        if (images && !make_temp_dirs(&error)) {
            error_output(("INSTALL: " + error + "\n").c_str());
            state = changer{};
            return 2;
        }
        start_copy_outs();
    }
    state.active = true;

    if (!load_locked(1, nullptr) && !state.defaults) {
        // No medium holds disk 1: the first is in the drive, and the
        // installer's own check tells the person what it holds.
        medium &first = state.media.front();
        settle(first);
        if (first.image && !first.has_copy)
            copy_out(first);
        drive_map_set('A', first.image ? first.copy_dir : first.host);
        state.in_drive = 0;
    }
    return 0;
}

bool disk_changer_load(int disk, std::string *passed_over)
{
    std::lock_guard<std::mutex> lock(changer_mutex);
    if (passed_over != nullptr)
        passed_over->clear();
    return state.active && load_locked(disk, passed_over);
}

bool disk_changer_add(const std::string &path, std::string *why)
{
    std::lock_guard<std::mutex> lock(changer_mutex);
    if (!state.active) {
        *why = "there is no drive to load it into";
        return false;
    }
    medium m;
    m.shown = path;
    m.host = absolute(path);
    std::string problem = check_medium(m);
    if (!problem.empty()) {
        *why = path + ": " + problem;
        return false;
    }
    if (m.image) {
        // With no image loaded at start there is no temporary directory
        // yet; made now, it has none of theirs to lose.
        if (state.temp_dir.empty() && !make_temp_dirs(why))
            return false;
        // Its own directory beside those of the images loaded at start;
        // no copy-out of the start runs under its index.
        m.image_index = copy_pid_count + state.media.size();
        m.copy_dir = state.temp_dir + "/added" + std::to_string(state.media.size());
        if (mkdir(m.copy_dir.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = path + ": " + std::strerror(errno);
            return false;
        }
        cleanup_files.insert(cleanup_files.begin(), copy_of(m));
        cleanup_dirs.insert(cleanup_dirs.begin(), m.copy_dir);
        copy_out(m);
    }
    // Looked at first: the person chose it for the disk asked for.
    state.media.insert(state.media.begin(), std::move(m));
    if (state.in_drive < state.media.size() - 1)
        state.in_drive++;
    return true;
}

bool disk_changer_set_size(int *disks, long long *bytes)
{
    std::lock_guard<std::mutex> lock(changer_mutex);
    if (!state.active)
        return false;
    refresh_siblings();
    long long sum = 0;
    // A set has at most as many disks as there are media.
    for (int disk = 1; disk <= static_cast<int>(state.media.size()); disk++) {
        bool found = false;
        for (medium &m : state.media) {
            unsigned char header[header_size];
            if (!medium_header(m, header) || !holds_disk(header, disk))
                continue;
            std::string path = m.image ? (m.has_copy ? copy_of(m) : std::string()) : folder_volume(m.host);
            struct stat st;
            if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            sum += st.st_size;
            found = true;
            if (header[last_volume_offset] == 'Y') {
                *disks = disk;
                *bytes = sum;
                return true;
            }
            break;
        }
        if (!found)
            return false;
    }
    return false;
}

bool disk_changer_uses_defaults()
{
    std::lock_guard<std::mutex> lock(changer_mutex);
    return state.active && state.defaults;
}
