// Drive letters, current directories and the resolution of old-form paths
// on the host.
#include "platform/files.h"
#include "platform/path_resolve.h"

#include "platform/codepage.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <atomic>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <pwd.h>
#include <memory>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t max_old_path = 259;
constexpr int drive_count = 26;

struct drive_table {
    bool initialised = false;
    std::string root[drive_count];                      // host directory; empty when unmapped
    std::vector<std::string> current_dir[drive_count];  // code page 437 names below the root
    int current_drive = 0;                              // 0 is A:
};

std::mutex drives_mutex;
drive_table drives;

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string without_trailing_slashes(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string current_host_directory()
{
    std::vector<char> buffer(PATH_MAX);
    if (getcwd(buffer.data(), buffer.size()) == nullptr)
        return "/";
    return buffer.data();
}

std::string home_directory()
{
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(4096);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::string();
}

void init_locked(const char *program_dir, const char *setting)
{
    drive_table table;
    table.initialised = true;
    if (program_dir != nullptr && program_dir[0] != '\0') {
        std::string dir = program_dir;
        if (dir[0] != '/')
            dir = current_host_directory() + "/" + dir;
        table.root[0] = without_trailing_slashes(dir);
    }
    table.root[2] = without_trailing_slashes(home_directory());

    std::string bad;
    if (setting != nullptr) {
        for (const std::string &entry : split_setting(setting)) {
            char letter = entry[0];
            if (letter >= 'a' && letter <= 'z')
                letter = static_cast<char>(letter - 'a' + 'A');
            // A: is the program's diskette, which the changer maps.
            if (entry.size() >= 3 && letter >= 'B' && letter <= 'Z' && entry[1] == '=' && entry[2] == '/') {
                table.root[letter - 'A'] = without_trailing_slashes(entry.substr(2));
            } else {
                bad += bad.empty() ? "\"" : ", \"";
                bad += entry + "\"";
            }
        }
    }
    drives = std::move(table);
    if (!bad.empty())
        error_output(("INSTALLER_DRIVES: ignored " + bad +
                      " (each entry is a letter from B to Z, '=' and an absolute directory, separated by ';'; A: is "
                      "the program's own directory, or the media of --disk)\n")
                         .c_str());
}

// Before drive_map_init, the first call maps the drives from the
// environment with the current directory as A:.
void ensure_initialised_locked()
{
    if (!drives.initialised)
        init_locked(current_host_directory().c_str(), std::getenv("INSTALLER_DRIVES"));
}

// The old file systems compare names in upper case.
std::string fold(const std::string &cp437)
{
    std::string out = cp437;
    for (char &c : out)
        c = static_cast<char>(cp437_upper(static_cast<unsigned char>(c)));
    return out;
}

// The folded names of the directories scanned last, so that the many
// misses of an installation (every new file is one) do not read a large
// directory again and again.  An inotify watch tells of every entry made
// or removed since the scan, by us or by anybody; the directory's mtime
// must match too, for file systems whose remote changes send no events
// (and where inotify cannot be had, the mtime is all there is).
struct folded_directory {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    int watch = -1;
    bool changed = false;  // events were applied since the mtime was taken
    // The watch sees every change: a local file system, where nothing
    // happens to a directory but through this kernel.  Only then does a
    // miss of a lookup for an existing entry go without reading the
    // directory again.
    bool complete = false;
    struct timespec mtime {};
    std::unordered_map<std::string, std::string> names;  // folded code page 437 -> host name
    // Where the directory was last found, so that a lookup knows that it
    // may have its names before it asks the kernel which directory it has.
    std::string root;
    std::string relative;
    // The directory was read whole, and held these temporary files then.
    bool scanned = false;
    std::vector<std::string> temporaries;
};

constexpr int cache_slots = 16;
std::mutex cache_mutex;
folded_directory cache[cache_slots];
int next_slot;
int inotify_fd = -2;  // -2: not tried yet; -1: not available
// Set when this process changed a watched directory since the queue was
// last read: its own events wait then, and the queue is read at once;
// otherwise it is read only when the kernel says that events wait, so that
// no lookup reads an empty queue.
bool own_events_waiting = false;

// File systems on which every change of a directory passes through this
// kernel, so that inotify tells of all of them.
bool events_tell_everything(int dir_fd)
{
    struct statfs fs;
    if (fstatfs(dir_fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
        return true;
    default:
        return false;
    }
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

folded_directory *find_slot_locked(const struct stat &dir)
{
    for (folded_directory &slot : cache) {
        if (slot.valid && slot.dev == dir.st_dev && slot.ino == dir.st_ino)
            return &slot;
    }
    return nullptr;
}

void add_name(std::unordered_map<std::string, std::string> &names, const std::string &host)
{
    std::string cp437;
    if (host == "." || host == ".." || !utf8_to_cp437(host, &cp437))
        return;
    // Of names that differ only in case the smallest wins, whatever order
    // the directory lists them in.
    auto [it, inserted] = names.emplace(fold(cp437), host);
    if (!inserted && host < it->second)
        it->second = host;
}

void forget_slot_locked(folded_directory &slot)
{
    if (slot.watch >= 0 && inotify_fd >= 0)
        inotify_rm_watch(inotify_fd, slot.watch);
    slot = folded_directory{};
}

void drain_events_locked()
{
    if (inotify_fd < 0)
        return;
    if (!own_events_waiting) {
        int waiting = 0;
        if (ioctl(inotify_fd, FIONREAD, &waiting) != 0 || waiting <= 0)
            return;
    }
    own_events_waiting = false;
    // Under cache_mutex; not on the stack, which is small on the worker.
    alignas(struct inotify_event) static char buffer[16384];
    for (;;) {
        ssize_t n = read(inotify_fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        // A read that left room for the largest event emptied the queue:
        // no second read to learn so.
        bool drained = static_cast<std::size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer;
        for (char *p = buffer; p < buffer + n;) {
            auto *event = reinterpret_cast<struct inotify_event *>(p);
            p += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                for (folded_directory &slot : cache)
                    forget_slot_locked(slot);
                continue;
            }
            for (folded_directory &slot : cache) {
                if (!slot.valid || slot.watch != event->wd)
                    continue;
                std::string cp437;
                bool old_name = event->len > 0 && utf8_to_cp437(event->name, &cp437);
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    add_name(slot.names, event->len > 0 ? event->name : "");
                    slot.changed = true;
                } else if (event->mask & IN_IGNORED) {
                    slot = folded_directory{};  // the kernel dropped the watch itself
                } else if (event->len > 0 && !old_name && !(event->mask & IN_DELETE_SELF)) {
                    // A name no old-form path can hold (a temporary file of
                    // the file layer) was never among the names.
                    slot.changed = true;
                } else {
                    // A name gone may leave another of the same letters:
                    // read the directory again.
                    forget_slot_locked(slot);
                }
            }
        }
        if (drained)
            return;
    }
}

int watch_directory_locked(int dir_fd)
{
    if (inotify_fd == -2)
        inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0)
        return -1;
    std::string proc_name = "/proc/self/fd/" + std::to_string(dir_fd);
    return inotify_add_watch(inotify_fd, proc_name.c_str(),
                             IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR);
}

// What reading a directory gives: its folded names, and the names of
// temporary files of the file layer in it (no old-form path names them),
// for the removal of those that ended runs left.
struct directory_scan {
    bool read = false;
    std::unordered_map<std::string, std::string> names;
    std::vector<std::string> temporaries;
};

directory_scan scan_directory(int dir_fd)
{
    directory_scan scan;
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return scan;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return scan;
    }
    static const char temporary_prefix[] = "\xe2\x82\xacINSTALL-";
    errno = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, temporary_prefix, sizeof temporary_prefix - 1) == 0)
            scan.temporaries.push_back(entry->d_name);
        else
            add_name(scan.names, entry->d_name);
    }
    scan.read = errno == 0;
    closedir(dir);
    return scan;
}

