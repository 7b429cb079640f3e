// What an uninstallation and a repair need of the file layer beside the
// old system's calls: an entry's kind, size and time without following a
// link, the removal of one file or one empty directory, the names in a
// directory, and whole small files under host names that no old-form path
// can name (the install record).
//
// Old-form paths resolve as in files.h: beneath the drive's root, never
// through a link.
#pragma once

#include "platform/os_types.h"

#include <string>
#include <vector>

enum class entry_kind {
    none,       // nothing of that name
    file,       // a regular file
    directory,
    other,      // a link, a device, a socket...: never followed, never removed
};

struct entry_info {
    entry_kind kind = entry_kind::none;
    long long size = 0;
    long long write_time = 0;  // seconds since 1970
    ULONG attributes = 0;      // as DosQueryPathAttributes gives them (files and directories)
    unsigned long long inode = 0;
};

// Looks path up without following a link at any step.  Returns 0 with
// out->kind none when the last component does not exist; an error code
// when the path cannot be resolved (a directory on the way missing, or a
// link).
ULONG file_query_entry(const char *path, entry_info *out);

// Removes path when it is a regular file (a link is refused, not
// followed).  Returns 0 or an error code.
ULONG file_remove(const char *path);

// Removes path when it is an empty directory; never anything inside it.
// Returns 0 or an error code (ERROR_CURRENT_DIRECTORY-like
// ERROR_ACCESS_DENIED when it is not empty).
ULONG directory_remove(const char *path);

// The host names (UTF-8) of the entries in directory path, "." and ".."
// left out, sorted.  Returns 0 or an error code.
ULONG directory_names(const char *path, std::vector<std::string> *names);

// The host directory (UTF-8) that the current directory of the current
// drive resolves to, or an empty string.
std::string current_host_directory();

// Reads the host file dir/name whole, when it is a regular file of at
// most limit bytes.  Returns 0; ENOENT when there is none; EFBIG when it
// is larger; another errno value otherwise.
int host_read_file(const std::string &dir, const char *name, std::size_t limit, std::string *out);

// Replaces the host file dir/name with data: written to a new file named
// temporary_prefix and the process id, with durable flushed to the disk,
// renamed over name, and with durable the directory flushed too.  Returns
// 0 or an errno value; on failure name keeps what it had and the
// temporary file is gone.
int host_replace_file(const std::string &dir, const char *name, const char *temporary_prefix, const std::string &data,
                      mode_t mode, bool durable = true);

// Removes the host file dir/name.  Returns 0 or an errno value (0 too
// when there is none).
int host_remove_file(const std::string &dir, const char *name);

// Copies the host file source to dir/name as host_replace_file writes.
// Returns 0 or an errno value.
int host_copy_file(const std::string &source, const std::string &dir, const char *name, const char *temporary_prefix,
                   mode_t mode, bool durable);
