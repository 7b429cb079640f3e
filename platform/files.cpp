// Files, directories, attributes and last-write times in the old system's
// terms, over POSIX.
#include "platform/files.h"
#include "platform/path_resolve.h"

#include "platform/local_time.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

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
// names live in dir_fd, held open so that the rename needs no second walk.
// Guarded by handles_mutex, which is also held across the creation, the
// rename and the removal of a temporary file, so that the discarding at
// the process end never misses one being made.
struct staged_file {
    int dir_fd = -1;
    std::string temporary;
    std::string target;
};
std::array<staged_file, handle_slots> staged_files;
bool staging_closed = false;
constexpr off_t early_writeback_size = 1 << 20;
unsigned long staged_count = 0;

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

int add_handle(int fd)
{
    std::lock_guard<std::mutex> lock(handles_mutex);
    for (int h = 0; h < handle_slots; h++) {
        if (handle_fds[h] < 0) {
            handle_fds[h] = fd;
            return h;
        }
    }
    close(fd);
    return -1;
}

std::atomic<long> handle_misses{0};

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

bool is_staged(int handle)
{
    std::lock_guard<std::mutex> lock(handles_mutex);
    return handle >= 0 && handle < handle_slots && handle_fds[handle] >= 0 && staged_files[handle].dir_fd >= 0;
}

// Closes a descriptor; Linux releases it even when close reports EINTR.
int close_fd(int fd) { return close(fd) == 0 || errno == EINTR ? 0 : -1; }

// Closes a handle; a staged one is renamed into place when commit is set
// and nothing failed, else its temporary file is removed.  All of it under
// the lock, so that the discarding at the process end sees the temporary
// file either in the table or gone.  Returns 0; -1 when the handle was not
// open or the close failed; -2 when the rename failed.
int end_handle(int handle, bool commit, long close_allowed, long rename_allowed)
{
    staged_file staged;
    int result;
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        int fd = handle >= 0 && handle < handle_slots ? handle_fds[handle] : -1;
        if (fd < 0) {
            handle_misses++;
            return -1;
        }
        handle_fds[handle] = -1;
        staged = std::move(staged_files[handle]);
        staged_files[handle] = staged_file{};
        // A large file put in place starts on its way to the disk now, so
        // that the flush at the end of the installation finds less left to
        // write; for small ones the extra request costs more than it saves.
        if (commit && staged.dir_fd >= 0 && lseek(fd, 0, SEEK_END) >= early_writeback_size)
            (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        result = close_fd(fd) == 0 && close_allowed >= 0 ? 0 : -1;
        if (staged.dir_fd >= 0) {
            bool temporary = !staged.temporary.empty();  // not yet removed at the process end
            if (commit && result == 0 &&
                (rename_allowed < 0 || !temporary ||
                 renameat(staged.dir_fd, staged.temporary.c_str(), staged.dir_fd, staged.target.c_str()) != 0))
                result = -2;
            if ((!commit || result != 0) && temporary)
                unlinkat(staged.dir_fd, staged.temporary.c_str(), 0);
        }
    }
    if (staged.dir_fd >= 0)
        close(staged.dir_fd);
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
ULONG write_xattr_bits(const entry &e, ULONG bits)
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
            if (errno == ENOSPC || errno == EDQUOT || done > 0)
                return done;
            return -1;
        }
        done += k;
    }
    return done;
}

int file_close(int handle)
{
    long allowed = ask_hook(file_op::close, 0);
    return end_handle(handle, false, allowed, 0);
}

int file_create_staged(const char *path, bool over_read_only)
{
    if (ask_hook(file_op::create, 0) < 0)
        return -1;
    resolved_path where;
    if (resolve_path(path, lookup_intent::create, &where) != NO_ERROR || refused_for_writing(where, over_read_only))
        return -1;
    std::lock_guard<std::mutex> lock(handles_mutex);
    int slot = 0;
    while (slot < handle_slots && handle_fds[slot] >= 0)
        slot++;
    if (slot == handle_slots || staging_closed)
        return -1;
    // The euro sign is in no code page of the old system's.
    const std::string prefix = "\xe2\x82\xacINSTALL-" + std::to_string(getpid()) + "-";
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        temporary = prefix + std::to_string(++staged_count) + ".TMP";
        fd = openat(where.dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return -1;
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
    staged_files[slot].dir_fd = where.dir_fd;
    where.dir_fd = -1;
    staged_files[slot].temporary = temporary;
    staged_files[slot].target = where.name;
    return slot;
}

int file_commit(int handle)
{
    long close_allowed = ask_hook(file_op::close, 0);
    long rename_allowed = 0;
    if (close_allowed >= 0 && is_staged(handle))
        rename_allowed = ask_hook(file_op::rename, 0);
    return end_handle(handle, true, close_allowed, rename_allowed);
}

void file_discard_staged(bool for_good)
{
    std::lock_guard<std::mutex> lock(handles_mutex);
    if (for_good)
        staging_closed = true;
    for (int slot = 0; slot < handle_slots; slot++) {
        staged_file &staged = staged_files[slot];
        if (staged.dir_fd >= 0 && !staged.temporary.empty()) {
            unlinkat(staged.dir_fd, staged.temporary.c_str(), 0);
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
    mode_t mode = where.st.st_mode & 07777;
    mode_t wanted = attributes & FILE_READONLY ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
    // Changing a user extended attribute needs write permission: it goes
    // first when the file becomes read-only and last when it stops being.
    bool gains_write = (wanted & S_IWUSR) && !(mode & S_IWUSR);
    if (gains_write) {
        if (ULONG rc = change_mode(e, wanted))
            return rc;
    }
    ULONG rc = write_xattr_bits(e, attributes & xattr_bits);
    if (rc == ERROR_ACCESS_DENIED && !gains_write && !(mode & S_IWUSR) && change_mode(e, mode | S_IWUSR) == NO_ERROR) {
        // A file that is and stays read-only lends itself write permission
        // for the change.
        rc = write_xattr_bits(e, attributes & xattr_bits);
        change_mode(e, mode);
    }
    if (rc != NO_ERROR)
        return rc;
    if (!gains_write && wanted != mode)
        return change_mode(e, wanted);
    return NO_ERROR;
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
    struct stat st;
    if (fstat(fd, &st) != 0)
        return error_from_errno(errno);
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = mode_with_execute_bits(mode, execute);
    if (wanted != mode && fchmod(fd, wanted) != 0)
        return error_from_errno(errno);
    return NO_ERROR;
}

ULONG DosSetPathWriteTime(const char *path, FDATE date, FTIME time)
{
    if (ULONG rc = hook_error(file_op::set_write_time))
        return rc;
    resolved_path where;
    if (ULONG rc = resolve_path(path, lookup_intent::existing, &where))
        return rc;
    if (!where.exists)
        return ERROR_FILE_NOT_FOUND;
    std::int64_t t;
    if (!utc_from_local(date, time, last_local_time_input(), &t))
        return ERROR_INVALID_PARAMETER;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(t);
    times[1].tv_nsec = 0;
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
    // The instant this thread last turned into local time picks the right
    // one of the two that the hour repeated in October can stand for.
    std::int64_t t;
    if (!utc_from_local(date, time, last_local_time_input(), &t))
        return ERROR_INVALID_PARAMETER;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(t);
    times[1].tv_nsec = 0;
    if (futimens(fd, times) != 0)
        return error_from_errno(errno);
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
    std::string host = host_path_of(path);
    struct stat st;
    if (host.empty() || lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<long long>(st.st_size);
}
