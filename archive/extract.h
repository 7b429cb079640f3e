// Member extraction: the loop that recreates every member of the archive
// stream under the current directory, and member finishing, which gives
// each extracted member back its date, time and attributes.
#pragma once

#include "archive/archive_format.h"
#include "frontend/install_context.h"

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

// Members extracted (directories included) and the sum of their content
// sizes.  Wider than the old 16 and 32 bits so that large sets count
// right.
extern long long files_installed;
extern long long bytes_installed;

// Extracts the archive set named by archive_path (without its extension)
// into the current directory.  Returns 0 when the stream ended where a
// member header would begin and no disk prompt was cancelled; 1 when the
// user cancelled a disk prompt, a volume could not be taken into use, or
// the stream ended inside (or with a damaged) member header; 2 when the
// stream ended before a member's trailer or a member's data could not be
// written.
std::int16_t extract_archive(install_context *context);

// Gives the current member its last-write date and time (files), closes
// its output file, and sets its attributes.  Returns 0, or 1 when closing
// the file failed (the attributes are then not set).
int finish_member();

// Puts every value of the reader and of the extraction back to its state
// at program start.  The installer extracts once per run and never needs
// it; a harness that extracts many sets in one process calls it before
// each.
void extraction_state_reset();

// Accessors for the current member_header.
inline member_fields current_member() { return unpack_member_header(member_header); }
