// The staging between the decoder, the archive stream and the member's
// output file.
#include "archive/staging.h"

#include "archive/checksum.h"
#include "archive/extract.h"
#include "archive/front_end.h"
#include "archive/progress.h"
#include "archive/volume_reader.h"
#include "lzw/lzw_decoder.h"
#include "platform/files.h"

#include <cstdio>
#include <cstring>

std::int32_t member_remaining;
std::int32_t in_count;
std::int32_t in_pos;
output_window out_window;
lzw_output_crc<12> output_crc;

unsigned char in_buffer[STAGING_BUFFER_SIZE + 16];

namespace {

struct staging_input {
    int read_byte() { return ::read_byte(); }
    // A group that the input buffer holds whole is one 16-byte move; the
    // bytes past the group are never read as codes.
    int read_group(unsigned char *destination, int count)
    {
        if (count <= in_count - in_pos) {
            std::memcpy(destination, in_buffer + in_pos, 16);
            in_pos += count;
            return count;
        }
        return ::read_group(destination, count);
    }
};

[[noreturn]] void fail_unexpected_end()
{
    char message[96];
    std::snprintf(message, sizeof message, "\n* * * Unexpected EOF in %s\n", archive_path);
    fatal_end(message, 1);
}

}  // namespace

void staging_reset()
{
    in_count = 0;
    in_pos = 0;
    out_window.start();
}

bool decode_cut;

void decode_member()
{
    member_remaining = static_cast<std::int32_t>(get_le32(member_header + MH_STORED_LENGTH));
    decode_cut = false;
    staging_reset();
    if (summing_crc())
        output_crc.start(member_crc);
    staging_input input;
    output_writer writer;
    lzw_status status = lzw_decode(input, out_window, writer);
    // Data cut by a disk change that did not happen is not a damaged
    // stream; the member is dropped whole: nothing more of it is written.
    if (decode_cut)
        return;
    if (status != lzw_status::done) {
        char message[80];
        lzw_refusal(status, message, sizeof message);
        fatal_end(message, 1);
    }
    flush_output();
    if (summing_crc())
        member_crc = output_crc.value();
}

int fill_input(unsigned char *destination, int room)
{
    if (member_remaining == 0)
        return -1;
    int ready = block_refill();
    // The person cancelled the prompt for the disk on which the member
    // goes on, or the reader refused that disk (another version, a read
    // error) and said so: the decoder is told that its data has ended, and
    // the extraction ends as it does when this happens in stored data.
    // The member's stream is not damaged, so no decoder message.
    if (ready == 0 && (install_aborted || reader_stopped)) {
        decode_cut = true;
        member_remaining = 0;
        return -1;
    }
    if (ready == 0)
        fail_unexpected_end();
    int k = ready;
    if (k > member_remaining)
        k = member_remaining;
    if (k > room)
        k = room;
    std::memcpy(destination, block_buffer, static_cast<std::size_t>(k));
    block_consume(k);
    member_remaining -= k;
    return k;
}

int read_byte()
{
    if (in_pos >= in_count) {
        int k = fill_input(in_buffer, STAGING_BUFFER_SIZE);
        if (k == -1)
            return -1;
        in_count = k;
        in_pos = 0;
    }
    return in_buffer[in_pos++];
}

int read_group(unsigned char *destination, int count)
{
    int available = in_count - in_pos;
    if (count > available) {
        if (available > 0)
            std::memmove(in_buffer, in_buffer + in_pos, static_cast<std::size_t>(available));
        in_count = available;
        in_pos = 0;
        int k = fill_input(in_buffer + in_count, STAGING_BUFFER_SIZE - in_count);
        if (k != -1)
            in_count += k;
        if (count > in_count)
            count = in_count;
    }
    std::memcpy(destination, in_buffer + in_pos, static_cast<std::size_t>(count));
    in_pos += count;
    return count;
}

void write_byte(int byte)
{
    *out_window.reserve() = static_cast<unsigned char>(byte);
    output_writer writer;
    out_window.commit(1, writer);
}

void output_writer::operator()(const unsigned char *bytes, int count) const
{
    if (file_write(out_handle, bytes, count) != count)
        end_on_write_error();
    progress_content(count);
    // The chunk was just decoded and is still in the cache: this is the
    // one pass over it.
    if (summing_crc())
        output_crc.chunk(bytes, count);
}

void flush_output()
{
    output_writer writer;
    out_window.finish(writer);
}
