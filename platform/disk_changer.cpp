#include "platform/disk_changer.h"

#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/run_tool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// The copy of the next disk's image, made on a thread of its own while the
// current disk is installed: the reader's output into the copy, at most
// limit bytes in all.  The thread closes out; in stays the medium's.
struct pump_job {
    int in = -1;
    int out = -1;
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool ok = false;
};

struct medium {
    std::string shown;  // as the person gave it
    std::string host;   // absolute
    bool image = false;
    // For an image: its own directory in the temporary one, the link
    // through which mtools opens it, and what its reader found, kept while
    // the image is the same file, so that each image is read once.  The
    // reader (mtype) is started at once for every image; its header is
    // taken when the image is first looked at, and the rest of the volume
    // file stays in the reader's pipe until the image goes into the drive,
    // or holds the disk after the one in the drive (copy_ahead).
    std::string copy_dir;
    std::string link;
    std::size_t image_index = 0;   // among the images, from 0
    bool scanned = false;          // a reader was started for the image seen
    bool header_taken = false;     // what the reader gave of the header is in has_header
    int reader_fd = -1;            // the reader's output while it runs
    // The copy being made ahead, or null; waited for before it goes, so
    // that its thread never outlives it.
    std::unique_ptr<pump_job> pump;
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

// Timed, so that the cleanup at the process end waits for a copy
// under way but never hangs.
std::timed_mutex changer_mutex;
changer state;

// What the cleanup removes: the copies and the links to the images, the
// copies' directories and the temporary directory, in that order.  Fixed before any of them exists and
// never changed while the changer is set up, so that the cleanup needs no
// allocation and may run from a signal handler.
std::vector<std::string> cleanup_files, cleanup_dirs;
// The reader running for each image, or 0.  A reader still running when
// the process ends is ended first.
std::unique_ptr<std::atomic<long>[]> copy_pids;
std::size_t copy_pid_count;

void end_copy_outs()
{
    for (std::size_t i = 0; i < copy_pid_count; i++) {
        long pid = copy_pids[i].exchange(0);
        if (pid > 0) {
            kill(static_cast<pid_t>(pid), SIGKILL);
            waitpid(static_cast<pid_t>(pid), nullptr, 0);
        }
    }
}

void remove_files()
{
    for (const std::string &path : cleanup_files)
        unlink(path.c_str());
    for (const std::string &path : cleanup_dirs)
        rmdir(path.c_str());
}

// The cleanup at the process end, from whatever thread ends it.  The
// changer is held from then on, so that the worker, which may still run,
// makes no copy after the removal.
void remove_temporaries()
{
    static std::atomic<bool> held{false};
    end_copy_outs();
    if (!held.exchange(true))
        (void)changer_mutex.try_lock_for(std::chrono::seconds(2));
    end_copy_outs();
    remove_files();
}

std::string copy_of(const medium &m) { return m.copy_dir + "/" + state.volume_host_name; }

// The set's table of contents beside the volume file: its stem with .TOC.
std::string table_host_name()
{
    std::string stem = state.volume_host_name.substr(0, state.volume_host_name.rfind('.'));
    return stem + ".TOC";
}

// Each image is reached through a link of ours, whose name mtools cannot
// misread ("@@" in an image's name is an offset to it).
std::string link_of(std::size_t n) { return state.temp_dir + "/" + std::to_string(n) + ".img"; }

// One directory for the copy of each image's volume file.
// Images that Browse may add at the prompts of one run.
constexpr std::size_t ADDED_IMAGE_SLOTS = 16;
std::size_t images_added = 0;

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
        m.link = link_of(n);
        files.push_back(copy_of(m));
        files.push_back(m.copy_dir + "/" + table_host_name());
        files.push_back(m.copy_dir + "/" + table_host_name() + ".minisig");
        files.push_back(m.link);
        dirs.push_back(m.copy_dir);
    }
    dirs.push_back(state.temp_dir);
    cleanup_files = std::move(files);
    cleanup_dirs = std::move(dirs);
    // And slots for the images that Browse adds at a prompt.
    n += ADDED_IMAGE_SLOTS;
    copy_pids = std::make_unique<std::atomic<long>[]>(n);
    copy_pid_count = n;
    for (medium &m : state.media) {
        if (m.image && mkdir(m.copy_dir.c_str(), 0700) != 0) {
            *error = "cannot make " + m.copy_dir + ": " + std::strerror(errno);
            remove_files();
            return false;
        }
        if (m.image && symlink(m.host.c_str(), m.link.c_str()) != 0) {
            *error = "cannot make " + m.link + ": " + std::strerror(errno);
            remove_files();
            return false;
        }
    }
    at_process_end(remove_temporaries);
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