// Where a lookup was made, for the slot of its directory; root empty when
// the walk went one name at a time.
struct lookup_place {
    const std::string *root = nullptr;
    const std::string *relative = nullptr;
};

void remember_place_locked(folded_directory &slot, const lookup_place &place)
{
    if (place.root == nullptr)
        return;
    if (slot.root != *place.root)
        slot.root = *place.root;
    if (slot.relative != *place.relative)
        slot.relative = *place.relative;
}

// Finds an entry of dir_fd whose name differs from cp437 only in case.
// *dir_out receives the directory's status (its st_nlink is 0 when it
// could not be had); known, when given, is that status, already taken.
// *watched tells whether the directory's names are watched now.  When
// entry is given, it receives the found entry's status, and an entry that
// cannot be had counts as not found.
bool find_by_case(int dir_fd, const std::string &cp437, lookup_intent intent, std::string *actual,
                  struct stat *dir_out, const struct stat *known = nullptr, lookup_place place = {},
                  bool *watched = nullptr, struct stat *entry = nullptr)
{
    struct stat &dir = *dir_out;
    if (known != nullptr) {
        dir = *known;
    } else if (fstat(dir_fd, &dir) != 0) {
        dir.st_nlink = 0;
        return false;
    }
    if (watched != nullptr)
        *watched = false;
    std::string key = fold(cp437);
    int watch;
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        drain_events_locked();
        folded_directory *slot = find_slot_locked(dir);
        if (slot != nullptr && slot->changed) {
            slot->mtime = dir.st_mtim;
            slot->changed = false;
        }
        if (slot != nullptr && same_time(slot->mtime, dir.st_mtim)) {
            remember_place_locked(*slot, place);
            if (watched != nullptr)
                *watched = slot->watch >= 0;
            auto it = slot->names.find(key);
            if (it != slot->names.end()) {
                struct stat st;
                if (fstatat(dir_fd, it->second.c_str(), entry != nullptr ? entry : &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    *actual = it->second;
                    return true;
                }
            } else if (intent == lookup_intent::create || slot->complete) {
                return false;
            }
        }
        if (slot != nullptr)
            forget_slot_locked(*slot);
        // Watched before the scan, so that nothing made meanwhile is missed.
        watch = watch_directory_locked(dir_fd);
    }
    bool complete = watch >= 0 && events_tell_everything(dir_fd);
    directory_scan scan = scan_directory(dir_fd);
    std::lock_guard<std::mutex> lock(cache_mutex);
    folded_directory *slot = find_slot_locked(dir);
    if (slot == nullptr) {
        slot = &cache[next_slot];
        next_slot = (next_slot + 1) % cache_slots;
        if (slot->valid && slot->watch != watch)
            forget_slot_locked(*slot);
    }
    slot->valid = true;
    slot->dev = dir.st_dev;
    slot->ino = dir.st_ino;
    slot->watch = watch;
    slot->changed = false;
    slot->complete = complete;
    slot->mtime = dir.st_mtim;
    slot->names = std::move(scan.names);
    slot->scanned = scan.read;
    slot->temporaries = std::move(scan.temporaries);
    slot->root.clear();
    slot->relative.clear();
    remember_place_locked(*slot, place);
    if (watched != nullptr)
        *watched = watch >= 0;
    auto it = slot->names.find(key);
    if (it == slot->names.end())
        return false;
    *actual = it->second;
    return entry == nullptr || fstatat(dir_fd, actual->c_str(), entry, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether a directory last found at root and relative has its names in
// the cache: then a lookup there asks the cache before the directory.
bool has_names_of(const std::string &root, const std::string &relative)
{
    std::lock_guard<std::mutex> lock(cache_mutex);
    for (const folded_directory &slot : cache) {
        if (slot.valid && slot.relative == relative && slot.root == root && !slot.root.empty())
            return true;
    }
    return false;
}

// Looks up, for an entry about to be made, the last name of a path in the
// directory fd whose names the cache has: nearly every such name is new,
// and the names answer without a question to the directory.  Returns
// false when they cannot (then the lookup goes the usual way, with the
// directory's status in out).
bool lookup_in_names(int fd, const std::string &cp437, const std::string &host, lookup_place place,
                     resolved_path *out)
{
    struct stat dir;
    if (fstat(fd, &dir) != 0)
        return false;
    out->dir_known = true;
    out->dir_st = dir;
    out->dir_mtime = dir.st_mtim;
    std::string found;
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        drain_events_locked();
        folded_directory *slot = find_slot_locked(dir);
        if (slot == nullptr)
            return false;
        if (slot->changed) {
            slot->mtime = dir.st_mtim;
            slot->changed = false;
        }
        if (!same_time(slot->mtime, dir.st_mtim))
            return false;
        remember_place_locked(*slot, place);
        out->watched = slot->watch >= 0;
        auto it = slot->names.find(fold(cp437));
        if (it == slot->names.end())
            return true;
        found = it->second;
    }
    // Of several names of the same letters the exact one comes first, as
    // it does for a lookup without the names.
    if (found != host && fstatat(fd, host.c_str(), &out->st, AT_SYMLINK_NOFOLLOW) == 0) {
        out->exists = true;
        return true;
    }
    if (fstatat(fd, found.c_str(), &out->st, AT_SYMLINK_NOFOLLOW) == 0) {
        out->exists = true;
        out->name = found;
        return true;
    }
    return false;
}

ULONG open_error(int error)
{
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV)
        return ERROR_PATH_NOT_FOUND;
    return error_from_errno(error);
}

