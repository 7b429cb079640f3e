// Member extraction: the loop that recreates every member of the archive
// stream under the current directory, and member finishing, which gives
// each extracted member back its date, time and attributes.
#pragma once

#include "archive/archive_format.h"
#include "archive/front_end.h"
#include "platform/local_time.h"

#include <cstdint>

// The program's own path less its extension; extract_archive appends
// ".arc" and every volume of the set is opened under this one path.
constexpr int ARCHIVE_PATH_SIZE = 50;
extern char archive_path[ARCHIVE_PATH_SIZE];

// The header of the current member, as read, with the directory
// adjustment applied.
extern unsigned char member_header[MEMBER_HEADER_SIZE];

// The output name of the current member, a copy of its name.
extern char out_path[MH_NAME_SIZE];

// The current member's output file; -1 whenever none is open.
extern int out_handle;

// Set by the volume reader when the user cancels a disk prompt.
extern std::int16_t install_aborted;

// The CRC-32 of the current member's content written so far, kept while
// summing_crc() (volume_reader.h) holds: by the stored copy and by
// the decoder's output staging, in the pass that writes the bytes.
extern std::uint32_t member_crc;

// Members extracted (directories included) and the sum of their content
// sizes.  Wider than the old 16 and 32 bits so that large sets count
// right.
extern long long files_installed;
extern long long bytes_installed;

// The members of this run that were not installed: a refused name, a file
// that could not be created in any of the three attempts, one whose file
// could not be put in place, one whose data failed, and whatever
// mark_not_installed is called for.  first_not_installed is the out_path
// of the first of them.
extern long long members_not_installed;
extern char first_not_installed[MH_NAME_SIZE];

// Marks the current member as not installed: when its output file is
// open it is discarded (discard_output), the member is counted in
// members_not_installed, and the first such member's out_path is kept.
// Called between the member's data and its finishing, it keeps the member
// from being finished and counted as installed: nothing appears under its
// name, and a file that stood there keeps its content and attributes.
// Calling it again for the same member changes nothing.
void mark_not_installed();

// Closes the current member's output file without putting it in place:
// its temporary file is removed and the real name keeps what it had.
// out_handle is -1 afterwards.
void discard_output();

// A member's data, stored or decoded, could not be written: the target is
// full or cannot be written, and every later member would meet the same.
// Shows "Write error for file %s" with out_path once, on standard error
// (and in the failure box in windows), and ends the process with status
// -1 (255); the member's temporary file goes with the process.
[[noreturn]] void end_on_write_error();

// Extracts the archive set named by archive_path (without its extension)
// into the current directory.  Returns 0 when the stream ended where a
// member header would begin and no disk prompt was cancelled; 1 when the
// user cancelled a disk prompt, a volume could not be taken into use (its
// message is then the last, without the summary), or the stream ended
// inside (or with a damaged) member header; 2 when the
// stream ended before a member's trailer, or the target's file system
// could not be flushed at the end.  A member's data that cannot be
// written ends the process (end_on_write_error).
// Every file member is written under a temporary name and renamed into
// place only when whole; a member that fails leaves nothing under its
// name.  A result of 0 with members_not_installed above 0 is an
// incomplete installation.
std::int16_t extract_archive(extraction_front_end *context);

// Gives the current member its last-write date and time and its
// attributes, through the handle of its temporary file (files), closes it
// and adds it to the batch waiting to be put in place
// (put_members_in_place); a directory gets its attributes.  Returns 0, or
// 1 when closing the file failed: the member is then marked as not
// installed ("Error in closing %s") and keeps no file under its name.
int finish_member();

// Records the current member as waiting in the batch (finish_member).
void note_waiting_member();

// Puts the waiting members in place (file_put_in_place): after one flush
// of the target's file system they take their names together.  A member
// that cannot take its name shows "* * * Can't create %s" with its name and
// is counted as not installed after all.  The extraction calls it when the
// batch is full, before each disk prompt and before every end of the
// extraction, so that every whole member is in place before the outcome is
// told.  Returns false when the flush failed ("Write error on drive %s"):
// the batch's members are not installed, and the extraction ends with 2.
bool put_members_in_place();

// put_members_in_place, after which the status line shows again what it
// showed before, if putting the members in place showed anything.
bool put_members_in_place_keeping_status();

// The packed date and time of the old file system for a local time.  A
// time before 1980-01-01 00:00:00 gives that instant, one after
// 2107-12-31 23:59:58 gives that one: the range the words can hold.
FDATE fdate_of(const local_tm &t);
FTIME ftime_of(const local_tm &t);

// Puts every value of the reader and of the extraction back to its state
// at program start.  The installer extracts once per run and never needs
// it; a harness that extracts many sets in one process calls it before
// each.
void extraction_state_reset();

// Accessors for the current member_header.
inline member_fields current_member() { return unpack_member_header(member_header); }
