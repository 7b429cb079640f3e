// Private to the file layer: old-form paths resolved to a directory fd and
// a host name, walking from the drive's root without following links.
#pragma once

#include "platform/os_types.h"

#include <string>
#include <vector>
#include <sys/stat.h>

// Where an old-form path leads.  dir_fd is the directory that holds the
// final entry (an O_PATH descriptor, closed with the object); for the
// drive's root itself, is_root is set, dir_fd is the root and name is ".".
struct resolved_path {
    int dir_fd = -1;
    std::string name;       // host name: the existing entry's, or as given
    bool is_root = false;
    bool exists = false;
    struct stat st {};      // of the final entry, not followed, when it exists
    std::string host_path;  // for messages: the root and the names as found
    std::string root;          // the drive's root as the host names it
    std::string dir_relative;  // the host names from the root to dir_fd, '/' between; empty for the root
    struct timespec dir_mtime {};
    bool dir_known = false;  // dir_st holds dir_fd's status, taken by the lookup
    struct stat dir_st {};
    bool watched = false;    // the cache of names watches dir_fd: a change made there sends an event

    resolved_path() = default;
    resolved_path(const resolved_path &) = delete;
    resolved_path &operator=(const resolved_path &) = delete;
    ~resolved_path();
};

// A lookup for an entry about to be made trusts the cache of folded names
// for a miss; any other lookup confirms a miss by reading the directory.
enum class lookup_intent { existing, create };

// Resolves every component but the last, which is looked up (exactly, then
// ignoring case) but need not exist.  Returns NO_ERROR;
// ERROR_FILENAME_EXCED_RANGE for a path over 259 characters or a name the
// host cannot hold; ERROR_INVALID_DRIVE for an unmapped drive;
// ERROR_PATH_NOT_FOUND when a directory on the way is missing, is no
// directory or is a link; another code from errno otherwise.
ULONG resolve_path(const char *path, lookup_intent intent, resolved_path *out);

// Opens again, as resolve_path would, the directory that relative (host
// names, as in resolved_path::dir_relative) leads to below root: from the
// root's descriptor, with no link followed and nothing outside the root
// reached.  Returns an O_PATH descriptor, or -1 with errno set.
int reopen_directory(const std::string &root, const std::string &relative);

// True when the fault seam plays a kernel without openat2 for this lookup
// (file_op::resolve_beneath failed): the walk then goes one name at a time.
bool openat2_withheld();

// Tells the cache of folded names that the entry out names was just made.
void note_created(const resolved_path &where);

// Tells the cache of folded names that this process changed the directory
// of a lookup (a temporary file made or removed), or some directories (the
// renames of a batch): their events wait to be read.
void note_own_change(const resolved_path &where);
void note_own_changes();

// The temporary files of the file layer that dir held when the cache of
// names last read it whole, this run; false when it has not.
bool temporaries_seen(const struct stat &dir, std::vector<std::string> *names);

// The attributes of the entry that where found, as DosQueryPathAttributes
// gives them; query_attributes_of asks the fault hook first, as it does.
ULONG attributes_of(const resolved_path &where, ULONG *attributes);
ULONG query_attributes_of(const resolved_path &where, ULONG *attributes);

// Maps an errno value to the closest code of the old system.
ULONG error_from_errno(int error);
