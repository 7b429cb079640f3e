/*
 * Builds a small product tree in memory and packs it into the two volume files of an archive set.
 * Its text and noise come from fixed seeds, so repeated calls give equal members, and a test can
 * compare installed files with a fresh list. The volumes are cut from one stream of those same
 * members.
 */
#include "tests/frontend/sample_set.h"

#include <cstdint>

namespace {

// Seeded bytes that do not compress: the stored member that crosses the
// volume boundary.
std::string noise(std::size_t n, std::uint32_t seed)
{
    std::string out(n, '\0');
    for (char &c : out) {
        // Unsigned arithmetic wraps at 32 bits, and only the top byte is used, as the low bits of
        // such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

std::string manual_text()
{
    static const char *const words[] = {"install", "the", "drive", "directory", "disk", "archive", "member",
                                        "press", "OK", "to", "continue", "each", "volume", "file", "date"};
    std::string text = "QUICK GUIDE\r\n\r\n";
    std::uint32_t seed = 7;
    // 900 lines of 9 words make 8,100 words from a list of 15, a text that compresses well.
    for (int line = 0; line < 900; line++) {
        for (int w = 0; w < 9; w++) {
            seed = seed * 1103515245u + 12345u;
            text += words[(seed >> 16) % (sizeof words / sizeof words[0])];
            text += w == 8 ? "\r\n" : " ";
        }
    }
    return text;
}

}  // namespace

std::vector<set_member> sample_members()
{
    std::vector<set_member> members;
    auto add = [&](const char *name, bool directory, std::uint16_t attributes, std::int32_t write_time,
                   std::string content, bool compress) {
        set_member m;
        m.name = name;
        m.directory = directory;
        m.attributes = attributes;
        m.write_time = write_time;
        m.content = std::move(content);
        m.compress = compress;
        members.push_back(std::move(m));
    };
    add("README.TXT", false, 0x20, 770'000'000,
        "Sample product\r\n\r\nThis tree was installed from two diskettes.\r\n", false);
    add("DOCS", true, 0x10, 770'100'000, "", false);
    add("DOCS\\GUIDE.TXT", false, 0x20, 770'200'001, manual_text(), true);
    add("BIN", true, 0x10, 770'300'000, "", false);
    add("BIN\\DATA.BIN", false, 0x20, 770'400'000, noise(40'000, 99), false);
    add("BIN\\SETTINGS.INI", false, 0x21, 770'500'000, "[setup]\r\nversion=1\r\n", false);
    add("BIN\\EMPTY.DAT", false, 0x20, 770'600'000, "", false);
    return members;
}

std::vector<std::string> sample_volumes()
{
    std::string stream = build_member_stream(sample_members());
    // The cut is half the stream, but no less than the smallest volume allowed.
    std::size_t cut = stream.size() / 2 > MIN_VOLUME_STREAM_BYTES ? stream.size() / 2 : MIN_VOLUME_STREAM_BYTES;
    return cut_volumes(stream, {cut}, {"Sample product"});
}
