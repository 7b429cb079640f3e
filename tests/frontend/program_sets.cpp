/*
 * Builds repeatable test contents and set members, and cuts the members' stream into volumes at
 * even distances.
 */
#include "tests/frontend/program_sets.h"

#include <utility>

std::string noise(std::size_t n, unsigned seed)
{
    std::string out(n, '\0');
    for (char &c : out) {
        // The low bits of such a generator repeat after short periods, so each byte is taken from
        // the top eight.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

std::string text_lines(std::size_t n, unsigned seed, const std::string &what)
{
    std::string text;
    while (text.size() < n) {
        seed = seed * 1103515245u + 12345u;
        text += "line " + std::to_string(seed % 1000) + " of the " + what + "\r\n";
    }
    // The loop may overshoot n, so the last line can be cut short.
    text.resize(n);
    return text;
}

set_member member_file(const std::string &name, std::string content, std::int32_t time, std::uint16_t attributes,
                       bool compress)
{
    set_member m = file_member(name, std::string(), compress, attributes);
    m.content = std::move(content);
    m.write_time = time;
    return m;
}

set_member member_directory(const std::string &name, std::int32_t time)
{
    set_member m = directory_member(name);
    m.write_time = time;
    return m;
}

std::vector<std::string> cut_set(const std::vector<set_member> &members, std::size_t n, const volume_options &options)
{
    std::string stream = build_member_stream(members, options.checksums);
    std::vector<std::size_t> cuts;
    // A stream of 70,000 with n = 31,000 is cut at 31,000 and 62,000; without the test for n = 0
    // the loop would never end.
    for (std::size_t at = n; n > 0 && at < stream.size(); at += n)
        cuts.push_back(at);
    return cut_volumes(stream, cuts, options);
}