// Opens the directory named cp437 inside dir_fd, never through a link.
// Returns the descriptor and sets *host to its name, or returns -1 and sets
// *error.
int open_directory(int dir_fd, const std::string &cp437, std::string *host, ULONG *error)
{
    *host = cp437_to_utf8(cp437);
    if (host->size() > NAME_MAX) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return -1;
    }
    constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir_fd, host->c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        std::string actual;
        struct stat dir;
        if (find_by_case(dir_fd, cp437, lookup_intent::existing, &actual, &dir)) {
            fd = openat(dir_fd, actual.c_str(), flags);
            if (fd >= 0)
                *host = actual;
        } else {
            errno = ENOENT;
        }
    }
    if (fd < 0)
        *error = open_error(errno);
    return fd;
}

// The drive and the normalised names of an old-form path, with the root
// of its drive.  ".." stops at the root; "." and empty names are skipped.
ULONG parse_old_path(const char *path, int *drive, std::vector<std::string> *names, std::string *root)
{
    if (path == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (std::strlen(path) > max_old_path)
        return ERROR_FILENAME_EXCED_RANGE;
    const char *p = path;
    {
        std::lock_guard<std::mutex> lock(drives_mutex);
        ensure_initialised_locked();
        int d = drives.current_drive;
        if (p[0] != '\0' && p[1] == ':') {
            char letter = p[0];
            if (letter >= 'a' && letter <= 'z')
                letter = static_cast<char>(letter - 'a' + 'A');
            if (letter < 'A' || letter > 'Z')
                return ERROR_INVALID_DRIVE;
            d = letter - 'A';
            p += 2;
        }
        if (drives.root[d].empty())
            return ERROR_INVALID_DRIVE;
        *drive = d;
        *root = drives.root[d];
        if (is_separator(*p))
            names->clear();
        else
            *names = drives.current_dir[d];
    }
    while (*p != '\0') {
        while (is_separator(*p))
            p++;
        const char *start = p;
        while (*p != '\0' && !is_separator(*p))
            p++;
        std::string name(start, p);
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            if (!names->empty())
                names->pop_back();
            continue;
        }
        names->push_back(std::move(name));
    }
    std::size_t length = 2;  // "X:"
    for (const std::string &name : *names)
        length += 1 + name.size();
    if (length > max_old_path)
        return ERROR_FILENAME_EXCED_RANGE;
    return NO_ERROR;
}