// mtools reads the image with nothing of the person's configuration: no
// ~/.mtoolsrc (HOME is the private directory; MTOOLSRC only adds a
// file), no MTOOLS_* setting, no current directory of mtools' own, so
// that a person's drive settings cannot change what an image holds; the
// check of the boot sector's geometry is skipped, as images made by other
// tools often fail it.
std::vector<std::string> mtools_environment()
{
    return {"MTOOLS_*", "MCWD", "MTOOLSRC=/dev/null", "HOME=" + state.temp_dir, "MTOOLS_SKIP_CHECK=1"};
}

bool write_all(int fd, const unsigned char *data, std::size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copies what in gives to out until its end, *written counting, and
// fails once more than limit bytes would be written.
bool pump_rest(int in, int out, std::uint64_t *written, std::uint64_t limit)
{
    // On the heap: the installation worker that runs the changer has the
    // old system's small stack.
    std::vector<unsigned char> buffer(65536);
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        *written += static_cast<std::uint64_t>(n);
        if (*written > limit || !write_all(out, buffer.data(), static_cast<std::size_t>(n)))
            return false;
    }
}

void run_pump(void *argument)
{
    auto *job = static_cast<pump_job *>(argument);
    bool ok = pump_rest(job->in, job->out, &job->written, job->limit);
    ok = close(job->out) == 0 && ok;
    std::lock_guard<std::mutex> lock(job->mutex);
    job->ok = ok;
    job->done = true;
    job->ended.notify_all();
}

// Waits for the copy made ahead of m, if one is under way; returns
// whether it went well (false without one).
bool wait_for_pump(medium &m)
{
    if (!m.pump)
        return false;
    std::unique_lock<std::mutex> lock(m.pump->mutex);
    m.pump->ended.wait(lock, [&] { return m.pump->done; });
    bool ok = m.pump->ok;
    lock.unlock();
    m.pump.reset();
    return ok;
}

// Ends m's reader, if one runs, and forgets what it would have given.
void end_reader(medium &m)
{
    long pid = copy_pid_count > 0 ? copy_pids[m.image_index].exchange(0) : 0;
    if (pid > 0)
        kill(static_cast<pid_t>(pid), SIGKILL);
    if (m.pump) {
        wait_for_pump(m);
        unlink(copy_of(m).c_str());
    }
    if (m.reader_fd >= 0)
        close(m.reader_fd);
    m.reader_fd = -1;
    if (pid > 0)
        finish_tool(pid);
}

