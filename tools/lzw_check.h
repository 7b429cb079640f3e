// A decoder for the tools: the installer's LZW rules (code widths growing
// from 9 bits, groups of as many bytes as the width, the rest of a group
// skipped when the width grows and after a clear code), fed a stream in
// pieces of any size, handing out the decoded bytes through a callback and
// reporting a damaged stream instead of ending the process.
//
// It is stricter than the installer, which decodes whatever it is given:
// a code above the next table entry, a first code above 255 and a string
// longer than the table can hold are damage here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum class lzw_check_status {
    ok,              // no damage found so far
    not_compressed,  // the stream does not begin with 0x1F 0x9D
    too_wide,        // its largest code width is above what is accepted
    bad_code,        // a code that no well-formed stream holds
};

// Takes decoded bytes; a piece is valid only during the call.
using lzw_check_output = std::function<void(const unsigned char *data, std::size_t size)>;

class lzw_check_decoder {
public:
    // widest: the largest code width accepted, 9 to 16 (the installer
    // reads 12).  output may be empty: the bytes are then only counted.
    explicit lzw_check_decoder(int widest, lzw_check_output output = {});

    // Decodes the next size bytes of the stream.  Returns false once the
    // stream is found damaged; later input is then ignored.
    bool feed(const unsigned char *data, std::size_t size);

    // Ends the stream: decodes the codes of a last short group and hands
    // out every decoded byte still held.  Returns false when the stream is
    // damaged (a stream of fewer than 3 bytes is: its header is cut).
    bool finish();

    lzw_check_status status() const { return status_; }
    // What is wrong, in words, or an empty text while the status is ok.
    const std::string &damage() const { return damage_; }
    // Offset in the stream of the byte at which the damage was found.
    std::uint64_t damage_offset() const { return damage_offset_; }

    // The largest code width the header declares (valid once 3 bytes are
    // in), and the bytes taken in and handed out so far.
    int max_width() const { return max_width_; }
    std::uint64_t bytes_in() const { return bytes_in_; }
    std::uint64_t bytes_out() const { return bytes_out_; }

private:
    void start_codes();
    void take_group(std::size_t bytes);
    bool take_code(unsigned code);
    void emit(const unsigned char *data, std::size_t size);
    void flush();
    void fail(lzw_check_status status, std::string damage);

    int widest_;
    lzw_check_output output_;
    lzw_check_status status_ = lzw_check_status::ok;
    std::string damage_;
    std::uint64_t damage_offset_ = 0;
    std::uint64_t bytes_in_ = 0;
    std::uint64_t bytes_out_ = 0;
    bool finished_ = false;

    unsigned char header_[3] = {};
    int header_count_ = 0;
    int max_width_ = 0;
    bool block_mode_ = false;
    unsigned code_limit_ = 0;

    int code_width_ = 0;
    unsigned max_code_ = 0;
    unsigned next_code_ = 0;
    bool clear_pending_ = false;
    bool first_code_ = true;
    bool after_clear_ = false;
    unsigned previous_code_ = 0;
    unsigned char first_byte_ = 0;

    // A group of up to 16 bytes and room for reading 3 bytes past its end.
    unsigned char group_[20] = {};
    std::size_t group_fill_ = 0;
    std::size_t group_size_ = 0;
    std::uint64_t group_start_ = 0;  // stream offset of the group's first byte

    std::vector<std::uint16_t> prefix_;
    std::vector<unsigned char> suffix_;
    std::vector<unsigned char> stack_;
    std::vector<unsigned char> out_;
    std::size_t out_fill_ = 0;
};
