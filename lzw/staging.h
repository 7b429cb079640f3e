// The staging between the decoder and the archive: it feeds the decoder
// exactly the current member's stored bytes from block_buffer through a
// 30720-byte input buffer, and writes the decoded bytes to out_handle in
// chunks of 30720 bytes.  Every failure here ends the process.
#pragma once

#include <cstdint>

constexpr int STAGING_BUFFER_SIZE = 30720;

extern std::int32_t member_remaining;
extern std::int32_t in_count;
extern std::int32_t in_pos;
extern std::int32_t out_count;

// Decodes the current member.  On return exactly stored_length bytes have
// been consumed from block_buffer and every decoded byte is written to
// out_handle, which stays open.  On failure it does not return: the end of
// the stream inside the member ends the process with status 1, a short
// write with status -1 (255).
void decode_member();

void staging_reset();

// For the decoder.
int read_byte();                                   // 0-255, or -1 at the end of the data
int read_group(unsigned char *destination, int count); // bytes copied, 0 at the end
void write_byte(int byte);

// Internal steps, visible to the tests.
int fill_input(unsigned char *destination, int room);  // bytes taken, or -1 when the data is used up
void flush_output();