// The drive's root as the host names it.  It may itself be a link (a
// mount point, a home on another disk), so it alone is opened by its host
// path; everything below it is resolved from its descriptor.
int open_root(const std::string &root)
{
    return open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The root of the drive that the last lookup beneath a drive other than A:
// went through, held open, as an installation makes thousands of lookups
// on one drive; everything below it is still looked up afresh each time.
// A: is the changer's drive, whose folder may be swapped at a prompt: its
// root is opened for each lookup.  A change of the drive map lets go.
struct root_ref {
    int fd;
    explicit root_ref(int f) : fd(f) {}
    root_ref(const root_ref &) = delete;
    root_ref &operator=(const root_ref &) = delete;
    ~root_ref() { close(fd); }
};
std::mutex root_mutex;
std::string held_root_path;
std::shared_ptr<root_ref> held_root;

std::shared_ptr<root_ref> root_descriptor(const std::string &root, bool may_hold)
{
    if (may_hold) {
        std::lock_guard<std::mutex> lock(root_mutex);
        if (held_root && held_root_path == root)
            return held_root;
    }
    int fd = open_root(root);
    if (fd < 0)
        return nullptr;
    auto ref = std::make_shared<root_ref>(fd);
    if (may_hold) {
        std::lock_guard<std::mutex> lock(root_mutex);
        held_root = ref;
        held_root_path = root;
    }
    return ref;
}

void let_go_of_roots()
{
    std::shared_ptr<root_ref> old;
    std::lock_guard<std::mutex> lock(root_mutex);
    old = std::move(held_root);
    held_root_path.clear();
}

// Set once the kernel has answered that it has no openat2; the walk one
// component at a time from the root's descriptor does the same then.
std::atomic<bool> no_openat2{false};

// Opens the directory that the host names lead to below root_fd, with no
// link followed on the way and nothing outside root_fd reached: openat2
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where the kernel lacks
// it, one O_NOFOLLOW step per name.  Returns a descriptor, or -1 with
// errno set (ELOOP or EXDEV for a link or a way out, ENOENT, ENOTDIR).
int open_beneath(int root_fd, const std::string &relative)
{
    constexpr int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (relative.empty())
        return fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (!no_openat2.load(std::memory_order_relaxed) && !openat2_withheld()) {
        struct open_how how {};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd;
        do
            fd = syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
        while (fd < 0 && errno == EAGAIN);
        if (fd >= 0 || errno != ENOSYS)
            return static_cast<int>(fd);
        no_openat2.store(true, std::memory_order_relaxed);
    }
    int fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    std::size_t start = 0;
    while (fd >= 0 && start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        std::string name = relative.substr(start, end - start);
        int next = name == ".." ? (errno = EXDEV, -1) : openat(fd, name.c_str(), flags);
        int error = errno;
        close(fd);
        errno = error;
        fd = next;
        start = end + 1;
    }
    return fd;
}

}  // namespace

