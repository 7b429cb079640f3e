// Entries for an uninstallation and a repair, and whole host files.
#include "platform/entries.h"

#include "platform/files.h"
#include "platform/path_resolve.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Two groups of functions work on entries relative to an open directory descriptor. The first
// group passes its path through resolve_path, then inspects, unlinks or lists what was found, and
// returns ULONG error codes. The host_ functions that return int take a plain host directory and a
// name, open the directory themselves and return 0 or an errno value. Copying chains two of them:
// the source is read whole into memory, then written under a temporary name and renamed into
// place.
ULONG file_query_entry(const char *path, entry_info *out)
{
    *out = entry_info{};
    resolved_path where;
    if (ULONG rc = resolve_path(path, lookup_intent::existing, &where))
        return rc;
    // A missing entry is not an error here: the caller gets NO_ERROR with the default entry_info.
    if (!where.exists)
        return NO_ERROR;
    const struct stat &st = where.st;
    out->kind = S_ISREG(st.st_mode) ? entry_kind::file : S_ISDIR(st.st_mode) ? entry_kind::directory : entry_kind::other;
    out->size = st.st_size;
    out->write_time = st.st_mtime;
    out->inode = st.st_ino;
    if (out->kind != entry_kind::other) {
        ULONG attributes = 0;
        if (ULONG rc = query_attributes_of(where, &attributes))
            return rc;
        out->attributes = attributes;
    }
    return NO_ERROR;
}

ULONG file_remove(const char *path)
{
    resolved_path where;
    if (ULONG rc = resolve_path(path, lookup_intent::existing, &where))
        return rc;
    if (!where.exists)
        return ERROR_FILE_NOT_FOUND;
    if (where.is_root || !S_ISREG(where.st.st_mode))
        return ERROR_ACCESS_DENIED;
    // unlinkat removes the name itself: a link that took the name since
    // the lookup is removed as a link, never followed.
    if (unlinkat(where.dir_fd, where.name.c_str(), 0) != 0)
        return error_from_errno(errno);
    return NO_ERROR;
}

ULONG directory_remove(const char *path)
{
    resolved_path where;
    if (ULONG rc = resolve_path(path, lookup_intent::existing, &where))
        return rc;
    if (!where.exists)
        return ERROR_FILE_NOT_FOUND;
    if (where.is_root || !S_ISDIR(where.st.st_mode))
        return ERROR_ACCESS_DENIED;
    // Only an empty directory goes: the system refuses any other.
    if (unlinkat(where.dir_fd, where.name.c_str(), AT_REMOVEDIR) != 0)
        return error_from_errno(errno);
    return NO_ERROR;
}

ULONG directory_names(const char *path, std::vector<std::string> *names)
{
    names->clear();
    resolved_path where;
    if (ULONG rc = resolve_path(path, lookup_intent::existing, &where))
        return rc;
    // The root is accepted without consulting exists or st.
    if (!where.exists && !where.is_root)
        return ERROR_PATH_NOT_FOUND;
    if (!where.is_root && !S_ISDIR(where.st.st_mode))
        return ERROR_PATH_NOT_FOUND;
    // The root is opened as "." so that the listing gets a descriptor of its own. O_NOFOLLOW makes
    // the open fail if a link has taken the name since the lookup.
    int fd = openat(where.dir_fd, where.is_root ? "." : where.name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return error_from_errno(errno);
    // On success the stream owns fd and closedir closes it. On failure fd must be closed here,
    // with errno saved first because close may change it.
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        int error = errno;
        close(fd);
        return error_from_errno(error);
    }
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names->push_back(e->d_name);
    }
    closedir(d);
    std::sort(names->begin(), names->end());
    return NO_ERROR;
}

std::string current_host_directory() { return host_path_of("."); }

// Returns 0 or an errno value. The limit is inclusive: with a limit of 10, a 10-byte file is read
// and an 11-byte one gives EFBIG. After a failure partway, out may hold the part already read.
int host_read_file(const std::string &dir, const char *name, std::size_t limit, std::string *out)
{
    out->clear();
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return errno;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the fstat below then
    // rejects whatever is not a regular file.
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int error = errno;
    close(dir_fd);
    // O_NOFOLLOW reports a link as ELOOP, which becomes EINVAL, the same answer other non-regular
    // files get.
    if (fd < 0)
        return error == ELOOP ? EINVAL : error;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return EINVAL;
    }
    // The size is read, not believed: the file may grow while it is read.
    // The buffer is on the heap: the installation worker's stack is small.
    std::vector<char> buffer(65536);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            close(fd);
            return error;
        }
        if (n == 0)
            break;
        if (out->size() + static_cast<std::size_t>(n) > limit) {
            close(fd);
            return EFBIG;
        }
        out->append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return 0;
}

// The data goes to a temporary file in the same directory, and the rename swaps it in as one step,
// so the name refers to either the old contents or the complete new ones.
int host_replace_file(const std::string &dir, const char *name, const char *temporary_prefix, const std::string &data,
                      mode_t mode, bool durable)
{
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return errno;
    std::string temporary = std::string(temporary_prefix) + std::to_string(getpid()) + ".TMP";
    // A leftover with the same process number would make O_EXCL fail. Usually there is none, so
    // the result is ignored.
    unlinkat(dir_fd, temporary.c_str(), 0);
    int fd = openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        int error = errno;
        close(dir_fd);
        return error;
    }
    int error = 0;
    // A write may take only part: of 100 bytes, if 60 are taken, done becomes 60 and the next call
    // offers 40. Empty data skips the loop and yields an empty file.
    for (std::size_t done = 0; done < data.size() && error == 0;) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = n < 0 ? errno : ENOSPC;
        else
            done += static_cast<std::size_t>(n);
    }
    // Syncing must precede the rename, or a crash could leave the new name on contents that never
    // reached the disk.
    if (error == 0 && durable && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0 && renameat(dir_fd, temporary.c_str(), dir_fd, name) != 0)
        error = errno;
    // The error is already saved, so this cleanup cannot overwrite it. Once the rename has
    // succeeded, a failed directory sync is not reported, since the replacement has already
    // happened.
    if (error != 0)
        unlinkat(dir_fd, temporary.c_str(), 0);
    else if (durable)
        (void)fsync(dir_fd);
    close(dir_fd);
    return error;
}

int host_remove_file(const std::string &dir, const char *name)
{
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return errno;
    // A name that is already absent counts as success, so removal can be repeated.
    int error = unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    if (error == 0)
        (void)fsync(dir_fd);
    close(dir_fd);
    return error;
}

int host_copy_file(const std::string &source, const std::string &dir, const char *name, const char *temporary_prefix,
                   mode_t mode, bool durable)
{
    // For "a/b.txt" this gives "a/" and leaves "b.txt" as the name. Without a slash, npos + 1
    // wraps to 0, the prefix is empty and "." is used.
    std::string slash = source.substr(0, source.rfind('/') + 1);
    std::string data;
    constexpr std::size_t largest = std::size_t{1} << 30;
    // The read finishes before the destination is touched, so a failed or oversized read leaves
    // the existing file as it was.
    if (int error = host_read_file(slash.empty() ? "." : slash, source.c_str() + slash.size(), largest, &data))
        return error;
    return host_replace_file(dir, name, temporary_prefix, data, mode, durable);
}
