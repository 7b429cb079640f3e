// The encoder: writes a stream that the classic compress writer would
// write, so that every reader of the format takes it.
//
// Stream: 0x1F 0x9D, a flags byte (max_bits, 0x80 for block mode), then
// codes of 9 bits up to max_bits in groups of as many bytes as the width,
// 8 codes a group, least significant bit first.  A group is written whole
// (its tail padded with zero bits) when the width changes and after a
// clear code; only the last group of the stream is cut to its used bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct lzw_encoder_options {
    int max_bits = 12;        // 9 to 16 by the format; the installer reads up to 12
    bool block_mode = true;   // clear codes when the ratio falls after the table has filled
};

// Takes the encoded stream piece by piece; a piece is valid only during
// the call.
using lzw_sink = std::function<void(const unsigned char *data, std::size_t size)>;

// Encodes a stream fed in chunks of any size, in memory that does not grow
// with the input: 208 KiB of tables at 12 bits (1.4 MiB at 16), a table
// of byte runs whose pages are touched only as long runs occur (2 MiB at 12
// bits, 32 MiB at 16), a 64 KiB output buffer, and up to 12 bits also the
// full table as the fast parse reads it (at most 768 KiB, as much touched
// as it needs) with 200 KiB of room for that parse's results.  The sink
// gets the stream, header first, in pieces of exactly 64 KiB as the buffer
// fills, and the rest from finish.
class lzw_stream_encoder {
public:
    // max_bits outside 9..16 is taken as the nearest of them.
    lzw_stream_encoder(const lzw_encoder_options &options, lzw_sink sink);
    ~lzw_stream_encoder();
    lzw_stream_encoder(const lzw_stream_encoder &) = delete;
    lzw_stream_encoder &operator=(const lzw_stream_encoder &) = delete;

    // Encodes the next size bytes at data.  Nothing may be fed after finish.
    void feed(const unsigned char *data, std::size_t size);
    // Writes the last code and the end of the stream and hands everything
    // left to the sink.  Later calls do nothing.
    void finish();

    // Bytes fed so far; bytes handed to the sink so far.
    std::uint64_t bytes_in() const;
    std::uint64_t bytes_out() const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

// Encodes size bytes at data into a complete stream (header included).
// Returns the stream; an empty input gives the 3 header bytes.
std::vector<unsigned char> lzw_encode(const unsigned char *data, std::size_t size, const lzw_encoder_options &options);
