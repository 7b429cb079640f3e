// The LZW decoder on arbitrary member data.  Each input is one member's
// stored bytes, decoded three ways, all of which must agree with the plain
// reader of the tests, byte for byte and refusal for refusal:
//   1. the 12-bit engine from a fresh table, in memory, with the
//      installer's output window;
//   2. the engine again, with the table that run left behind (as the next
//      member of a set finds it) and a window so small that strings leave
//      it, so the table walk stands in for the copy;
//   3. the installer's own path: decode_member from block_buffer through
//      the staging into an output file, where a refused stream ends the
//      process (here: the run).
// The first two also keep the CRC of their output from joined strings of
// 17 bytes and more, and the third as a set with checksums has it; each
// must be the CRC of the bytes.
#include "archive/checksum.h"
#include "archive/extract.h"
#include "archive/volume_reader.h"
#include "lzw/lzw_decoder.h"
#include "lzw/lzw_engine.h"
#include "archive/output_crc.h"
#include "archive/staging.h"
#include "platform/files.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/lzw/literal_lzw.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Collects the chunks and checks their sizes: every one but the last is a
// whole chunk.
template <int Chunk>
struct chunk_writer {
    std::string out;
    bool short_seen = false;
    lzw_output_crc<12, 17> &crc;
    void operator()(const unsigned char *bytes, int count)
    {
        if (short_seen || count <= 0 || count > Chunk)
            fuzz_fail("a chunk of the wrong size", std::to_string(count));
        short_seen = count < Chunk;
        out.append(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(count));
        crc.chunk(bytes, count);
    }
    void fixed_string(int code, int prefix, std::int64_t at, const unsigned char *bytes, int n)
    {
        if (at < static_cast<std::int64_t>(out.size()))
            fuzz_fail("a chunk was handed on past a string told of later");
        crc.fixed_string(code, prefix, at, bytes, n);
    }
    void forget_strings() { crc.forget_strings(); }
};

std::uint32_t crc_of(const std::string &bytes)
{
    return crc32_zlib(0, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

using small_window = lzw_window<4096, 1024, 512, 8 * lzw_state<12>::longest_string + 16>;

// Decodes stream with the engine and compares it with the oracle, which
// must have been given the same earlier streams.  Returns the engine's
// status and output.
template <class Window>
lzw_status engine_against_oracle(lzw_state<12> &state, Window &window, literal_lzw &oracle, const std::string &stream,
                                 std::string *output, const char *which)
{
    string_input input{stream};
    static lzw_output_crc<12, 17> crc;
    crc.start();
    chunk_writer<Window::chunk> writer{{}, false, crc};
    lzw_status status = lzw_engine_decode(state, input, window, writer);
    if (status == lzw_status::done) {
        window.finish(writer);
        if (crc.value() != crc_of(writer.out))
            fuzz_fail("the CRC from joined strings is not the CRC of the output", which);
    } else
        writer.out.append(reinterpret_cast<const char *>(window.history(window.written)),
                          static_cast<std::size_t>(window.pending()));
    literal_result expected = oracle.decode(stream);
    if (status_message(status, state.max_width) != expected.error)
        fuzz_fail("the engine and the plain reader disagree on the refusal", which);
    if (writer.out != expected.output)
        fuzz_fail("the engine and the plain reader disagree on the output", which);
    *output = std::move(writer.out);
    return status;
}

const unsigned char trailer[2] = {0xA5, 0x5A};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static fuzz_scratch scratch;
    static const bool ready = [] {
        install_fuzz_exit_hook();
        return true;
    }();
    (void)ready;
    static const lzw_state<12> fresh_state{};
    static lzw_state<12> state;
    static output_window installer_window;
    static small_window narrow_window;
    static literal_lzw oracle;

    const std::string stream(reinterpret_cast<const char *>(data), size);

    state = fresh_state;
    oracle = literal_lzw{};
    std::string expected;
    lzw_status status = engine_against_oracle(state, installer_window, oracle, stream, &expected, "fresh table");
    std::string again;
    engine_against_oracle(state, narrow_window, oracle, stream, &again, "table of an earlier stream");

    // The installer's path takes its member data from block_buffer, with
    // the reader draining: the member and two bytes behind it, which must
    // be left unread.
    if (size + sizeof trailer > BLOCK_BUFFER_SIZE)
        return 0;
    scratch.begin_run();
    out_handle = file_create("OUT");
    if (out_handle < 0)
        fuzz_fail("cannot create the output file");
    std::memcpy(block_buffer, data, size);
    std::memcpy(block_buffer + size, trailer, sizeof trailer);
    block_count = static_cast<std::int16_t>(size + sizeof trailer);
    end_of_data = true;
    put_le32(member_header + MH_STORED_LENGTH, static_cast<std::uint32_t>(size));
    member_header[MH_COMPRESSED] = 'Y';
    checking_checksums = true;
    member_crc = 0;

    bool exited = false;
    int exit_code = 0;
    try {
        decode_member();
    } catch (const fuzz_exit &e) {
        exited = true;
        exit_code = e.code;
    }
    file_close(out_handle);
    out_handle = -1;
    std::string written = read_host_bytes(scratch.target_dir + "/OUT");

    if (status == lzw_status::done) {
        if (exited)
            fuzz_fail("the installer's decoder ended a stream that the engine decodes",
                      "exit code " + std::to_string(exit_code));
        if (written != expected)
            fuzz_fail("the installer's decoder wrote other bytes");
        if (member_crc != crc_of(written))
            fuzz_fail("the member's CRC is not the CRC of the bytes written");
        if (block_count != sizeof trailer || std::memcmp(block_buffer, trailer, sizeof trailer) != 0)
            fuzz_fail("decode_member did not stop at the end of the member's data");
    } else {
        if (!exited || exit_code != 1)
            fuzz_fail("a refused stream did not end the process with status 1");
        // Whole chunks are written as they fill; the last part is lost.
        if (written.size() % STAGING_BUFFER_SIZE != 0 || expected.compare(0, written.size(), written) != 0)
            fuzz_fail("the output of a refused stream is not its whole chunks");
    }

    extraction_state_reset();
    check_no_open_handles();
    scratch.check_contained();
    return 0;
}
