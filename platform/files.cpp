// Files, directories, attributes and last-write times in the old system's
// terms, over POSIX.
#include "platform/files.h"
#include "platform/path_resolve.h"

#include "platform/local_time.h"

#include "platform/process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Hidden, system and archived have no POSIX counterpart: they live in an
// extended attribute of our own, one byte holding those bits.
constexpr const char *attribute_xattr = "user.file_attributes";
constexpr ULONG xattr_bits = FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;

// Handles are indexes into a table of our own, so that a handle that is not
// open can never reach a descriptor that something else owns.
constexpr int handle_slots = 64;
std::mutex handles_mutex;
std::array<int, handle_slots> handle_fds = [] {
    std::array<int, handle_slots> fds;
    fds.fill(-1);
    return fds;
}();

// A staged handle writes to a temporary file beside its real name.  Both
// names live in dir_fd, the directory as it was when the file was made;
// the rename finds the directory again beneath the drive's root and takes
// place only if it is still that one.  Guarded by handles_mutex, which is
// also held across the creation, the rename and the removal of a
// temporary file, so that the cleanup at the process end never misses one
// being made.
// A directory descriptor that the waiting files of one directory share.
struct directory_ref {
    int fd;
    explicit directory_ref(int f) : fd(f) {}
    directory_ref(const directory_ref &) = delete;
    directory_ref &operator=(const directory_ref &) = delete;
    ~directory_ref() { close(fd); }
};

struct staged_file {
    std::shared_ptr<directory_ref> dir;
    int dir_fd() const { return dir ? dir->fd : -1; }
    dev_t dir_dev = 0;
    ino_t dir_ino = 0;
    std::string root;          // to find the directory again
    std::string dir_relative;
    std::string host_dir;      // for messages
    std::string temporary;     // empty once removed at the process end
    std::string target;
    off_t size = 0;
    bool replaces = false;     // an entry stood under the real name at the lookup
    bool watched = false;      // the cache of names watches the directory
    bool bits_known = false;   // the extended attribute holds xattr_bits, as set through the handle
    ULONG xattr_bits = 0;
    // What the calls through the handle left the file with, when they tell
    // it all: its inode, permissions and last-write time.
    bool status_known = false;
    ino_t inode = 0;
    mode_t mode = 0;
    time_t write_time = 0;
};
std::array<staged_file, handle_slots> staged_files;
bool staging_closed = false;
// Keeps file_commit's batch to the one file it was called for, against
// another thread committing at the same moment.
std::mutex commit_mutex;
constexpr off_t early_writeback_size = 1 << 20;

// Files whose data is whole, waiting under their temporary names for the
// flush that puts them in place, in the order they were committed.
std::vector<staged_file> waiting_files;
off_t waiting_bytes = 0;
std::size_t waiting_directories = 0;  // descriptors the waiting files hold
// The bounds of a batch: what a crash may cost, and the memory and the
// descriptors the waiting files hold.  Each flush waits for the disk, so
// a batch is large: a set of a few thousand files takes one or two.
constexpr std::size_t batch_files = 4096;
constexpr off_t batch_bytes = FILE_BATCH_BYTES;
constexpr std::size_t batch_directories = 256;

std::mutex hook_mutex;
file_fault_hook fault_hook;
void *fault_context;

long ask_hook(file_op op, long count)
{
    file_fault_hook hook;
    void *context;
    {
        std::lock_guard<std::mutex> lock(hook_mutex);
        hook = fault_hook;
        context = fault_context;
    }
    return hook != nullptr ? hook(op, count, context) : count;
}

// The error code that a Dos* call gives when the hook fails it, or 0.
ULONG hook_error(file_op op)
{
    long r = ask_hook(op, 0);
    if (r >= 0)
        return NO_ERROR;
    return r == -1 ? ERROR_ACCESS_DENIED : static_cast<ULONG>(-r);
}

// The permissions of each handle's file, once read, as the calls through
// the handle change them: the finishing of a member asks for them twice.
// Touched only by the thread that uses the handle.
std::array<bool, handle_slots> handle_mode_known{};
std::array<mode_t, handle_slots> handle_mode{};
std::array<ino_t, handle_slots> handle_inode{};
// The last-write time given through each handle, when one was.
std::array<bool, handle_slots> handle_time_known{};
std::array<time_t, handle_slots> handle_time{};

// The permissions of the file of handle (whose descriptor is fd).
bool mode_of_handle(int handle, int fd, mode_t *mode)
{
    if (!handle_mode_known[handle]) {
        struct stat st;
        if (fstat(fd, &st) != 0)
            return false;
        handle_mode[handle] = st.st_mode & 07777;
        handle_inode[handle] = st.st_ino;
        handle_mode_known[handle] = true;
    }
    *mode = handle_mode[handle];
    return true;
}

