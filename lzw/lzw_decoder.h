// The decoder for compressed members: one complete stream in the format of
// the classic compress utility, codes of at most 12 bits, with and without
// block mode.  It takes its input from the staging (staging.h) and hands
// every decoded byte to it; it never sees files or the archive layout.
//
// Stream: 0x1F 0x9D, a flags byte (bits 0-4 the largest code width, bit 7
// block mode), then codes in groups of code_width bytes, 8 codes a group,
// least significant bit first.
//
// A stream that is not in the format, is too wide, or is so corrupt that a
// string would overflow the decode stack ends the process with a message
// on standard error and exit status 1.
#pragma once

#include <cstdint>

constexpr int LZW_MAX_BITS = 12;
constexpr int LZW_TABLE_SIZE = 1 << LZW_MAX_BITS;
constexpr int LZW_CLEAR = 256;

// Decodes one complete stream.
void lzw_decode();

// Puts the state to its defaults; lzw_decode calls it first.
void lzw_reset();

// The next code, or -1 when the member's data is used up.
int lzw_read_code();
