// The decoder for compressed members: one complete stream in the format of
// the classic compress utility, codes of at most 12 bits, with and without
// block mode.  It takes its input from the staging (staging.h) and writes
// the decoded bytes through it; it never sees files or the archive layout.
// The rules and the fast way they are kept are in lzw_engine.h.
//
// A stream that is not in the format, is too wide, holds a code above the
// next free entry, or is so corrupt that a string would be longer than any
// the table can hold ends the process with a message on standard error
// and exit status 1.
#pragma once

#include "lzw/lzw_engine.h"

#include <cstdint>

constexpr int LZW_MAX_BITS = 12;
constexpr int LZW_TABLE_SIZE = 1 << LZW_MAX_BITS;
constexpr int LZW_CLEAR = 256;

// The decoder's state: one set for the process, reused by every member.
// Entries 256 and up are never cleared; each stream defines its own
// before it uses them.
extern lzw_state<LZW_MAX_BITS> lzw_decoder_state;

// Decodes one complete stream.
void lzw_decode();

// Puts the state to its defaults; lzw_decode does the same first.
void lzw_reset();

// Puts the table back to its state at program start.  The installer never
// needs it; harnesses that compare runs in one process do.
void lzw_forget_table();