int add_handle(int fd)
{
    std::lock_guard<std::mutex> lock(handles_mutex);
    for (int h = 0; h < handle_slots; h++) {
        if (handle_fds[h] < 0) {
            handle_fds[h] = fd;
            handle_mode_known[h] = false;
            handle_time_known[h] = false;
            return h;
        }
    }
    close(fd);
    return -1;
}

std::atomic<long> handle_misses{0};
// The bytes written through each handle: a staged file's size, as its
// data is written in order from its start.
std::array<std::atomic<long long>, handle_slots> handle_written{};

int fd_of(int handle)
{
    int fd = -1;
    if (handle >= 0 && handle < handle_slots) {
        std::lock_guard<std::mutex> lock(handles_mutex);
        fd = handle_fds[handle];
    }
    if (fd < 0)
        handle_misses++;
    return fd;
}

// Closes a descriptor; Linux releases it even when close reports EINTR.
int close_fd(int fd) { return close(fd) == 0 || errno == EINTR ? 0 : -1; }

// Removes a temporary file of ours.  One that cannot be removed (its
// directory became read-only, say) is named on standard error, as nothing
// else would tell of it.
void remove_temporary(const staged_file &staged)
{
    if (unlinkat(staged.dir_fd(), staged.temporary.c_str(), 0) == 0 || errno == ENOENT)
        return;
    std::string text = "INSTALL: cannot remove the temporary file " + staged.host_dir + "/" + staged.temporary + ": " +
                       std::strerror(errno) + "\n";
    error_output(text.c_str());
}

void release(staged_file &staged) { staged = staged_file{}; }

// The temporary names: "<euro sign>INSTALL-<pid>-<start>-<random>.TMP".
// The euro sign is in no code page of the old system's, so no member can
// have such a name.  The random part (64 bits from getrandom) is what the
// other users of a shared target cannot guess; the process id and its
// start time (in clock ticks since boot, from /proc) let a later run tell
// a file of a process that has ended, even when its id was given to
// another process since.
struct name_source {
    bool ready = false;
    std::string prefix;
    unsigned char pool[64];
    std::size_t used = sizeof pool;
};
name_source names;

// The start time of process pid, or 0 when it cannot be read; -1 when
// there is no such process.
long long process_start_time(long pid)
{
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? -1 : 0;
    char text[1024];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // The name in parentheses may hold anything; the fields follow its
    // last ')'.  The start time is field 22, the 20th after the name.
    const char *p = std::strrchr(text, ')');
    if (p == nullptr)
        return 0;
    for (int field = 0; field < 20 && p != nullptr; field++)
        p = std::strchr(p + 1, ' ');
    return p != nullptr ? std::atoll(p + 1) : 0;
}

void forget_names_in_child() { names.ready = false; names.used = sizeof names.pool; }

std::string temporary_name()
{
    if (!names.ready) {
        static pthread_once_t once = PTHREAD_ONCE_INIT;
        pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, forget_names_in_child); });
        names.prefix = "\xe2\x82\xacINSTALL-" + std::to_string(getpid()) + "-" +
                       std::to_string(process_start_time(getpid())) + "-";
        names.ready = true;
    }
    if (names.used + 8 > sizeof names.pool) {
        std::size_t got = 0;
        while (got < sizeof names.pool) {
            ssize_t n = getrandom(names.pool + got, sizeof names.pool - got, 0);
            if (n < 0 && errno != EINTR)
                return std::string();
            if (n > 0)
                got += static_cast<std::size_t>(n);
        }
        names.used = 0;
    }
    char random[17];
    for (int i = 0; i < 8; i++)
        std::snprintf(random + 2 * i, 3, "%02x", names.pool[names.used + i]);
    // Bytes handed out are not kept: a name seen tells nothing of the next.
    std::memset(names.pool + names.used, 0, 8);
    names.used += 8;
    return names.prefix + random + ".TMP";
}

// Whether a temporary name is ours, of a process that has ended.  A
// process that cannot be checked counts as alive: its file stays.
bool is_stale_temporary(const char *name)
{
    static const char prefix[] = "\xe2\x82\xacINSTALL-";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0)
        return false;
    std::size_t length = std::strlen(name);
    if (length < sizeof prefix - 1 + 4 || std::strcmp(name + length - 4, ".TMP") != 0)
        return false;
    char *end;
    long pid = std::strtol(name + sizeof prefix - 1, &end, 10);
    if (pid <= 0 || *end != '-')
        return false;
    // The earlier form "<pid>-<number>" carries no start time.
    char *after;
    long long start = std::strtoll(end + 1, &after, 10);
    bool has_start = *after == '-';
    long long now = process_start_time(pid);
    if (now == -1)
        return true;
    if (now == 0 && access("/proc/self/stat", F_OK) != 0)
        return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    return has_start && now != 0 && now != start;
}

// The directories swept this run, by device and inode.
std::set<std::pair<dev_t, ino_t>> swept_directories;

