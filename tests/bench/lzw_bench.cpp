// The codec in memory, one thread: the installer's decoder (the engine
// with the installer's output window and a group copy as its staging
// makes it), also with the CRC of its output kept as the staging keeps it
// for a set with checksums, and the encoder, on corpora given on the command line.
// Each corpus is checked first: the decoder must give back its bytes
// exactly and their CRC, and the encoder's stream must decode to them,
// else nothing is timed.
//
//   lzw_bench [benchmark options] NAME=PLAIN_FILE:Z_FILE ...
//   lzw_bench --crc-pairs=SECONDS NAME=PLAIN_FILE:Z_FILE ...
//
// With --crc-pairs it times decoding with the CRC against decoding without
// in pairs, the two of a pair back to back and which goes first taking
// turns, for about SECONDS a corpus and at least 15 pairs, and prints for
// each corpus the line crc_pairs,NAME,MEDIAN,Q1,Q3,PAIRS: the median and
// the quartiles of the pairs' time ratios, and how many pairs there were.
// On a shared machine whose pace changes from one second to the next, a
// change falls on both of a pair, where the medians of separate runs take
// it in.
//
// The Z_FILE is the corpus as compress wrote it.  Not a test: run by
// scripts/bench.
#include "archive/checksum.h"
#include "lzw/lzw_encoder.h"
#include "lzw/lzw_engine.h"
#include "archive/output_crc.h"
#include "archive/staging.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct corpus {
    std::string name;
    std::string plain;
    std::vector<unsigned char> compressed;  // 16 bytes of slack behind the stream
    std::size_t compressed_size = 0;
};

// The installer's staging hands the decoder a group in one 16-byte move
// when its buffer holds the whole group; so does this input.
struct memory_input {
    const unsigned char *data;
    std::size_t size;
    std::size_t position = 0;
    int read_byte() { return position < size ? data[position++] : -1; }
    int read_group(unsigned char *to, int count)
    {
        if (static_cast<std::size_t>(count) <= size - position) {
            std::memcpy(to, data + position, 16);
            position += static_cast<std::size_t>(count);
            return count;
        }
        int n = static_cast<int>(size - position);
        std::memcpy(to, data + position, static_cast<std::size_t>(n));
        position += static_cast<std::size_t>(n);
        return n;
    }
};

struct counting_writer {
    std::size_t bytes = 0;
    void operator()(const unsigned char *data, int count)
    {
        benchmark::DoNotOptimize(data);
        bytes += static_cast<std::size_t>(count);
    }
};

// As the installer's staging does for a set with checksums: the CRC of
// the output, from the chunks as they are handed on and the long strings.
lzw_output_crc<12> output_tally;

struct crc_writer {
    crc_writer() { output_tally.start(); }
    void operator()(const unsigned char *data, int count) { output_tally.chunk(data, count); }
    void fixed_string(int code, int prefix, std::int64_t at, const unsigned char *bytes, int n)
    {
        output_tally.fixed_string(code, prefix, at, bytes, n);
    }
    void forget_strings() { output_tally.forget_strings(); }
    std::uint32_t crc() const { return output_tally.value(); }
};

struct keeping_writer {
    std::string out;
    void operator()(const unsigned char *data, int count) { out.append(reinterpret_cast<const char *>(data), count); }
};

lzw_state<12> state;
output_window window;

