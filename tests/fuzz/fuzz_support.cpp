/*
 * Backs the fuzz entry points with a throwaway host tree that the drive map presents as A: and C:.
 * The constructor builds the fixed directories once, and begin_run replaces just the target
 * directory and resets the shared extraction state, so one object serves many runs. After a run
 * the checks look for stray directory entries and open handles. Each failure goes through
 * fuzz_fail, which does not return.
 */
#include "tests/fuzz/fuzz_support.h"

#include "archive/extract.h"
#include "platform/files.h"
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The file layer's handle table has 64 slots.
constexpr int handle_slots = 64;

// The exception unwinds out of the exit call to the entry point, which can then inspect the code.
void throw_exit(int code) { throw fuzz_exit{code}; }

// A missing path is no error: both walks find nothing, as on the first begin_run, before the
// target exists. FTW_PHYS keeps them from following symbolic links out of the tree.
void remove_tree(const std::string &path)
{
    // A member may have made a directory read-only.
    nftw(path.c_str(), [](const char *p, const struct stat *, int type, struct FTW *) {
        if (type == FTW_D)
            chmod(p, 0755);
        return 0;
    }, 16, FTW_PHYS);
    // Deleting an entry needs write permission on its directory, so the modes are restored in a
    // full walk beforehand. FTW_DEPTH visits contents before their directory, which must be empty
    // to be removed.
    nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return std::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0)
        fuzz_fail("cannot make a scratch directory", path + ": " + std::strerror(errno));
}

// A directory that cannot be opened gives an empty list. Sorting makes the first name reported
// independent of readdir order.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

void install_fuzz_exit_hook() { set_process_exit_hook(throw_exit); }

void fuzz_fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "fuzz check failed: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

fuzz_scratch::fuzz_scratch()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/installer-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        fuzz_fail("cannot make the scratch directory", pattern);
    outer = buffer.data();
    scratch = outer + "/scratch";
    source_dir = scratch + "/a";
    drive_c = scratch + "/c";
    target_dir = drive_c + "/TARGET";
    make_dir(scratch);
    make_dir(source_dir);
    make_dir(drive_c);
}

fuzz_scratch::~fuzz_scratch() { remove_tree(outer); }

void fuzz_scratch::begin_run()
{
    extraction_state_reset();
    // A new directory each run: a member may leave attributes on the
    // target directory itself ("." as a directory member).
    remove_tree(target_dir);
    make_dir(target_dir);
    std::string drives = "C=" + drive_c;
    drive_map_init(source_dir.c_str(), drives.c_str());
    // Drives count from 1 for A:, so 3 is C:. The directory change below has no drive letter and
    // applies to this drive.
    DosSetDefaultDisk(3);
    if (DosSetCurrentDir("\\TARGET") != 0)
        fuzz_fail("cannot enter C:\\TARGET");
    std::strcpy(archive_path, "A:\\INSTALL");
}

void fuzz_scratch::put_volume(const unsigned char *bytes, std::size_t size) const
{
    std::string path = source_dir + "/INSTALL.ARC";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fuzz_fail("cannot write the volume file", path);
    // write may take fewer bytes than asked, so the loop advances until none remain. Size 0 leaves
    // an empty file.
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n <= 0)
            fuzz_fail("cannot write the volume file", path);
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    close(fd);
}

void fuzz_scratch::check_contained() const
{
    // Only unexpected names fail; an allowed name may be absent, such as INSTALL.ARC when no
    // volume was put.
    auto expect = [](const std::string &dir, const std::vector<std::string> &allowed) {
        for (const std::string &name : entries(dir))
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
                fuzz_fail("a run wrote outside the target directory", dir + "/" + name);
    };
    expect(outer, {"scratch"});
    expect(scratch, {"a", "c"});
    expect(source_dir, {"INSTALL.ARC"});
    expect(drive_c, {"TARGET"});
}

void check_no_open_handles()
{
    // A close that succeeds proves the handle was open, so call this after the run's own cleanup.
    for (int h = 0; h < handle_slots; h++)
        if (file_close(h) == 0)
            fuzz_fail("a file handle was left open", std::to_string(h));
}

std::string read_host_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
