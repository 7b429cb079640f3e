// The install record of the running installation: what this run put in
// place, joined at its end to the record that the target already holds.
#pragma once

#include "archive/install_record.h"
#include "platform/entries.h"

#include <cstdint>
#include <string>

// Members found already in place by a repair: not written again, counted
// as installed.
extern long long files_in_place;

// At the start of an extraction, with keeping_record set: notes the
// target (the current directory) and reads the record it holds.  A
// damaged record is reported on the status line and a new one begun.
void run_record_begin();

// A file that this run put in place under path, with its content's
// CRC-32; replaced when a file stood under its name before.  known, when
// it is a file's, is what the name holds, read back when it was put in
// place; otherwise the name is looked up.
void run_record_file(const char *path, bool replaced, std::uint32_t crc, const entry_info *known = nullptr);

// A directory of this run; made when this run created it.
void run_record_directory(const char *path, bool made);

// Whether the file under path is the one the record lists for it, whole
// and unchanged, and of the content, time and attributes given: a
// member that a repair need not write again.
bool run_record_in_place(const char *path, std::int64_t size, std::uint32_t crc, std::int64_t time,
                         std::uint16_t attributes);

// Files that this run put in place, or found in place.
long long run_record_files();

// Writes the record, this run's entries merged into the target's, when
// this run has any.  Safe from any thread, and more than once: a later
// call writes only what came since.  durable: flushed to the disk, as at
// the end of a run; the saves at the changes of diskette need only outlive
// the process, and leave that to the system.  Returns 0, or an errno
// value.
int run_record_save(bool durable = true);

// The target's host directory, as noted at the start; empty before.
std::string run_record_target();

// Forgets everything of the run (for harnesses).
void run_record_reset();