// Starts the reader of m's volume file (anew after a change of the image,
// or when its copy was dropped): mtype writes the file to a pipe.
void start_reader(medium &m)
{
    end_reader(m);
    if (m.has_copy)
        unlink(copy_of(m).c_str());
    m.header_taken = m.has_header = m.has_copy = false;
    m.scanned = stat(m.host.c_str(), &m.seen) == 0;
    // An image that has become a FIFO or a device would keep mtools, and
    // the search, waiting: it holds no disk.
    if (!m.scanned || !S_ISREG(m.seen.st_mode))
        return;
    int fd = -1;
    long pid = start_tool_reading({"mtype", "-i", m.link, "::/" + state.volume_host_name}, mtools_environment(), &fd);
    if (pid > 0) {
        copy_pids[m.image_index].store(pid);
        m.reader_fd = fd;
        // Most of a diskette's volume file then waits in the pipe, read
        // out of every image at once beside the installation, instead of
        // one image after the other when its disk comes; in the kernel's
        // memory, not in TMPDIR, and for the first 32 images only, so that
        // a long list of images cannot tie up more than 32 MiB of it.
        if (m.image_index < 32)
            (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    }
}

// Reads up to n bytes; returns how many came before the end or an error.
std::size_t read_up_to(int fd, unsigned char *buffer, std::size_t n)
{
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buffer + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Takes m's header from its reader, once per reader.
void settle(medium &m)
{
    if (!m.image || m.header_taken)
        return;
    m.header_taken = true;
    m.has_header = m.reader_fd >= 0 && read_up_to(m.reader_fd, m.header, header_size) == header_size;
    if (!m.has_header)
        end_reader(m);
}

// Writes m's volume file into its copy, from the reader (started again
// when it has ended, and then holding the header read anew).  A volume
// file larger than the image that holds it is no volume file: it counts
// as none, and no more of it than the image's size is ever written.
bool take_copy(medium &m)
{
    if (m.has_copy)
        return true;
    std::string copy = copy_of(m);
    bool ok;
    if (m.pump) {
        ok = wait_for_pump(m);
    } else {
        if (m.reader_fd < 0) {
            start_reader(m);
            settle(m);
        }
        if (!m.has_header)
            return false;
        auto limit = static_cast<std::uint64_t>(m.seen.st_size);
        int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        std::uint64_t written = header_size;
        ok = out >= 0 && header_size <= limit && write_all(out, m.header, header_size) &&
             pump_rest(m.reader_fd, out, &written, limit);
        if (out >= 0 && close(out) != 0)
            ok = false;
    }
    close(m.reader_fd);
    m.reader_fd = -1;
    long pid = copy_pids[m.image_index].exchange(0);
    if (!ok && pid > 0)
        kill(static_cast<pid_t>(pid), SIGKILL);
    ok = finish_tool(pid) == 0 && ok;
    if (!ok) {
        unlink(copy.c_str());
        m.has_header = false;
    }
    m.has_copy = ok;
    return ok;
}

// Starts the copy of m on a thread of its own, so that it is made while
// the disk before it is installed: at most one disk ahead.
void copy_ahead(medium &m)
{
    if (!m.image || m.has_copy || m.pump || m.reader_fd < 0 || !m.has_header)
        return;
    auto job = std::make_unique<pump_job>();
    job->in = m.reader_fd;
    job->limit = static_cast<std::uint64_t>(m.seen.st_size);
    job->written = header_size;
    std::string copy = copy_of(m);
    job->out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (job->out < 0)
        return;
    if (header_size > job->limit || !write_all(job->out, m.header, header_size)) {
        close(job->out);
        unlink(copy.c_str());
        return;
    }
    if (thread_start(run_pump, 64 * 1024, job.get()) < 0) {
        close(job->out);
        unlink(copy.c_str());
        return;
    }
    m.pump = std::move(job);
}

// Starts the reader of every image at once and returns: most of the time
// goes to starting the tool, and it is spent beside the installation of
// the first disks.
void start_copy_outs()
{
    for (medium &m : state.media) {
        if (m.image)
            start_reader(m);
    }
}

// The header of a folder's volume file.  One that is not a regular file
// (a FIFO, a device) is no volume file, and is never waited on.
bool read_header(const std::string &path, unsigned char *header)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    bool whole = regular && read_up_to(fd, header, header_size) == header_size;
    close(fd);
    return whole;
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
    struct stat st;
    if (!m.scanned || stat(m.host.c_str(), &st) != 0 || !same_file(st, m.seen))
        start_reader(m);
    settle(m);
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
        if (!take_copy(m) || !(holds_disk(m.header, disk) || (any_version && header_disk(m.header) == disk)))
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

disk_volume_test volume_test = nullptr;

// The further test of the set's table of contents, on the volume file the
// medium would put in the drive.
bool passes_volume_test(medium &m, int disk)
{
    if (!volume_test)
        return true;
    // An image's volume is copied out for it: it is the one the drive
    // would get.
    if (m.image && !m.has_copy)
        take_copy(m);
    std::string path = m.image ? (m.has_copy ? copy_of(m) : std::string()) : folder_volume(m.host);
    return !path.empty() && volume_test(path.c_str(), disk);
}

// Gives the regular file at path to reading; whether it was taken whole.
bool read_volume_file(const std::string &path, volume_reading &reading)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::vector<unsigned char> buffer(65536);
    while (whole) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        whole = reading.take(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return whole;
}

// Gives m's volume file to reading.  An image without a copy is read from
// its reader, which is then started again, so that the image is read as
// it was before when it goes into the drive, or is copied ahead.
bool read_medium_volume(medium &m, volume_reading &reading)
{
    if (!m.image)
        return read_volume_file(folder_volume(m.host), reading);
    if (m.has_copy || m.pump)
        return take_copy(m) && read_volume_file(copy_of(m), reading);
    if (m.reader_fd < 0) {
        start_reader(m);
        settle(m);
    }
    if (!m.has_header)
        return false;
    // No more than the image's size, as for a copy.
    auto limit = static_cast<std::uint64_t>(m.seen.st_size);
    std::uint64_t taken = header_size;
    bool whole = header_size <= limit && reading.take(m.header, header_size);
    std::vector<unsigned char> buffer(65536);
    while (whole) {
        ssize_t n = read(m.reader_fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        taken += static_cast<std::uint64_t>(n);
        whole = taken <= limit && reading.take(buffer.data(), static_cast<std::size_t>(n));
    }
    long pid = copy_pids[m.image_index].exchange(0);
    if (!whole && pid > 0)
        kill(static_cast<pid_t>(pid), SIGKILL);
    close(m.reader_fd);
    m.reader_fd = -1;
    if (pid > 0 && finish_tool(pid) != 0)
        whole = false;
    start_reader(m);
    return whole;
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
            // A medium the set's table of contents does not know as this
            // disk is passed over, and the prompt says why.
            if (!passes_volume_test(m, disk)) {
                numbered++;
                if (reason.empty())
                    reason = shown_medium(m) + " holds a Disk " + std::to_string(disk) +
                             " that is not the one of this set, or is damaged";
                continue;
            }
            if (put_in_drive(m, disk)) {
                take_set(header, disk);
                // The image of the next disk is copied while this one is
                // read.
                for (medium &next : state.media) {
                    if (next.image && &next != &m && medium_header(next, header) && holds_disk(header, disk + 1)) {
                        copy_ahead(next);
                        break;
                    }
                }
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
    std::lock_guard<std::timed_mutex> lock(changer_mutex);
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
        if (first.image)
            take_copy(first);
        drive_map_set('A', first.image ? first.copy_dir : first.host);
        state.in_drive = 0;
    }
    return 0;
}

bool disk_changer_load(int disk, std::string *passed_over)
{
    std::lock_guard<std::timed_mutex> lock(changer_mutex);
    if (passed_over != nullptr)
        passed_over->clear();
    return state.active && load_locked(disk, passed_over);
}

bool disk_changer_add(const std::string &path, std::string *why)
{
    std::lock_guard<std::timed_mutex> lock(changer_mutex);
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
        // One of the slots kept for images added at a prompt.
        if (images_added >= ADDED_IMAGE_SLOTS) {
            *why = path + ": no more images can be loaded";
            return false;
        }
        m.image_index = copy_pid_count - ADDED_IMAGE_SLOTS + images_added;
        m.copy_dir = state.temp_dir + "/" + std::to_string(m.image_index + 1);
        m.link = link_of(m.image_index + 1);
        if ((mkdir(m.copy_dir.c_str(), 0700) != 0 && errno != EEXIST) ||
            (symlink(m.host.c_str(), m.link.c_str()) != 0 && errno != EEXIST)) {
            *why = path + ": " + std::strerror(errno);
            return false;
        }
        images_added++;
        cleanup_files.insert(cleanup_files.begin(), {copy_of(m), m.copy_dir + "/" + table_host_name(), m.link});
        cleanup_dirs.insert(cleanup_dirs.begin(), m.copy_dir);
        start_reader(m);
    }
    // Looked at first: the person chose it for the disk asked for.
    state.media.insert(state.media.begin(), std::move(m));
    if (state.in_drive < state.media.size() - 1)
        state.in_drive++;
    return true;
}

bool disk_changer_set_size(int *disks, long long *bytes)
{
    std::lock_guard<std::timed_mutex> lock(changer_mutex);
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
            // An image's volume file is as long as its header says no
            // more; its size is the one mtools lists, which the copy has
            // only once written: an image's disk makes the total unknown.
            std::string path = m.image ? std::string() : folder_volume(m.host);
            struct stat st;
            if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return false;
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

int disk_changer_read_volumes(volume_reading &reading)
{
    std::lock_guard<std::timed_mutex> lock(changer_mutex);
    if (!state.active)
        return 0;
    refresh_siblings();
    int read = 0;
    for (medium &m : state.media) {
        unsigned char header[header_size];
        if (!medium_header(m, header))
            continue;
        read++;
        if (!reading.next(read_medium_volume(m, reading)))
            break;
    }
    return read;
}

void disk_changer_set_volume_test(disk_volume_test test)
{
    std::lock_guard<std::timed_mutex> lock(changer_mutex);
    volume_test = test;
}

bool disk_changer_show_table_of_contents()
{
    std::lock_guard<std::timed_mutex> lock(changer_mutex);
    if (!state.active || state.in_drive >= state.media.size() || !state.media[state.in_drive].image)
        return true;
    const medium &m = state.media[state.in_drive];
    std::string to = m.copy_dir + "/" + table_host_name();
    // Its signature beside it, when the set is signed; a copy left from an
    // earlier look must not speak for this one.
    std::string signature = to + ".minisig";
    unlink(signature.c_str());
    run_tool({"mcopy", "-n", "-i", m.link, "::" + table_host_name() + ".minisig", signature}, mtools_environment(),
             nullptr, nullptr);
    unlink(to.c_str());
    return run_tool({"mcopy", "-n", "-i", m.link, "::" + table_host_name(), to}, mtools_environment(), nullptr,
                    nullptr) == 0;
}

bool disk_changer_uses_defaults()
{
    std::lock_guard<std::timed_mutex> lock(changer_mutex);
    return state.active && state.defaults;
}