// Removes the temporary files that killed runs of this user left in the
// directory: once per directory and run, before the first file is staged
// there.  Only regular files of our own user go.
void sweep_directory(int dir_fd, const struct stat &dir)
{
    if (!swept_directories.emplace(dir.st_dev, dir.st_ino).second)
        return;
    // The cache of names read the directory this run: what ended runs left
    // was there then, as nothing that has ended makes more.
    std::vector<std::string> seen;
    if (temporaries_seen(dir, &seen)) {
        for (const std::string &name : seen) {
            struct stat st;
            if (is_stale_temporary(name.c_str()) && fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && st.st_uid == geteuid())
                unlinkat(dir_fd, name.c_str(), 0);
        }
        return;
    }
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> stale;
    while (struct dirent *entry = readdir(listing)) {
        if (static_cast<unsigned char>(entry->d_name[0]) == 0xe2 && is_stale_temporary(entry->d_name))
            stale.push_back(entry->d_name);
    }
    for (const std::string &name : stale) {
        struct stat st;
        if (fstatat(dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            unlinkat(dirfd(listing), name.c_str(), 0);
    }
    closedir(listing);
}

// What the real name of a file just put in place holds, as
// file_query_entry tells it: its status as the calls through its handle
// left it (read back when they do not tell it all), and the bits of the
// extended attribute as they were set through its handle.  Kind none when
// that cannot be had.
entry_info placed_entry(int dir_fd, const staged_file &staged)
{
    entry_info info;
    if (!staged.bits_known)
        return info;
    struct stat st;
    if (staged.status_known) {
        // The rename put this very file under the name: the status that
        // its handle's calls gave it is what the name holds.
        st.st_mode = S_IFREG | staged.mode;
        st.st_size = staged.size;
        st.st_mtime = staged.write_time;
        st.st_ino = staged.inode;
    } else if (fstatat(dir_fd, staged.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return info;
    }
    info.kind = entry_kind::file;
    info.size = st.st_size;
    info.write_time = st.st_mtime;
    info.inode = st.st_ino;
    info.attributes = staged.xattr_bits | ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ? FILE_READONLY : 0);
    return info;
}

// Flushes the file systems of the waiting files and renames each over its
// real name, in the order they came.  A file whose directory is no longer
// the one it was made in (moved, or replaced by a link), or whose rename
// fails, is not put in place: its temporary file goes.  The positions of
// those land in failed.  When the flush fails nothing is renamed.
// What each placed file holds goes to placed, when given, read back from
// its real name.  Returns 0 or the flush's error code.  Under handles_mutex.
ULONG put_in_place_locked(std::vector<std::size_t> *failed, std::vector<entry_info> *placed_out = nullptr)
{
    if (placed_out != nullptr)
        placed_out->clear();
    if (waiting_files.empty())
        return NO_ERROR;
    std::vector<staged_file> batch = std::move(waiting_files);
    waiting_files.clear();
    waiting_bytes = 0;
    waiting_directories = 0;

    // Once for each file system; nearly always there is one.
    ULONG rc = hook_error(file_op::flush);
    std::set<dev_t> flushed;
    for (const staged_file &staged : batch) {
        if (rc != NO_ERROR)
            break;
        if (!flushed.insert(staged.dir_dev).second)
            continue;
        int fd = openat(staged.dir_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // A directory that may not be read: everything goes out.
            sync();
            continue;
        }
        if (syncfs(fd) != 0)
            rc = error_from_errno(errno);
        close(fd);
    }

    int fresh = -1;
    const staged_file *fresh_of = nullptr;
    std::vector<entry_info> *placed_info = placed_out;
    for (std::size_t i = 0; i < batch.size(); i++) {
        staged_file &staged = batch[i];
        bool placed = false;
        if (rc == NO_ERROR && !staged.temporary.empty() && ask_hook(file_op::rename, 0) >= 0) {
            // The directory is looked up again for each run of files in
            // it: a held descriptor follows the directory wherever it was
            // moved, and the file would take its name there.
            if (fresh_of == nullptr || fresh_of->dir_dev != staged.dir_dev || fresh_of->dir_ino != staged.dir_ino ||
                fresh_of->root != staged.root || fresh_of->dir_relative != staged.dir_relative) {
                if (fresh >= 0)
                    close(fresh);
                fresh = reopen_directory(staged.root, staged.dir_relative);
                struct stat st;
                if (fresh >= 0 && (fstat(fresh, &st) != 0 || st.st_dev != staged.dir_dev || st.st_ino != staged.dir_ino)) {
                    close(fresh);
                    fresh = -1;
                }
                fresh_of = &staged;
            }
            placed = fresh >= 0 && renameat(fresh, staged.temporary.c_str(), fresh, staged.target.c_str()) == 0;
        }
        if (placed_info != nullptr)
            placed_info->push_back(placed ? placed_entry(fresh, staged) : entry_info{});
        if (!placed) {
            if (!staged.temporary.empty())
                remove_temporary(staged);
            if (failed != nullptr)
                failed->push_back(i);
        }
    }
    if (fresh >= 0)
        close(fresh);
    // The renames sent events to the directories' watches.
    if (rc == NO_ERROR && std::any_of(batch.begin(), batch.end(), [](const staged_file &f) { return f.watched; }))
        note_own_changes();
    for (staged_file &staged : batch)
        release(staged);
    return rc;
}

// Closes a handle; a staged one joins the files waiting to be put in
// place when commit is set and nothing failed, else its temporary file is
// removed.  All of it under the lock, so that the cleanup at the process
// end sees the temporary file either in the tables or gone.  Returns 0;
// -1 when the handle was not open or the close failed; -2 when the file
// can no longer be put in place (the process is ending).
int end_handle(int handle, bool commit, long close_allowed)
{
    std::lock_guard<std::mutex> lock(handles_mutex);
    int fd = handle >= 0 && handle < handle_slots ? handle_fds[handle] : -1;
    if (fd < 0) {
        handle_misses++;
        return -1;
    }
    handle_fds[handle] = -1;
    staged_file staged = std::move(staged_files[handle]);
    staged_files[handle] = staged_file{};
    if (commit && staged.dir) {
        staged.size = static_cast<off_t>(handle_written[handle].load());
        staged.status_known = handle_mode_known[handle] && handle_time_known[handle];
        staged.inode = handle_inode[handle];
        staged.mode = handle_mode[handle];
        staged.write_time = handle_time[handle];
        // The data starts on its way to the disk now, so that the flush
        // of the batch finds less left to write; for small files the extra
        // request costs more than it saves.
        if (staged.size >= early_writeback_size)
            (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    int result = close_fd(fd) == 0 && close_allowed >= 0 ? 0 : -1;
    if (staged.dir) {
        bool temporary = !staged.temporary.empty();  // not yet removed at the process end
        if (commit && result == 0 && !temporary)
            result = -2;
        if (commit && result == 0) {
            waiting_bytes += staged.size;
            // Files of one directory come one after another: they share
            // one descriptor of it.
            if (!waiting_files.empty() && waiting_files.back().dir_dev == staged.dir_dev &&
                waiting_files.back().dir_ino == staged.dir_ino)
                staged.dir = waiting_files.back().dir;
            else
                waiting_directories++;
            waiting_files.push_back(std::move(staged));
            return 0;
        }
        if (temporary)
            remove_temporary(staged);
        release(staged);
    }
    return result;
}

// An open file or directory for its metadata.  One that may not be read is
// reached through an O_PATH descriptor and its /proc name instead.
struct entry {
    int fd = -1;
    bool path_only = false;
    std::string proc_name() const { return "/proc/self/fd/" + std::to_string(fd); }
    ~entry()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool open_entry(const resolved_path &where, entry *out)
{
    const char *name = where.is_root ? "." : where.name.c_str();
    out->fd = openat(where.dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (out->fd < 0 && errno == EACCES) {
        out->fd = openat(where.dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        out->path_only = true;
    }
    return out->fd >= 0;
}

ULONG read_xattr_bits(const entry &e, ULONG mask, ULONG *bits)
{
    unsigned char value = 0;
    ssize_t n = e.path_only ? getxattr(e.proc_name().c_str(), attribute_xattr, &value, 1)
                            : fgetxattr(e.fd, attribute_xattr, &value, 1);
    *bits = 0;
    if (n == 1)
        *bits = value & mask;
    else if (n < 0 && errno != ENODATA && errno != ENOTSUP && errno != ERANGE)
        return error_from_errno(errno);
    return NO_ERROR;
}

// Where the file system offers no user extended attributes the bits are
// dropped without complaint, as a file system without them would.
ULONG write_xattr_bits(const entry &e, ULONG bits, bool *dropped = nullptr)
{
    int r;
    if (bits != 0) {
        unsigned char value = static_cast<unsigned char>(bits);
        r = e.path_only ? setxattr(e.proc_name().c_str(), attribute_xattr, &value, 1, 0)
                        : fsetxattr(e.fd, attribute_xattr, &value, 1, 0);
    } else {
        r = e.path_only ? removexattr(e.proc_name().c_str(), attribute_xattr)
                        : fremovexattr(e.fd, attribute_xattr);
        if (r < 0 && errno == ENODATA)
            r = 0;
    }
    if (r < 0 && errno != ENOTSUP)
        return error_from_errno(errno);
    if (dropped != nullptr)
        *dropped = r < 0;
    return NO_ERROR;
}

ULONG change_mode(const entry &e, mode_t mode)
{
    int r = e.path_only ? chmod(e.proc_name().c_str(), mode) : fchmod(e.fd, mode);
    return r == 0 ? NO_ERROR : error_from_errno(errno);
}

bool is_read_only(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// The bits kept in the extended attribute: a directory keeps its
// read-only bit there too, since its permissions never change.
ULONG kept_bits(const struct stat &st) { return S_ISDIR(st.st_mode) ? xattr_bits | FILE_READONLY : xattr_bits; }

// The permissions a file with mode takes for the attribute word: the
// old read-only bit is the lack of every write permission; a file that is
// not read-only may at least be written by its owner.
mode_t file_mode_for(mode_t mode, ULONG attributes)
{
    return attributes & FILE_READONLY ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
}

// Gives an open regular file whose permissions are mode the attribute
// word: its permissions and the extended attribute.
// A temporary file is new: it has no extended attribute to remove.
// *held, when given, receives the bits the extended attribute then holds
// (none where the file system has no such attributes).
ULONG set_file_attributes(const entry &e, mode_t mode, ULONG attributes, bool is_new = false, ULONG *held = nullptr)
{
    if (held != nullptr)
        *held = 0;
    if (is_new && (attributes & xattr_bits) == 0) {
        mode_t wanted = file_mode_for(mode, attributes);
        return wanted == mode ? NO_ERROR : change_mode(e, wanted);
    }
    mode_t wanted = file_mode_for(mode, attributes);
    // Changing a user extended attribute needs write permission: it goes
    // first when the file becomes read-only and last when it stops being.
    bool gains_write = (wanted & S_IWUSR) && !(mode & S_IWUSR);
    if (gains_write) {
        if (ULONG rc = change_mode(e, wanted))
            return rc;
    }
    bool dropped = false;
    ULONG rc = write_xattr_bits(e, attributes & xattr_bits, &dropped);
    if (rc == ERROR_ACCESS_DENIED && !gains_write && !(mode & S_IWUSR) && change_mode(e, mode | S_IWUSR) == NO_ERROR) {
        // A file that is and stays read-only lends itself write permission
        // for the change.
        rc = write_xattr_bits(e, attributes & xattr_bits, &dropped);
        change_mode(e, mode);
    }
    if (rc != NO_ERROR)
        return rc;
    if (held != nullptr && !dropped)
        *held = attributes & xattr_bits;
    if (!gains_write && wanted != mode)
        return change_mode(e, wanted);
    return NO_ERROR;
}

// What file_create and file_create_staged refuse of an existing entry: all
// but a regular file, and a read-only one (checked here rather than left
// to open(): a privileged process would be let through, and the old system
// refuses a read-only file to everybody).
bool refused_for_writing(const resolved_path &where, bool over_read_only)
{
    return where.is_root ||
           (where.exists && (!S_ISREG(where.st.st_mode) || (!over_read_only && is_read_only(where.st.st_mode))));
}

}  // namespace

long file_handle_misses() { return handle_misses.load(); }

bool openat2_withheld() { return ask_hook(file_op::resolve_beneath, 0) < 0; }

void set_file_fault_hook(file_fault_hook hook, void *context)
{
    std::lock_guard<std::mutex> lock(hook_mutex);
    fault_hook = hook;
    fault_context = context;
}

int file_open_read(const char *path)
{
    if (ask_hook(file_op::open_read, 0) < 0)
        return -1;
    resolved_path where;
    if (resolve_path(path, lookup_intent::existing, &where) != NO_ERROR || !where.exists || where.is_root ||
        !S_ISREG(where.st.st_mode))
        return -1;
    int fd = openat(where.dir_fd, where.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    return add_handle(fd);
}

int file_create(const char *path)
{
    if (ask_hook(file_op::create, 0) < 0)
        return -1;
    resolved_path where;
    if (resolve_path(path, lookup_intent::create, &where) != NO_ERROR || refused_for_writing(where, false))
        return -1;
    int fd;
    if (where.exists) {
        fd = openat(where.dir_fd, where.name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        // The replaced file starts again as FILE_NORMAL; where the bits
        // cannot be removed they stay, as the finishing sets them anyway.
        if (fd >= 0)
            (void)fremovexattr(fd, attribute_xattr);
    } else {
        // O_EXCL also refuses a link that appeared under the name.
        fd = openat(where.dir_fd, where.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0666);
        if (fd >= 0)
            note_created(where);
    }
    if (fd < 0)
        return -1;
    return add_handle(fd);
}

long long file_size(int handle)
{
    struct stat st;
    int fd = fd_of(handle);
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

long file_read_at(int handle, void *buffer, long n, long long offset)
{
    long allowed = ask_hook(file_op::read, n);
    if (allowed < 0 || n < 0 || offset < 0)
        return -1;
    int fd = fd_of(handle);
    if (fd < 0)
        return -1;
    long limit = allowed < n ? allowed : n;
    char *p = static_cast<char *>(buffer);
    long done = 0;
    while (done < limit) {
        ssize_t k = pread(fd, p + done, static_cast<std::size_t>(limit - done), static_cast<off_t>(offset + done));
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return -1;
        if (k == 0)
            break;
        done += k;
    }
    return done;
}

long file_read(int handle, void *buffer, long n)
{
    long allowed = ask_hook(file_op::read, n);
    if (allowed < 0 || n < 0)
        return -1;
    int fd = fd_of(handle);
    if (fd < 0)
        return -1;
    long limit = allowed < n ? allowed : n;
    char *p = static_cast<char *>(buffer);
    long done = 0;
    while (done < limit) {
        ssize_t k = read(fd, p + done, static_cast<std::size_t>(limit - done));
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (k == 0)
            break;
        done += k;
    }
    return done;
}

long file_write(int handle, const void *buffer, long n)
{
    long allowed = ask_hook(file_op::write, n);
    if (allowed < 0 || n < 0)
        return -1;
    int fd = fd_of(handle);
    if (fd < 0)
        return -1;
    long limit = allowed < n ? allowed : n;
    const char *p = static_cast<const char *>(buffer);
    long done = 0;
    while (done < limit) {
        ssize_t k = write(fd, p + done, static_cast<std::size_t>(limit - done));
        if (k < 0) {
            if (errno == EINTR)
                continue;
            // A full disk takes what fits and reports the count, as the
            // old system does; any other failure with nothing written is
            // an error.
            if (errno == ENOSPC || errno == EDQUOT || done > 0) {
                handle_written[handle] += done;
                return done;
            }
            return -1;
        }
        done += k;
    }
    handle_written[handle] += done;
    return done;
}

int file_close(int handle)
{
    long allowed = ask_hook(file_op::close, 0);
    return end_handle(handle, false, allowed);
}

int file_create_staged(const char *path, bool over_read_only)
{
    if (ask_hook(file_op::create, 0) < 0)
        return -1;
    resolved_path where;
    if (resolve_path(path, lookup_intent::create, &where) != NO_ERROR || refused_for_writing(where, over_read_only))
        return -1;
    struct stat dir = where.dir_st;
    if (!where.dir_known && fstat(where.dir_fd, &dir) != 0)
        return -1;
    std::lock_guard<std::mutex> lock(handles_mutex);
    int slot = 0;
    while (slot < handle_slots && handle_fds[slot] >= 0)
        slot++;
    if (slot == handle_slots || staging_closed)
        return -1;
    sweep_directory(where.dir_fd, dir);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        temporary = temporary_name();
        if (temporary.empty())
            return -1;
        fd = openat(where.dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return -1;
    note_own_change(where);
    // A file that is replaced keeps its permissions and, as far as we may
    // give it, its owner, as it did when it was truncated in place.
    if (where.exists) {
        (void)fchmod(fd, where.st.st_mode & 07777);
        if (where.st.st_uid != geteuid() || where.st.st_gid != getegid())
            if (fchown(fd, where.st.st_uid, where.st.st_gid) != 0) {
                // Only root may give a file away: it stays ours.
            }
    }
    handle_fds[slot] = fd;
    handle_written[slot] = 0;
    handle_mode_known[slot] = false;
    handle_time_known[slot] = false;
    staged_file &staged = staged_files[slot];
    staged.replaces = where.exists;
    staged.watched = where.watched;
    staged.dir = std::make_shared<directory_ref>(where.dir_fd);
    where.dir_fd = -1;
    staged.dir_dev = dir.st_dev;
    staged.dir_ino = dir.st_ino;
    staged.root = where.root;
    staged.dir_relative = where.dir_relative;
    std::size_t slash = where.host_path.rfind('/');
    staged.host_dir = slash == std::string::npos ? where.host_path : where.host_path.substr(0, slash);
    staged.temporary = temporary;
    staged.target = where.name;
    return slot;
}

int file_commit_later(int handle)
{
    long close_allowed = ask_hook(file_op::close, 0);
    return end_handle(handle, true, close_allowed);
}

bool file_batch_full()
{
    std::lock_guard<std::mutex> lock(handles_mutex);
    return waiting_files.size() >= batch_files || waiting_bytes >= batch_bytes ||
           waiting_directories >= batch_directories;
}

ULONG file_put_in_place(std::vector<std::size_t> *failed, std::vector<entry_info> *placed)
{
    std::lock_guard<std::mutex> lock(handles_mutex);
    return put_in_place_locked(failed, placed);
}

bool file_staged_replaces(int handle)
{
    std::lock_guard<std::mutex> lock(handles_mutex);
    return handle >= 0 && handle < handle_slots && handle_fds[handle] >= 0 && staged_files[handle].replaces;
}

int file_commit(int handle)
{
    std::lock_guard<std::mutex> lock(commit_mutex);
    std::size_t position;
    {
        std::lock_guard<std::mutex> handles(handles_mutex);
        position = waiting_files.size();
    }
    int result = file_commit_later(handle);
    if (result != 0)
        return result;
    std::vector<std::size_t> failed;
    ULONG rc = file_put_in_place(&failed);
    for (std::size_t f : failed)
        if (f == position)
            return -2;
    return rc == NO_ERROR ? 0 : -2;
}

void file_discard_staged(bool for_good)
{
    std::lock_guard<std::mutex> lock(handles_mutex);
    if (for_good)
        staging_closed = true;
    // Whole files take their names first, as they would have at the next
    // flush; then what was still being written goes.
    put_in_place_locked(nullptr);
    for (int slot = 0; slot < handle_slots; slot++) {
        staged_file &staged = staged_files[slot];
        if (staged.dir && !staged.temporary.empty()) {
            remove_temporary(staged);
            staged.temporary.clear();
        }
    }
}

ULONG file_flush_file_system(const char *path)
{
    if (ULONG rc = hook_error(file_op::flush))
        return rc;
    resolved_path where;
    if (ULONG rc = resolve_path(path, lookup_intent::existing, &where))
        return rc;
    const char *name = where.is_root || !where.exists ? "." : where.name.c_str();
    int fd = openat(where.dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        // One that may not be read: everything goes to the disk instead.
        sync();
        return NO_ERROR;
    }
    if (fd < 0)
        return error_from_errno(errno);
    int r = syncfs(fd);
    int error = errno;
    close(fd);
    return r == 0 ? NO_ERROR : error_from_errno(error);
}

ULONG DosCreateDir(const char *path, void *eas)
{
    if (ULONG rc = hook_error(file_op::create_dir))
        return rc;
    if (eas != nullptr)
        return ERROR_INVALID_PARAMETER;
    resolved_path where;
    if (ULONG rc = resolve_path(path, lookup_intent::create, &where))
        return rc;
    // The old system answers an existing directory, and the root, with
    // access denied.
    if (where.exists || where.is_root)
        return ERROR_ACCESS_DENIED;
    if (mkdirat(where.dir_fd, where.name.c_str(), 0777) != 0)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : error_from_errno(errno);
    note_created(where);
    return NO_ERROR;
}

ULONG DosQueryPathAttributes(const char *path, ULONG *attributes)
{
    if (ULONG rc = hook_error(file_op::query_attributes))
        return rc;
    if (attributes == nullptr)
        return ERROR_INVALID_PARAMETER;
    resolved_path where;
    if (ULONG rc = resolve_path(path, lookup_intent::existing, &where))
        return rc;
    return attributes_of(where, attributes);
}

ULONG query_attributes_of(const resolved_path &where, ULONG *attributes)
{
    if (ULONG rc = hook_error(file_op::query_attributes))
        return rc;
    return attributes_of(where, attributes);
}

ULONG attributes_of(const resolved_path &where, ULONG *attributes)
{
    if (!where.exists)
        return ERROR_FILE_NOT_FOUND;
    if (!S_ISREG(where.st.st_mode) && !S_ISDIR(where.st.st_mode))
        return ERROR_ACCESS_DENIED;
    entry e;
    if (!open_entry(where, &e))
        return error_from_errno(errno);
    ULONG bits;
    if (ULONG rc = read_xattr_bits(e, kept_bits(where.st), &bits))
        return rc;
    if (S_ISDIR(where.st.st_mode))
        bits |= FILE_DIRECTORY;
    else if (is_read_only(where.st.st_mode))
        bits |= FILE_READONLY;
    *attributes = bits;
    return NO_ERROR;
}

ULONG DosSetPathAttributes(const char *path, ULONG attributes)
{
    if (ULONG rc = hook_error(file_op::set_attributes))
        return rc;
    resolved_path where;
    if (ULONG rc = resolve_path(path, lookup_intent::existing, &where))
        return rc;
    if (!where.exists)
        return ERROR_FILE_NOT_FOUND;
    if (where.is_root || (!S_ISREG(where.st.st_mode) && !S_ISDIR(where.st.st_mode)))
        return ERROR_ACCESS_DENIED;
    entry e;
    if (!open_entry(where, &e))
        return error_from_errno(errno);
    if (S_ISDIR(where.st.st_mode))
        return write_xattr_bits(e, attributes & kept_bits(where.st));
    return set_file_attributes(e, where.st.st_mode & 07777, attributes);
}

ULONG DosSetFileAttributes(int handle, ULONG attributes)
{
    if (ULONG rc = hook_error(file_op::set_attributes))
        return rc;
    entry e;
    e.fd = fd_of(handle);
    if (e.fd < 0)
        return ERROR_INVALID_HANDLE;
    bool staged;
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        staged = staged_files[handle].dir != nullptr;
    }
    mode_t mode;
    ULONG held = 0;
    ULONG rc = mode_of_handle(handle, e.fd, &mode) ? set_file_attributes(e, mode, attributes, staged, &held)
                                                   : error_from_errno(errno);
    e.fd = -1;  // the handle's, closed with it
    if (rc == NO_ERROR)
        handle_mode[handle] = file_mode_for(mode, attributes);
    else
        handle_mode_known[handle] = false;
    if (staged) {
        std::lock_guard<std::mutex> lock(handles_mutex);
        staged_files[handle].bits_known = rc == NO_ERROR;
        staged_files[handle].xattr_bits = held;
    }
    return rc;
}

namespace {

// The process's umask, read without changing it (umask(2) would, for a
// moment, for every thread); 022 where /proc does not say.
mode_t process_umask()
{
    static const mode_t mask = [] {
        mode_t m = 022;
        if (std::FILE *f = std::fopen("/proc/self/status", "re")) {
            char line[128];
            while (std::fgets(line, sizeof line, f)) {
                unsigned value = 0;
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    m = static_cast<mode_t>(value & 0777);
                    break;
                }
            }
            std::fclose(f);
        }
        return m;
    }();
    return mask;
}

// A file's execute bits are the member's, as tar and unzip give them, less
// the umask; every other bit stays.
mode_t mode_with_execute_bits(mode_t mode, unsigned execute)
{
    return (mode & ~static_cast<mode_t>(0111)) | (static_cast<mode_t>(execute) & 0111 & ~process_umask());
}

}  // namespace

ULONG file_set_execute_bits(int handle, unsigned execute)
{
    if (ULONG rc = hook_error(file_op::set_attributes))
        return rc;
    int fd = fd_of(handle);
    if (fd < 0)
        return ERROR_INVALID_HANDLE;
    mode_t mode;
    if (!mode_of_handle(handle, fd, &mode))
        return error_from_errno(errno);
    mode_t wanted = mode_with_execute_bits(mode, execute);
    if (wanted != mode) {
        if (fchmod(fd, wanted) != 0) {
            handle_mode_known[handle] = false;
            return error_from_errno(errno);
        }
        handle_mode[handle] = wanted;
    }
    return NO_ERROR;
}

namespace {

// The times for utimensat and futimens that give a file the last-write
// date and time of date and time, and leave its access time.  The instant
// this thread last turned into local time picks the right one of the two
// that the hour repeated in October can stand for.  False when the words
// name no time.
bool write_time_only(FDATE date, FTIME time, struct timespec (&times)[2])
{
    std::int64_t t;
    if (!utc_from_local(date, time, last_local_time_input(), &t))
        return false;
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(t);
    times[1].tv_nsec = 0;
    return true;
}

}  // namespace

ULONG DosSetPathWriteTime(const char *path, FDATE date, FTIME time)
{
    if (ULONG rc = hook_error(file_op::set_write_time))
        return rc;
    resolved_path where;
    if (ULONG rc = resolve_path(path, lookup_intent::existing, &where))
        return rc;
    if (!where.exists)
        return ERROR_FILE_NOT_FOUND;
    struct timespec times[2];
    if (!write_time_only(date, time, times))
        return ERROR_INVALID_PARAMETER;
    if (utimensat(where.dir_fd, where.is_root ? "." : where.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return error_from_errno(errno);
    return NO_ERROR;
}

ULONG DosSetFileWriteTime(int handle, FDATE date, FTIME time)
{
    if (ULONG rc = hook_error(file_op::set_write_time))
        return rc;
    int fd = fd_of(handle);
    if (fd < 0)
        return ERROR_INVALID_HANDLE;
    struct timespec times[2];
    if (!write_time_only(date, time, times))
        return ERROR_INVALID_PARAMETER;
    if (futimens(fd, times) != 0) {
        handle_time_known[handle] = false;
        return error_from_errno(errno);
    }
    handle_time[handle] = times[1].tv_sec;
    handle_time_known[handle] = true;
    return NO_ERROR;
}

namespace {
file_room_hook room_hook = nullptr;
void *room_hook_context = nullptr;
}  // namespace

void set_file_room_hook(file_room_hook hook, void *context)
{
    room_hook = hook;
    room_hook_context = context;
}

bool file_system_room_of(const char *path, file_system_room *room)
{
    std::string host = host_path_of(path);
    if (host.empty())
        return false;
    // A directory not made yet is made in its parent, on its file system.
    struct stat st;
    while (lstat(host.c_str(), &st) != 0 && host.size() > 1) {
        std::size_t slash = host.rfind('/');
        if (slash == std::string::npos)
            return false;
        host = slash == 0 ? "/" : host.substr(0, slash);
    }
    if (room_hook)
        return room_hook(host, room, room_hook_context);
    struct statvfs fs;
    if (statvfs(host.c_str(), &fs) != 0 || fs.f_frsize == 0)
        return false;
    room->free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    room->block_size = fs.f_frsize;
    return true;
}

long long file_size_at(const char *path)
{
    resolved_path where;
    if (resolve_path(path, lookup_intent::existing, &where) != NO_ERROR || !where.exists ||
        !S_ISREG(where.st.st_mode))
        return -1;
    return static_cast<long long>(where.st.st_size);
}
