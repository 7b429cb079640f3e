/*
 * Passes data to shell commands through files in a temporary directory, and builds test data that
 * is the same on repeated calls, so a test can regenerate an expected value instead of keeping it.
 */
#include "tests/support/peer_tools.h"

#include "tests/support/install_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <random>
#include <sys/wait.h>

std::string run_filter(const std::string &command, const std::string &input, int *status)
{
    std::string dir = make_temp_dir();
    std::string in = dir + "/in";
    write_host_file(in, input);
    std::string out = dir + "/out";
    int rc = std::system((command + " < " + in + " > " + out).c_str());
    // -1 marks a command that did not exit normally; a shell that cannot find the command exits
    // with 127 instead.
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::string result = read_host_file(out);
    remove_tree(dir);
    return result;
}

std::string text_corpus(std::size_t n)
{
    std::string text;
    const char *dir_path = "/usr/share/common-licenses";
    if (DIR *dir = opendir(dir_path)) {
        std::vector<std::string> names;
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dir);
        // readdir gives no set order; sorting makes the corpus repeatable on one machine.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names)
            text += read_host_file(std::string(dir_path) + "/" + name);
    }
    if (text.empty())
        text = "No licence files on this machine; this sentence stands in for them.\n";
    std::string result;
    while (result.size() < n)
        result += text;
    result.resize(n);
    return result;
}

std::string random_corpus(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

std::string pack_codes(const std::vector<int> &codes, int width)
{
    std::string bytes;
    unsigned long long bits = 0;
    int count = 0;
    for (int code : codes) {
        // With width 9, codes 0x101 and 0x102 give bytes 01 05 02: one bit of the first code waits
        // below the second, and the last two bits go out in a zero-padded final byte.
        bits |= static_cast<unsigned long long>(code) << count;
        count += width;
        while (count >= 8) {
            bytes += static_cast<char>(bits & 0xff);
            bits >>= 8;
            count -= 8;
        }
    }
    if (count > 0)
        bytes += static_cast<char>(bits & 0xff);
    return bytes;
}
