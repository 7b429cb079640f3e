// arcset compress and arcset decompress: .Z streams through the
// installer's codec, for comparison with the other tools of the format.
#include "tools/arcset_commands.h"

#include "lzw/lzw_encoder.h"
#include "lzw/lzw_engine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t CHUNK = 1 << 16;

bool write_out(const unsigned char *data, std::size_t size)
{
    return std::fwrite(data, 1, size, stdout) == size;
}

int output_failed()
{
    std::fprintf(stderr, "arcset: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
}

// The decoder of the .Z files: the installer's engine with a table of 16
// bits, strict about codes that no well-formed stream holds.  Its window
// is 2 MiB with 1 MiB kept, written in 64 KiB pieces: about 3.3 MiB in all
// with the table, none of it allocated.
constexpr int DECODE_MAX_BITS = 16;
using decode_window = lzw_window<32 * CHUNK, 16 * CHUNK, CHUNK, 8 * lzw_state<DECODE_MAX_BITS>::longest_string + 16>;
lzw_state<DECODE_MAX_BITS> decode_state;
decode_window decode_output;

// Standard input in pieces of 64 KiB, counting what it has handed out,
// so that damage can be placed.
struct stdin_input {
    unsigned char buffer[CHUNK + 16];
    int count = 0, position = 0;
    std::uint64_t taken = 0;        // bytes before buffer[0]
    std::uint64_t group_start = 0;  // stream offset of the last group read
    bool last_byte_missing = false;
    int read_error = 0;

    std::uint64_t offset() const { return taken + static_cast<std::uint64_t>(position); }

    // Moves what is unread to the front and reads until at least want
    // bytes are there or the input ends.
    void refill(int want)
    {
        int left = count - position;
        std::memmove(buffer, buffer + position, static_cast<std::size_t>(left));
        taken += static_cast<std::uint64_t>(position);
        count = left;
        position = 0;
        while (count < want && read_error == 0) {
            ssize_t n = read(0, buffer + count, static_cast<std::size_t>(CHUNK - count));
            if (n > 0)
                count += static_cast<int>(n);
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
        if (count - position < n)
            refill(n);
        group_start = offset();
        if (count - position < n)
            n = count - position;
        std::memcpy(to, buffer + position, 16);
        position += n;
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
    std::vector<unsigned char> buffer(CHUNK);
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), stdin)) {
        encoder.feed(buffer.data(), n);
        if (failed)
            return output_failed();
    }
    if (std::ferror(stdin)) {
        std::fprintf(stderr, "arcset: cannot read standard input: %s\n", std::strerror(errno));
        return 1;
    }
    encoder.finish();
    if (failed || std::fflush(stdout) != 0)
        return output_failed();
    return 0;
}

int arcset_decompress()
{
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
    if (failed || std::fflush(stdout) != 0)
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
