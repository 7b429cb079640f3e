// The encoder against a plain one that follows the classic writer's rules
// one byte at a time: every width, with and without block mode, the input
// fed whole and in pieces.  Inputs are grown from the fuzzer's bytes into
// tens of kilobytes of pieces of themselves, so that tables fill, clear
// and are read the fast ways.
//
// Input: byte 0 the options (bits 0-2: width 9 + n; bit 3: no block mode;
// bit 4: grow), byte 1 the piece size, the rest the material.
#include "lzw/lzw_encoder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace {

// The classic writer, plainly: a map for the table, a group of codes
// built bit by bit and written whole at each width change and clear.
class plain_encoder {
public:
    plain_encoder(int bits, bool block_mode) : max_bits_(bits), block_mode_(block_mode), limit_(1u << bits)
    {
        out_ = {'\x1f', '\x9d', static_cast<char>(bits | (block_mode ? 0x80 : 0))};
        free_ent_ = block_mode ? 257 : 256;
    }

    std::string encode(const std::string &in)
    {
        if (in.empty())
            return out_;
        unsigned ent = static_cast<unsigned char>(in[0]);
        for (std::size_t i = 1; i < in.size(); i++) {
            const unsigned c = static_cast<unsigned char>(in[i]);
            const std::uint32_t key = ent << 8 | c;
            if (auto found = table_.find(key); found != table_.end()) {
                ent = found->second;
                continue;
            }
            output(ent, false);
            if (free_ent_ < limit_)
                table_[key] = free_ent_++;
            if (free_ent_ == limit_ && block_mode_ && i + 1 >= checkpoint_)
                test_ratio(i + 1);
            ent = c;
        }
        // The last code ends the stream where it stands.
        add_bits(ent);
        out_.append(reinterpret_cast<const char *>(group_), static_cast<std::size_t>((offset_ + 7) / 8));
        return out_;
    }

private:
    void add_bits(unsigned code)
    {
        for (int i = 0; i < width_; i++, offset_++)
            if (code >> i & 1)
                group_[offset_ / 8] |= static_cast<unsigned char>(1 << offset_ % 8);
        total_bits_ += static_cast<std::uint64_t>(width_);
    }

    void write_group()
    {
        out_.append(reinterpret_cast<const char *>(group_), static_cast<std::size_t>(width_));
        total_bits_ += static_cast<std::uint64_t>(width_ * 8 - offset_);
        offset_ = 0;
        std::fill(group_, group_ + sizeof group_, 0);
    }

    void output(unsigned code, bool clear)
    {
        add_bits(code);
        if (offset_ == width_ * 8)
            write_group();
        if (free_ent_ > maxcode_ || clear) {
            if (offset_ > 0)
                write_group();
            if (clear) {
                width_ = 9;
                maxcode_ = 511;
            } else {
                width_++;
                maxcode_ = width_ == max_bits_ ? limit_ : (1u << width_) - 1;
            }
        }
    }

    void test_ratio(std::uint64_t count)
    {
        checkpoint_ = count + 10000;
        const std::uint64_t written = 3 + total_bits_ / 8;
        std::int64_t rat;
        if (count > 0x7fffff)
            rat = (written >> 8) == 0 ? 0x7fffffff : static_cast<std::int64_t>(count / (written >> 8));
        else
            rat = static_cast<std::int64_t>((count << 8) / written);
        if (rat >= ratio_) {
            ratio_ = rat;
            return;
        }
        ratio_ = 0;
        table_.clear();
        free_ent_ = 257;
        output(256, true);
    }

    int max_bits_;
    bool block_mode_;
    unsigned limit_;
    std::string out_;
    std::unordered_map<std::uint32_t, unsigned> table_;
    unsigned free_ent_;
    int width_ = 9;
    unsigned maxcode_ = 511;
    unsigned char group_[16] = {};
    int offset_ = 0;
    std::uint64_t total_bits_ = 0;
    std::uint64_t checkpoint_ = 10000;
    std::int64_t ratio_ = 0;
};

// Tens of kilobytes of pieces of the material, chosen by a generator
// seeded from it: strings of a few bytes that recur, as in text.
std::string grow(const std::string &material)
{
    if (material.empty())
        return material;
    std::uint32_t state = 2166136261u;
    for (unsigned char b : material)
        state = (state ^ b) * 16777619u;
    std::string out;
    const std::size_t target = 40000 + state % 60000;
    while (out.size() < target) {
        state = state * 1664525u + 1013904223u;
        const std::size_t at = (state >> 8) % material.size();
        const std::size_t length = 1 + (state >> 24) % 16;
        out.append(material, at, length);
    }
    return out;
}

void fail(const char *what, int bits, bool block_mode, const std::string &got, const std::string &want)
{
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    std::fprintf(stderr, "%s: %d bits%s: %zu bytes, the plain writer %zu, first difference at %zu\n", what, bits,
                 block_mode ? "" : ", no block mode", got.size(), want.size(), at);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int bits = 9 + (data[0] & 7);
    const bool block_mode = !(data[0] & 8);
    std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
    if (data[0] & 16)
        input = grow(input);
    static const std::size_t piece_sizes[] = {1, 7, 1000, 2048, 4096, 65536};
    const std::size_t piece = piece_sizes[data[1] % 6];

    const std::string want = plain_encoder(bits, block_mode).encode(input);
    lzw_encoder_options options;
    options.max_bits = bits;
    options.block_mode = block_mode;
    const auto *bytes = reinterpret_cast<const unsigned char *>(input.data());
    const std::vector<unsigned char> encoded = lzw_encode(bytes, input.size(), options);
    const std::string whole(encoded.begin(), encoded.end());
    if (whole != want)
        fail("whole", bits, block_mode, whole, want);

    std::string pieces;
    lzw_stream_encoder encoder(options, [&](const unsigned char *p, std::size_t n) { pieces.append(reinterpret_cast<const char *>(p), n); });
    for (std::size_t at = 0; at < input.size(); at += piece)
        encoder.feed(bytes + at, std::min(piece, input.size() - at));
    encoder.finish();
    if (pieces != want)
        fail("in pieces", bits, block_mode, pieces, want);
    return 0;
}
