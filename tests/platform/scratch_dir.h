// A scratch directory on the host for the file layer's tests, removed
// with everything in it (read-only entries too) when the object goes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

class scratch_dir {
public:
    scratch_dir()
    {
        const char *base = std::getenv("TMPDIR");
        // mkdtemp overwrites the X's in place, so it needs the writable, null-terminated copy made
        // below. An empty TMPDIR counts as unset.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/platform-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr)
            std::abort();
        path = buffer.data();
    }
    ~scratch_dir()
    {
        // Entries can't be deleted from a directory without write permission, so this pass
        // restores it, and the second removes contents before their directory. FTW_PHYS keeps both
        // from following symbolic links out of the tree.
        nftw(path.c_str(), [](const char *p, const struct stat *, int type, struct FTW *) {
            if (type == FTW_D)
                chmod(p, 0755);
            return 0;
        }, 16, FTW_PHYS);
        nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return std::remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    // Destroying a copy would remove the directory while the other object still uses it.
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    std::string operator/(const std::string &relative) const { return path + "/" + relative; }

    std::string path;
};

inline void write_host_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A missing file reads as an empty string; host_exists tells the two apart.
inline std::string read_host_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool host_exists(const std::string &path)
{
    // With lstat a dangling symbolic link counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
