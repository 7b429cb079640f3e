// The archive volume reader: turns the volume files of a set, one per
// diskette, into one continuous stream, seen through block_buffer.
//
// The valid bytes are always at the front of block_buffer; block_refill
// makes bytes available and says how many a caller may take, and
// block_consume drops bytes the caller has used.  Behind block_refill the
// volume is read in reads that end on 2048-byte boundaries of the volume
// file; when a volume runs out it is closed, the disk prompt asks for the
// next one, and its header is checked.  Everything runs on the
// installation worker thread.
#pragma once

#include "archive/archive_format.h"

#include <cstdint>
#include <string>

// 15 blocks of 2048 bytes for the reads, plus room for one member header
// left over from the previous read.
constexpr int BLOCK_SIZE = 2048;
constexpr int BLOCK_BUFFER_SIZE = 15 * BLOCK_SIZE + static_cast<int>(MEMBER_HEADER_SIZE);

extern unsigned char block_buffer[BLOCK_BUFFER_SIZE];
extern std::int16_t block_count;

extern unsigned char volume_header[VOLUME_HEADER_SIZE];
extern int archive_handle;
extern std::int16_t expected_disk;
extern std::int16_t header_skip;
extern bool end_of_data;
extern bool prompt_before_open;
extern bool first_announce;
extern char source_drive[2];
// Set by the program start for a run that nobody attends: a disk that no
// loaded medium holds ends the extraction, as Cancel at its prompt would,
// with disk_missing holding the status text that says which disk it was,
// instead of showing a prompt that nobody answers; empty otherwise.
extern bool never_prompt;
extern char disk_missing[128];
// Set when the reader stopped after a failure, so that the end of the
// stream that follows is not taken for the end of the set.
extern bool reader_stopped;

// Whether the members' content is held against the CRCs in their headers:
// set when the first volume bears the checksum mark; cleared, once and for
// the rest of the run, when a later volume's mark differs from the
// first's, which is then read as an unmarked set is.
extern bool checking_checksums;

// Set by the installer, which keeps an install record of what it put in
// place: the record lists the CRC-32 of every file's content, so it is
// summed as the file is written, in a set without checksums too.
extern bool keeping_record;

// Whether the CRC-32 of the current member's content is summed as it is
// written (member_crc).
inline bool summing_crc() { return checking_checksums || keeping_record; }

// The set name of disk 1 (up to its terminator), once disk 1 is open.
std::string disk_one_set_name();

// Returns how many bytes at the front of block_buffer the caller may use;
// 0 when the stream has no more (the set has ended, the user cancelled,
// or the reader has stopped after a failure).  While the set has more to
// read the result is a multiple of 2048 and at least 2048; once the last
// volume has ended it is the exact remainder when that is below 2048 (and
// on the call whose read ended the volume), else the remainder rounded
// down to a multiple of 2048.
int block_refill();

// Drops the first n valid bytes (all of them when n >= block_count).
void block_consume(int n);

// Reads the stream straight into the caller's buffer, for data that need
// not pass through block_buffer: when the reader holds less than a block
// (all that block_refill would offer has been taken) and reads on inside a
// volume, the bytes it holds and then whole blocks from the volume, up to
// `most` bytes in all, so that the reads still end on 2048-byte boundaries
// of the volume file.  Returns the count given, which is short where the
// volume ends (the next block_refill then changes the volume as after any
// read that ends it); 0 when nothing can be read straight now, and the
// caller goes on with block_refill; -1 after a failed read, which is
// reported and stops the reader.
long block_read_straight(unsigned char *to, long most);

// Opens volume expected_disk + 1 and checks its header.  Returns 0 when
// it is open and accepted; 1 when the user cancelled the disk prompt or
// fewer than 80 header bytes arrived; 2 when the header carries another
// format version.
int open_volume();

// Closes the current volume and opens the next.  Returns 0, or 1 on any
// failure.
int next_volume();

// Stops the reader after a failure: drops the bytes it holds, makes every
// later block_refill return 0, and sets reader_stopped.
void stop_reader();
