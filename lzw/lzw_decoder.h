// The decoder for compressed members: one complete stream in the format of
// the classic compress utility, codes of at most 12 bits, with and without
// block mode.  It takes its input from whoever feeds it (the archive's
// staging) and writes the decoded bytes through them; it never sees files
// or the archive layout.  The rules and the fast way they are kept are in
// lzw_engine.h.
//
// A stream that is not in the format, is too wide, holds a code above the
// next free entry, or is so corrupt that a string would be longer than any
// the table can hold is refused: its caller ends the process with the
// refusal's message (lzw_refusal) and exit status 1.
#pragma once

#include "lzw/lzw_engine.h"

#include <cstddef>
#include <cstdint>

constexpr int LZW_MAX_BITS = 12;
constexpr int LZW_TABLE_SIZE = 1 << LZW_MAX_BITS;
constexpr int LZW_CLEAR = 256;

// The decoder's state: one set for the process, reused by every member.
// Entries 256 and up are never cleared; each stream defines its own
// before it uses them.
extern lzw_state<LZW_MAX_BITS> lzw_decoder_state;

// The message of a refused stream, a line with its line feed ("corrupt
// input\n"), cut to size; empty for done.
void lzw_refusal(lzw_status status, char *message, std::size_t size);

// Puts the state to its defaults; lzw_decode does the same first.
void lzw_reset();

// Decodes one complete stream with the decoder's state, put to its
// defaults first: input gives the stream (read_byte, read_group), window
// holds the decoded bytes and hands them to writer (lzw_engine.h).
// Returns done, or why the stream was refused.
template <class Input, class Window, class Writer>
lzw_status lzw_decode(Input &input, Window &window, Writer &writer)
{
    lzw_reset();
    return lzw_engine_decode(lzw_decoder_state, input, window, writer);
}

// Puts the table back to its state at program start.  The installer never
// needs it; harnesses that compare runs in one process do.
void lzw_forget_table();
