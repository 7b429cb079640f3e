// arcset compress and arcset decompress: .Z streams through the
// installer's codec, for comparison with the other tools of the format.
#include "tools/arcset_commands.h"

#include "lzw/lzw_encoder.h"
#include "tools/lzw_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
    lzw_check_decoder decoder(16, [&](const unsigned char *data, std::size_t size) {
        if (!failed && !write_out(data, size))
            failed = true;
    });
    std::vector<unsigned char> buffer(CHUNK);
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), stdin)) {
        if (!decoder.feed(buffer.data(), n))
            break;
        if (failed)
            return output_failed();
    }
    if (std::ferror(stdin)) {
        std::fprintf(stderr, "arcset: cannot read standard input: %s\n", std::strerror(errno));
        return 1;
    }
    bool whole = decoder.finish();
    if (failed || std::fflush(stdout) != 0)
        return output_failed();
    if (!whole) {
        std::fprintf(stderr, "arcset: standard input, offset %llu: %s\n",
                     static_cast<unsigned long long>(decoder.damage_offset()), decoder.damage().c_str());
        return 1;
    }
    return 0;
}