resolved_path::~resolved_path()
{
    if (dir_fd >= 0)
        close(dir_fd);
}

ULONG error_from_errno(int error)
{
    switch (error) {
    case 0: return NO_ERROR;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EEXIST:
    case EISDIR:
    case EBUSY:
    case ETXTBSY:
    case ENOTEMPTY: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
    }
}

ULONG resolve_path(const char *path, lookup_intent intent, resolved_path *out)
{
    std::vector<std::string> names;
    std::string root;
    int drive;
    ULONG rc = parse_old_path(path, &drive, &names, &root);
    if (rc != NO_ERROR)
        return rc;

    // Every lookup starts again from the drive's root: a directory held
    // from an earlier one could since have been moved out of the tree, and
    // would take what is made in it along.
    std::shared_ptr<root_ref> held = root_descriptor(root, drive != 0);
    if (!held)
        return open_error(errno);
    int root_fd = held->fd;
    out->root = root;
    out->host_path = root;
    if (names.empty()) {
        out->dir_fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
        if (out->dir_fd < 0)
            return open_error(errno);
        out->is_root = true;
        out->name.assign(1, '.');
        out->exists = fstat(root_fd, &out->st) == 0;
        return NO_ERROR;
    }
    // The names as given first, in one call; a name that differs in case
    // from the entry's sends the walk one name at a time.
    std::string relative;
    for (std::size_t i = 0; i + 1 < names.size(); i++) {
        std::string host = cp437_to_utf8(names[i]);
        if (host.size() > NAME_MAX)
            return ERROR_FILENAME_EXCED_RANGE;
        relative += (relative.empty() ? "" : "/") + host;
    }
    int fd = open_beneath(root_fd, relative);
    if (fd < 0 && errno == ENOENT) {
        fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
        relative.clear();
        for (std::size_t i = 0; fd >= 0 && i + 1 < names.size(); i++) {
            std::string host;
            int next = open_directory(fd, names[i], &host, &rc);
            close(fd);
            if (next < 0)
                return rc;
            fd = next;
            relative += (relative.empty() ? "" : "/") + host;
        }
    }
    if (fd < 0)
        return open_error(errno);
    out->dir_relative = relative;
    if (!relative.empty())
        out->host_path += (out->host_path == "/" ? "" : "/") + relative;
    out->dir_fd = fd;

    const std::string &last = names.back();
    std::string host = cp437_to_utf8(last);
    if (host.size() > NAME_MAX)
        return ERROR_FILENAME_EXCED_RANGE;
    out->name = host;
    lookup_place place{&root, &relative};
    if (intent == lookup_intent::create && has_names_of(root, relative) &&
        lookup_in_names(fd, last, host, place, out)) {
        // answered by the names
    } else if (fstatat(fd, host.c_str(), &out->st, AT_SYMLINK_NOFOLLOW) == 0) {
        out->exists = true;
    } else if (errno != ENOENT) {
        return error_from_errno(errno);
    } else {
        std::string actual;
        struct stat dir = out->dir_st;
        bool found = find_by_case(fd, last, intent, &actual, &out->dir_st, out->dir_known ? &dir : nullptr, place,
                                  &out->watched, &out->st);
        out->dir_known = out->dir_st.st_nlink != 0;
        out->dir_mtime = out->dir_st.st_mtim;
        if (found) {
            out->exists = true;
            out->name = actual;
        }
    }
    out->host_path += (out->host_path == "/" ? "" : "/") + out->name;
    return NO_ERROR;
}

