// Streams of codes chosen at the edge of the decoder's table, packed as
// a writer of the format packs them: codes that name the entry being
// defined, runs of them, clear codes (and 256 right after one), tables
// that fill up, and, when asked for, codes that no well-formed stream
// holds.  Real encoders rarely make most of these.
#pragma once

#include <random>
#include <string>

struct code_stream_options {
    int max_bits = 12;
    bool block_mode = true;
    int codes = 2000;
    double clears = 0.01;  // share of clear codes (block mode)
    double damage = 0.0;   // share of codes above the next entry (at it, when the table is full);
                           // ten times that, the chance of a first code above 255
};

// A whole stream, header included.  Groups are padded out where the
// width grows and after a clear code; the last group is cut to its bytes.
std::string code_stream(std::mt19937 &rng, const code_stream_options &options);
