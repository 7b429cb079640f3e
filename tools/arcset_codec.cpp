// arcset compress and arcset decompress: .Z streams through the
// installer's codec, for comparison with the other tools of the format.
#include "tools/arcset_commands.h"

#include "lzw/lzw_encoder.h"
#include "lzw/lzw_engine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Standard input and output move in large pieces, with read and write
// of our own: through stdio every 64 KiB piece went out as a 4 KiB copy
// and a 60 KiB write.  The decoder hands on its output straight out of
// its window, 256 KiB at a time.
constexpr std::size_t CHUNK = 1 << 18;
constexpr std::size_t READ_PIECE = 1 << 20;

bool write_out(const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(1, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to size bytes, less only at the end of the input; -1 with
// errno on an error.
ssize_t read_in(unsigned char *to, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = read(0, to + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// A pipe to the next program holds 64 KiB; one the size of a piece lets
// the two programs take turns once a piece instead of four times (through
// cat, 50 MiB of text took 35 ms instead of 78).  vmsplice would save the
// copy into the pipe as well, but the window's bytes change once they have
// been handed on, and a reader that keeps the pipe's pages (tee) would see
// them change.
void widen_output_pipe()
{
    struct stat st;
    if (fstat(1, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(1, F_GETPIPE_SZ) < static_cast<int>(CHUNK))
        fcntl(1, F_SETPIPE_SZ, static_cast<int>(CHUNK));
}

int output_failed()
{
    std::fprintf(stderr, "arcset: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
}

// The decoder of the .Z files: the installer's engine with a table of 16
// bits, strict about codes that no well-formed stream holds.  Its window
// is 4 MiB with 1 MiB kept, so that what stays moves to the front once
// for every 3 MiB decoded, written in pieces of 256 KiB: about 6.5 MiB in
// all with the table and the input, none of it allocated.
constexpr int DECODE_MAX_BITS = 16;
using decode_window = lzw_window<16 * CHUNK, 4 * CHUNK, CHUNK, 8 * lzw_state<DECODE_MAX_BITS>::longest_string + 16>;
lzw_state<DECODE_MAX_BITS> decode_state;
decode_window decode_output;

// Standard input in pieces of 1 MiB, counting what it has handed out, so
// that damage can be placed.  (Mapping a file instead of reading it saves
// the copy, a tenth of the time, but its page faults cost more.)
struct stdin_input {
    unsigned char buffer[READ_PIECE + 16];
    std::size_t count = 0, position = 0;
    std::uint64_t taken = 0;        // bytes before buffer[0]
    std::uint64_t group_start = 0;  // stream offset of the last group read
    bool last_byte_missing = false;
    int read_error = 0;

    std::uint64_t offset() const { return taken + position; }

    // Moves what is unread to the front and reads until at least want
    // bytes are there or the input ends.
    void refill(std::size_t want)
    {
        std::size_t left = count - position;
        std::memmove(buffer, buffer + position, left);
        taken += position;
        count = left;
        position = 0;
        while (count < want && read_error == 0) {
            ssize_t n = read(0, buffer + count, READ_PIECE - count);
            if (n > 0)
                count += static_cast<std::size_t>(n);
            else if (n == 0)
                break;
            else if (errno != EINTR)
                read_error = errno;
        }
    }
    int read_byte()
    {
        if (position == count)
            refill(1);
        last_byte_missing = position == count;
        return last_byte_missing ? -1 : buffer[position++];
    }
    int read_group(unsigned char *to, int n)
    {
        const auto want = static_cast<std::size_t>(n);
        if (count - position < want)
            refill(want);
        group_start = offset();
        if (count - position < want)
            n = static_cast<int>(count - position);
        std::memcpy(to, buffer + position, 16);
        position += static_cast<std::size_t>(n);
        return n;
    }
};

stdin_input decode_input;

std::string damage_text(const lzw_state<DECODE_MAX_BITS> &s)
{
    switch (s.damage) {
    case lzw_damage::first_code_not_a_byte:
        return "first code " + std::to_string(s.damage_code) + " is not a byte";
    case lzw_damage::code_above_next_entry:
        return "code " + std::to_string(s.damage_code) + " above the next table entry " +
               std::to_string(s.damage_next_code);
    case lzw_damage::string_too_long:
    case lzw_damage::none:
        break;
    }
    return "a string longer than the table can hold";
}

}  // namespace

int arcset_compress(int bits, bool block_mode)
{
    lzw_encoder_options options;
    options.max_bits = bits;
    options.block_mode = block_mode;
    bool failed = false;
    lzw_stream_encoder encoder(options, [&](const unsigned char *data, std::size_t size) {
        if (!failed && !write_out(data, size))
            failed = true;
    });
    std::vector<unsigned char> buffer(READ_PIECE);
    for (;;) {
        ssize_t n = read_in(buffer.data(), buffer.size());
        if (n < 0) {
            std::fprintf(stderr, "arcset: cannot read standard input: %s\n", std::strerror(errno));
            return 1;
        }
        if (n == 0)
            break;
        encoder.feed(buffer.data(), static_cast<std::size_t>(n));
        if (failed)
            return output_failed();
    }
    encoder.finish();
    if (failed)
        return output_failed();
    return 0;
}

int arcset_decompress()
{
    widen_output_pipe();
    bool failed = false;
    auto writer = [&](const unsigned char *data, int size) {
        if (!failed && !write_out(data, static_cast<std::size_t>(size)))
            failed = true;
    };
    lzw_status status = lzw_engine_decode<DECODE_MAX_BITS, true>(decode_state, decode_input, decode_output, writer);
    if (status == lzw_status::done)
        decode_output.finish(writer);
    else
        writer(decode_output.history(decode_output.written), decode_output.pending());
    if (decode_input.read_error != 0) {
        std::fprintf(stderr, "arcset: cannot read standard input: %s\n", std::strerror(decode_input.read_error));
        return 1;
    }
    if (failed)
        return output_failed();
    std::uint64_t offset = 0;
    std::string damage;
    switch (status) {
    case lzw_status::done:
        return 0;
    case lzw_status::not_compressed:
        offset = decode_input.offset() - (decode_input.last_byte_missing ? 0 : 1);
        damage = "not in compressed format";
        break;
    case lzw_status::too_wide:
        offset = 2;
        damage = "compressed with " + std::to_string(decode_state.max_width) + " bits, can only handle " +
                 std::to_string(DECODE_MAX_BITS) + " bits";
        break;
    case lzw_status::corrupt:
        offset = decode_input.group_start + static_cast<std::uint64_t>(decode_state.damage_bit >> 3);
        damage = damage_text(decode_state);
        break;
    }
    std::fprintf(stderr, "arcset: standard input, offset %llu: %s\n", static_cast<unsigned long long>(offset),
                 damage.c_str());
    return 1;
}
