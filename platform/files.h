// The file layer: files, directories, attributes, last-write times and
// drives, in the old system's terms, over POSIX.
//
// Paths are in the old form: an optional drive "X:" at the start, '\' or
// '/' between components, 8-bit names in code page 437.  A relative path
// resolves against the current drive and that drive's current directory.
// Every drive letter maps to a host directory (see drive_map_init); no
// path resolves outside its drive's directory: ".." stops at the drive's
// root and symbolic links are never followed.  When a component does not
// exist with its exact name, an existing entry whose name differs only in
// case is used; a new entry gets the name as given.
//
// Results follow the old conventions: handles are >= 0 and -1 means
// failure; counts are >= 0 and -1 means failure; the Dos* calls return 0
// or an error code from os_types.h.
#pragma once

#include "platform/entries.h"
#include "platform/os_types.h"

#include <cstddef>
#include <string>
#include <vector>

// Opens an existing file for reading.  Returns a handle, or -1.
int file_open_read(const char *path);

// Creates a file for writing, or truncates an existing one.  Returns a
// handle, or -1; -1 also when the file exists and is read-only.
int file_create(const char *path);

// Reads up to n bytes.  Returns the count read (short only at the end of
// the file, 0 at the end), or -1.
long file_read(int handle, void *buffer, long n);

// The size of an open file in bytes, or -1.
long long file_size(int handle);

// Reads up to n bytes at offset without moving the handle's position, so
// that several threads may read one file at once.  Returns the count read
// (short only at the end of the file), or -1.
long file_read_at(int handle, void *buffer, long n, long long offset);

// Writes n bytes.  Returns the count written (below n when not all fitted,
// as on a full disk), or -1.
long file_write(int handle, const void *buffer, long n);

// Closes a handle.  Returns 0, or -1 (also for a handle that is not open).
// A handle of file_create_staged is closed and its temporary file removed:
// nothing of it ever appears under the real name.
int file_close(int handle);

// Creates a file for writing as file_create does, and refuses what it
// refuses, but the data goes into a new temporary file in the directory
// that holds path; the real name and whatever stands there are untouched
// until the file is put in place.  With over_read_only an existing
// read-only file is not refused: putting the file in place replaces it.
// The temporary name is "<euro sign>INSTALL-<process id>-<start>-<random>.TMP":
// the euro sign is in no code page of the old system's, so no old-form
// path names it; the random part (getrandom) cannot be guessed by others
// who share the directory; the process id with the process's start time
// tells a later run whether the process that made it has ended.  The
// first file staged in a directory in a run removes the temporary files
// there that ended processes of the same user left (killed, say).
// Returns a handle, or -1.
int file_create_staged(const char *path, bool over_read_only);

// Closes a handle of file_create_staged; its whole file waits under its
// temporary name, in a batch, to be put in place by file_put_in_place.
// Returns 0; -1 when the close failed, -2 when the file can no longer be
// put in place (the process is ending).  On failure the temporary file is
// removed and the real name keeps what it had.  For any other handle it is
// file_close.
int file_commit_later(int handle);

// Whether the waiting batch has reached its bound (4096 files,
// FILE_BATCH_BYTES, or files in 256 directories): it should be put in
// place now.
constexpr long long FILE_BATCH_BYTES = 256LL << 20;
bool file_batch_full();

// Puts the waiting batch in place: flushes the file system of its files
// to the disk (syncfs, once for each file system), and only then renames
// each file over its real name, replacing a file that stands there, in the
// order they were committed.  No file takes its real name before its data
// is on the disk.  Each directory is looked up again beneath its drive's
// root: a file whose directory was moved or replaced meanwhile, or whose
// rename fails (a directory took the real name, say), is not put in place
// and its temporary file is removed; its position in the batch (from 0,
// in commit order) is added to failed, when given.  Returns 0, or the
// error code of a failed flush: then no file is renamed, every temporary
// file of the batch is removed and every position is in failed.  placed,
// when given, receives for each position what file_query_entry would tell
// of the real name now, read back from it (kind none for a file not put
// in place, or when that cannot be told without the lookup).
ULONG file_put_in_place(std::vector<std::size_t> *failed, std::vector<entry_info> *placed = nullptr);

// Whether an entry stood under the real name of a handle of
// file_create_staged when it was made: putting the file in place
// replaces it.
bool file_staged_replaces(int handle);

// file_commit_later, then file_put_in_place for the batch.  Returns 0; -1
// when the close failed; -2 when this file could not be put in place.
int file_commit(int handle);

// The cleanup of every end of the program: puts the waiting batch in
// place, then removes the temporary file of every staged handle still
// open; a temporary file that cannot be removed is named on standard
// error.  With for_good every later file_create_staged fails.
// process_exit calls it, so that no way out of the program through it
// leaves a temporary file behind or a whole file out of place.
void file_discard_staged(bool for_good);

// Flushes the file system that holds path (a file or directory) to the
// disk: syncfs.  Returns 0 or an error code.
ULONG file_flush_file_system(const char *path);

// Creates the last level of path.  Returns 0; ERROR_ACCESS_DENIED (5) when
// it exists (the drive's root too) or may not be made; ERROR_PATH_NOT_FOUND
// (3) when its parent does not exist; another error code otherwise
// (ERROR_FILENAME_EXCED_RANGE for a path over 259 characters,
// ERROR_INVALID_DRIVE for an unmapped drive).  eas must be null.
ULONG DosCreateDir(const char *path, void *eas);