int reopen_directory(const std::string &root, const std::string &relative)
{
    std::shared_ptr<root_ref> held = root_descriptor(root, root != drive_host_directory('A'));
    if (!held)
        return -1;
    return open_beneath(held->fd, relative);
}

void note_created(const resolved_path &where)
{
    struct stat dir = where.dir_st;
    if (!where.dir_known && fstat(where.dir_fd, &dir) != 0)
        return;
    std::lock_guard<std::mutex> lock(cache_mutex);
    folded_directory *slot = find_slot_locked(dir);
    if (slot == nullptr)
        return;
    add_name(slot->names, where.name);
    if (slot->watch >= 0) {
        own_events_waiting = true;
        return;  // the event of the creation brings the new mtime
    }
    // Without events, anything else that changed the directory since the
    // lookup makes the names unknown again.
    if (same_time(slot->mtime, where.dir_mtime))
        slot->mtime = dir.st_mtim;
    else
        forget_slot_locked(*slot);
}

bool temporaries_seen(const struct stat &dir, std::vector<std::string> *names)
{
    std::lock_guard<std::mutex> lock(cache_mutex);
    folded_directory *slot = find_slot_locked(dir);
    if (slot == nullptr || !slot->scanned)
        return false;
    *names = slot->temporaries;
    return true;
}

void note_own_change(const resolved_path &where)
{
    if (!where.watched)
        return;
    std::lock_guard<std::mutex> lock(cache_mutex);
    own_events_waiting = true;
}

void note_own_changes()
{
    std::lock_guard<std::mutex> lock(cache_mutex);
    own_events_waiting = true;
}

void drive_map_init(const char *program_dir, const char *drives_setting)
{
    {
        std::lock_guard<std::mutex> lock(drives_mutex);
        init_locked(program_dir, drives_setting);
    }
    let_go_of_roots();
}

void drive_map_set(char letter, const std::string &host_dir)
{
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z')
        return;
    {
        std::lock_guard<std::mutex> lock(drives_mutex);
        ensure_initialised_locked();
        drives.root[letter - 'A'] = without_trailing_slashes(host_dir);
        drives.current_dir[letter - 'A'].clear();
    }
    let_go_of_roots();
}

std::string drive_host_directory(char letter)
{
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z')
        return std::string();
    std::lock_guard<std::mutex> lock(drives_mutex);
    ensure_initialised_locked();
    return drives.root[letter - 'A'];
}

std::string host_path_of(const char *path)
{
    resolved_path where;
    if (resolve_path(path, lookup_intent::existing, &where) != NO_ERROR)
        return std::string();
    return where.host_path;
}

ULONG DosQueryCurrentDisk(ULONG *drive_number, ULONG *drive_map)
{
    std::lock_guard<std::mutex> lock(drives_mutex);
    ensure_initialised_locked();
    ULONG map = 0;
    for (int d = 0; d < drive_count; d++) {
        if (!drives.root[d].empty())
            map |= 1u << d;
    }
    if (drive_number != nullptr)
        *drive_number = static_cast<ULONG>(drives.current_drive + 1);
    if (drive_map != nullptr)
        *drive_map = map;
    return NO_ERROR;
}

ULONG DosSetDefaultDisk(ULONG drive_number)
{
    std::lock_guard<std::mutex> lock(drives_mutex);
    ensure_initialised_locked();
    if (drive_number < 1 || drive_number > drive_count || drives.root[drive_number - 1].empty())
        return ERROR_INVALID_DRIVE;
    drives.current_drive = static_cast<int>(drive_number - 1);
    return NO_ERROR;
}

ULONG DosSetCurrentDir(const char *dir)
{
    std::vector<std::string> names;
    std::string root;
    int drive;
    ULONG rc = parse_old_path(dir, &drive, &names, &root);
    if (rc != NO_ERROR)
        return rc;
    int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return open_error(errno);
    // The names are kept as the directories spell them, so that later
    // paths find them without a search.
    for (std::string &name : names) {
        std::string host;
        int next = open_directory(fd, name, &host, &rc);
        close(fd);
        if (next < 0)
            return rc;
        fd = next;
        std::string found;
        if (utf8_to_cp437(host, &found))
            name = found;
    }
    close(fd);
    std::lock_guard<std::mutex> lock(drives_mutex);
    drives.current_dir[drive] = std::move(names);
    return NO_ERROR;
}
