// The staging between the decoder and the archive: it feeds the decoder
// exactly the current member's stored bytes from block_buffer through a
// 30720-byte input buffer, and writes the decoded bytes to out_handle in
// chunks of exactly 30720 bytes, each as soon as it is complete, and one
// last shorter chunk at the end.  Every failure here ends the process.
#pragma once

#include "archive/output_crc.h"
#include "archive/volume_reader.h"
#include "lzw/lzw_engine.h"

#include <cstdint>

constexpr int STAGING_BUFFER_SIZE = 30720;

extern std::int32_t member_remaining;
extern std::int32_t in_count;
extern std::int32_t in_pos;

// The member's data taken from block_buffer and not yet read; 16 bytes
// more let a group be copied in one move.
extern unsigned char in_buffer[STAGING_BUFFER_SIZE + 16];

// The decoded bytes of the current member: the chunk being filled and the
// output before it, out of which the decoder copies its strings.  Sized in
// whole chunks: 64 of them, of which 16 stay when the window moves on; the
// reserve holds the longest strings of a whole group of a 12-bit table.
using output_window = lzw_window<64 * STAGING_BUFFER_SIZE, 16 * STAGING_BUFFER_SIZE, STAGING_BUFFER_SIZE,
                                 8 * lzw_state<12>::longest_string + 16>;
extern output_window out_window;

// The CRC of the current member's decoded bytes, when summing_crc().
extern lzw_output_crc<12> output_crc;

// Writes a chunk to out_handle; a short or failed write ends the process
// with "Write error for file %s" and status -1 (end_on_write_error).  Keeps output_crc of what it writes.
struct output_writer {
    void operator()(const unsigned char *bytes, int count) const;
    void fixed_string(int code, int prefix, std::int64_t at, const unsigned char *bytes, int n) const
    {
        if (summing_crc())
            output_crc.fixed_string(code, prefix, at, bytes, n);
    }
    void forget_strings() const
    {
        if (summing_crc())
            output_crc.forget_strings();
    }
};

// Decodes the current member.  On return exactly stored_length bytes have
// been consumed from block_buffer and every decoded byte is written to
// out_handle, which stays open.  On failure it does not return: the end of
// the stream inside the member ends the process with status 1, a short
// write with status -1 (255).  The exception is a disk change that did
// not happen: a cancelled disk prompt (install_aborted) or a refused next
// volume (reader_stopped), whose message is on the status line already.
// Decoding then stops without a message of its own, decode_cut is set,
// and the caller discards the member as it does for stored data.
void decode_member();

// Set by decode_member when its data was cut by a disk change that did
// not happen.
extern bool decode_cut;

void staging_reset();

// For the decoder.
int read_byte();                                        // 0-255, or -1 at the end of the data
int read_group(unsigned char *destination, int count);  // bytes copied, 0 at the end
void write_byte(int byte);

// Internal steps, visible to the tests.
int fill_input(unsigned char *destination, int room);  // bytes taken, or -1 when the data is used up
void flush_output();                                   // writes what is left of the output