template <class Writer>
lzw_status decode(const unsigned char *data, std::size_t size, Writer &writer)
{
    memory_input input{data, size};
    lzw_status status = lzw_engine_decode(state, input, window, writer);
    window.finish(writer);
    return status;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "lzw_bench: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<unsigned char> encode(const std::string &plain)
{
    lzw_encoder_options options;
    options.max_bits = 12;
    return lzw_encode(reinterpret_cast<const unsigned char *>(plain.data()), plain.size(), options);
}

bool decodes_to(const unsigned char *data, std::size_t size, const std::string &plain)
{
    keeping_writer writer;
    return decode(data, size, writer) == lzw_status::done && writer.out == plain;
}

void check(const corpus &c)
{
    if (!decodes_to(c.compressed.data(), c.compressed_size, c.plain)) {
        std::fprintf(stderr, "lzw_bench: %s: the decoder does not give back the corpus\n", c.name.c_str());
        std::exit(1);
    }
    crc_writer crc;
    decode(c.compressed.data(), c.compressed_size, crc);
    if (crc.crc() != crc32_zlib(0, reinterpret_cast<const unsigned char *>(c.plain.data()), c.plain.size())) {
        std::fprintf(stderr, "lzw_bench: %s: the CRC of the decoded chunks is not the corpus's\n", c.name.c_str());
        std::exit(1);
    }
    std::vector<unsigned char> z = encode(c.plain);
    z.resize(z.size() + 16);
    if (!decodes_to(z.data(), z.size() - 16, c.plain)) {
        std::fprintf(stderr, "lzw_bench: %s: the encoder's stream does not decode to the corpus\n", c.name.c_str());
        std::exit(1);
    }
}

// One decode of c, with the CRC of its output kept or without.
void decode_once(const corpus &c, bool with_crc)
{
    if (with_crc) {
        crc_writer writer;
        decode(c.compressed.data(), c.compressed_size, writer);
        std::uint32_t crc = writer.crc();
        benchmark::DoNotOptimize(crc);
    } else {
        counting_writer writer;
        decode(c.compressed.data(), c.compressed_size, writer);
        benchmark::DoNotOptimize(writer.bytes);
    }
}

void bench_decode(benchmark::State &st, const corpus *c)
{
    for (auto _ : st)
        decode_once(*c, false);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * c->plain.size()));
}

void bench_decode_crc(benchmark::State &st, const corpus *c)
{
    for (auto _ : st)
        decode_once(*c, true);
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * c->plain.size()));
}

void bench_encode(benchmark::State &st, const corpus *c)
{
    lzw_encoder_options options;
    options.max_bits = 12;
    for (auto _ : st) {
        std::size_t out = 0;
        lzw_stream_encoder encoder(options, [&](const unsigned char *data, std::size_t size) {
            benchmark::DoNotOptimize(data);
            out += size;
        });
        encoder.feed(reinterpret_cast<const unsigned char *>(c->plain.data()), c->plain.size());
        encoder.finish();
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * c->plain.size()));
}

// The seconds one decode of c takes, with the CRC or without.
double decode_seconds(const corpus &c, bool with_crc)
{
    const auto start = std::chrono::steady_clock::now();
    decode_once(c, with_crc);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void crc_pairs(const corpus &c, double seconds)
{
    std::vector<double> ratios;
    double spent = 0;
    while (spent < seconds || ratios.size() < 15) {
        double with_crc, without;
        if (ratios.size() % 2 == 0) {
            with_crc = decode_seconds(c, true);
            without = decode_seconds(c, false);
        } else {
            without = decode_seconds(c, false);
            with_crc = decode_seconds(c, true);
        }
        ratios.push_back(with_crc / without);
        spent += with_crc + without;
    }
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    std::printf("crc_pairs,%s,%.4f,%.4f,%.4f,%zu\n", c.name.c_str(), ratios[n / 2], ratios[n / 4], ratios[3 * n / 4], n);
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    static std::vector<corpus> corpora;
    corpora.reserve(static_cast<std::size_t>(argc));
    double pair_seconds = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.rfind("--crc-pairs=", 0) == 0) {
            pair_seconds = std::atof(arg.c_str() + 12);
            continue;
        }
        std::size_t eq = arg.find('='), colon = arg.find(':', eq == std::string::npos ? 0 : eq);
        if (eq == std::string::npos || colon == std::string::npos) {
            std::fprintf(stderr, "usage: lzw_bench [benchmark options] NAME=PLAIN_FILE:Z_FILE ...\n");
            return 2;
        }
        corpus c;
        c.name = arg.substr(0, eq);
        c.plain = read_file(arg.substr(eq + 1, colon - eq - 1));
        std::string z = read_file(arg.substr(colon + 1));
        c.compressed.assign(z.begin(), z.end());
        c.compressed_size = z.size();
        c.compressed.resize(z.size() + 16);
        corpora.push_back(std::move(c));
    }
    if (pair_seconds > 0) {
        for (const corpus &c : corpora) {
            check(c);
            crc_pairs(c, pair_seconds);
        }
        return 0;
    }
    for (const corpus &c : corpora) {
        check(c);
        benchmark::RegisterBenchmark(("decode/" + c.name).c_str(), bench_decode, &c)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("decode_crc/" + c.name).c_str(), bench_decode_crc, &c)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("encode/" + c.name).c_str(), bench_encode, &c)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