// Queries the attribute word of a file or directory.  Returns 0 and sets
// *attributes, or an error code.
ULONG DosQueryPathAttributes(const char *path, ULONG *attributes);

// Sets the attribute word of a file or directory: read-only of a file
// becomes the lack of write permission; hidden, system and archived, and
// read-only of a directory, are kept in a user extended attribute where
// the file system offers one and dropped where it does not.  A directory's
// permissions are never changed: the old file systems let files be made
// inside a read-only directory.  The directory bit cannot be changed.
// Returns 0 or an error code.
ULONG DosSetPathAttributes(const char *path, ULONG attributes);

// Sets the attribute word of an open file as DosSetPathAttributes does,
// through its handle (also of file_create_staged, so that the file has
// its attributes before it takes its name).  Returns 0 or an error code.
ULONG DosSetFileAttributes(int handle, ULONG attributes);

// Gives an open file the execute bits of execute (the 0111 bits of a Unix
// mode; the others are ignored), less the process's umask, in place of
// the ones it has; its other permission bits stay.  The old system had no
// execute bit; the member's Unix mode carries it.  Returns 0 or an error
// code.
ULONG file_set_execute_bits(int handle, unsigned execute);

// Sets the last-write date and time of an open file; the last-access time
// stays.  The local date and time go back to UTC by the rules of
// local_time.h.  Returns 0 or an error code.
ULONG DosSetFileWriteTime(int handle, FDATE date, FTIME time);

// The same for a file or directory named by path (a link is not
// followed): how a directory gets its date once its contents are in place.
ULONG DosSetPathWriteTime(const char *path, FDATE date, FTIME time);

// Drives.  Drive numbers count from 1 for A:.  The map has bit n set when
// drive 'A' + n is mapped.  Each drive keeps its own current directory.
// DosQueryCurrentDisk returns 0.  DosSetDefaultDisk returns 0, or
// ERROR_INVALID_DRIVE for a drive that is not mapped.
ULONG DosQueryCurrentDisk(ULONG *drive_number, ULONG *drive_map);
ULONG DosSetDefaultDisk(ULONG drive_number);
// dir may carry a drive; without one it applies to the current drive; the
// current drive stays.  Returns 0; ERROR_PATH_NOT_FOUND when dir is not an
// existing directory; ERROR_INVALID_DRIVE for an unmapped drive.
ULONG DosSetCurrentDir(const char *dir);

// Maps the drives: A: is program_dir (the source diskette), C: the user's
// home directory, and the setting in drives_setting (the value of
// INSTALLER_DRIVES, or null) overrides and adds: "C=/srv/apps;D=/mnt/data".
// A malformed setting, or an entry for A:, is reported once on standard
// error and the entries that parse are used.  Resets every current directory to its root and
// makes A: the current drive.  A file or drive call made before the first
// drive_map_init maps the drives itself, from INSTALLER_DRIVES with the
// current directory as A:.
void drive_map_init(const char *program_dir, const char *drives_setting);

// Maps one drive to host_dir (an absolute directory) and resets its
// current directory to the root: how the changer of drive A: puts a medium
// in the drive.
void drive_map_set(char letter, const std::string &host_dir);

// The host directory of a drive letter, or an empty string when unmapped.
std::string drive_host_directory(char letter);

// The host path (UTF-8) of an old-form path as the layer resolves it: the
// existing entry's, found ignoring case, or, when the last component does
// not exist, where it would be made; an empty string when the path cannot
// be resolved (unmapped drive, missing directory on the way, a link, too
// long).  For messages and tests; the file operations do not go through it.
std::string host_path_of(const char *path);

// The room on the file system that would hold path (old form, which need
// not exist yet): the bytes an unprivileged writer may still take and the
// size of the blocks it allocates in.  Returns false when it cannot be
// told.  A hook, when set, answers in place of the system (statvfs), for
// tests; it gets the host path asked about.
struct file_system_room {
    unsigned long long free_bytes = 0;
    unsigned long long block_size = 0;
};
bool file_system_room_of(const char *path, file_system_room *room);
using file_room_hook = bool (*)(const std::string &host_path, file_system_room *room, void *context);
void set_file_room_hook(file_room_hook hook, void *context);

// The size of the regular file at path (old form), or -1 when there is
// none (a directory, a missing file, a path that cannot be resolved).
long long file_size_at(const char *path);

// The fault seam.  When a hook is installed, every operation above that
// touches a file calls it first with the operation and the byte count it
// was asked for (0 for operations without one).  A result of -1 makes the
// operation fail as the system would: -1 from the handle calls (a close
// still releases the handle), ERROR_ACCESS_DENIED from the Dos* calls; a
// result below -1 makes a Dos* call return its negation as the code (-112
// gives ERROR_DISK_FULL).  A result from 0 to below the count makes a read
// or write come up short at that many bytes (really transferring them, as
// on a full disk); anything else lets the operation run.  The hook is
// called on the thread of the operation.
enum class file_op {
    open_read,
    create,
    read,
    write,
    close,
    create_dir,
    query_attributes,
    set_attributes,
    set_write_time,
    rename,  // of a file being put in place
    flush,
    // a lookup beneath a drive's root: -1 answers as a kernel without
    // openat2, and the lookup walks one name at a time instead
    resolve_beneath,
};
using file_fault_hook = long (*)(file_op op, long count, void *context);
// How many read, write, close and time calls were given a handle that is
// not open (they fail with -1 and touch nothing).  A sound caller makes
// none; the fault tests watch that a failure does not lead to one.
long file_handle_misses();
void set_file_fault_hook(file_fault_hook hook, void *context);
