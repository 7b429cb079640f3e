// arcset create: every check first, so that a refused run writes nothing;
// then the stream through the volume writer, and the set put in place.
#include "tools/arcset_commands.h"

#include "archive/archive_format.h"
#include "platform/codepage.h"
#include "tools/set_builder.h"
#include "tools/source_tree.h"
#include "tools/volume_writer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_SET_NAME = VH_SET_NAME_SIZE - 1;
constexpr std::size_t PROBLEMS_SHOWN = 20;
// Room the installer takes on DISK1: whole clusters of the largest size
// the diskettes use.
constexpr std::uint64_t CLUSTER = 1024;

int refuse(const std::string &message)
{
    std::fprintf(stderr, "arcset: %s\n", message.c_str());
    return 1;
}

bool ends_with_arc(const std::string &name)
{
    if (name.size() <= 4)
        return false;
    std::string ext = name.substr(name.size() - 4);
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".arc";
}

bool is_disk_directory_name(const std::string &name)
{
    if (name.size() < 5)
        return false;
    for (std::size_t i = 0; i < 4; i++)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "DISK"[i])
            return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::vector<std::string> disk_directories(const std::string &out_dir)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(out_dir.c_str())) {
        while (dirent *e = readdir(d)) {
            struct stat st;
            std::string path = out_dir + "/" + e->d_name;
            if (is_disk_directory_name(e->d_name) && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                found.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A volume file of a set: a name ending in ".ARC" (or the one this run
// writes) and a header of the format.
bool is_volume_file(const std::string &path, const std::string &name, const std::string &volume_name)
{
    if (!ends_with_arc(name) && name != volume_name)
        return false;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char h[VOLUME_HEADER_SIZE];
    bool whole = std::fread(h, 1, sizeof h, f) == sizeof h;
    std::fclose(f);
    return whole && static_cast<std::int16_t>(get_le16(h + VH_FORMAT_VERSION)) == ARCHIVE_FORMAT_VERSION;
}

// Takes away the volume files of the set that OUT_DIR held, so that none
// of them is left beside the new set.
void remove_old_volumes(const std::string &out_dir, const std::string &volume_name)
{
    for (const std::string &disk : disk_directories(out_dir)) {
        std::string dir = out_dir + "/" + disk;
        std::vector<std::string> doomed;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string path = dir + "/" + e->d_name;
                struct stat st;
                if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_volume_file(path, e->d_name, volume_name))
                    doomed.push_back(path);
            }
            closedir(d);
        }
        for (const std::string &path : doomed)
            unlink(path.c_str());
    }
}

void remove_empty_disk_directories(const std::string &out_dir, std::size_t volumes)
{
    for (const std::string &disk : disk_directories(out_dir)) {
        bool ours = false;
        for (std::size_t i = 1; i <= volumes; i++)
            if (disk == "DISK" + std::to_string(i))
                ours = true;
        if (!ours)
            rmdir((out_dir + "/" + disk).c_str());
    }
}

bool copy_file(const std::string &from, const std::string &to, mode_t mode, std::string *error)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = "cannot open " + from + ": " + std::strerror(errno);
        return false;
    }
    std::string partial = to + ".partial";
    int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        *error = "cannot create " + partial + ": " + std::strerror(errno);
        close(in);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "cannot read " + from + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (write(out, buffer.data(), static_cast<std::size_t>(n)) != n) {
            *error = "cannot write " + partial + ": " + std::strerror(errno);
            ok = false;
            break;
        }
    }
    close(in);
    if (close(out) != 0 && ok) {
        *error = "cannot write " + partial + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && fchmodat(AT_FDCWD, partial.c_str(), mode, 0) != 0)
        ok = false;
    if (ok && std::rename(partial.c_str(), to.c_str()) != 0) {
        *error = "cannot rename " + partial + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok)
        unlink(partial.c_str());
    return ok;
}

std::string plural(std::uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::optional<std::uint64_t> parse_volume_size(const std::string &text)
{
    static const struct {
        const char *name;
        std::uint64_t bytes;
    } presets[] = {
        {"360K", 362496}, {"720K", 730112}, {"1.2M", 1213952}, {"1.44M", 1457664}, {"2.88M", 2931712},
    };
    std::string upper = text;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto &p : presets)
        if (upper == p.name)
            return p.bytes;
    if (text.empty() || text.size() > 15 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return std::nullopt;
    return std::stoull(text);
}

int arcset_create(const create_options &o)
{
    std::string set_name;
    if (!utf8_to_cp437(o.set_name, &set_name))
        return refuse("the set name \"" + o.set_name + "\" cannot be written in code page 437");
    if (set_name.size() > MAX_SET_NAME)
        return refuse("the set name has " + std::to_string(set_name.size()) + " characters; at most " +
                      std::to_string(MAX_SET_NAME) + " fit its volume header");
    if (std::memchr(set_name.data(), '\0', set_name.size()))
        return refuse("the set name holds a zero byte");

    if (o.volume_size < MIN_VOLUME_FILE_SIZE)
        return refuse("a volume size of " + std::to_string(o.volume_size) + " bytes is too small: every volume but " +
                      "the last must hold its " + std::to_string(VOLUME_HEADER_SIZE) + "-byte header and at least " +
                      std::to_string(MIN_VOLUME_STREAM_BYTES) + " stream bytes, " +
                      std::to_string(MIN_VOLUME_FILE_SIZE) + " bytes in all");
    if (o.volume_size > MAX_MEMBER_SIZE)
        return refuse("a volume size of " + std::to_string(o.volume_size) + " bytes is too large: at most " +
                      std::to_string(MAX_MEMBER_SIZE));

    struct stat source_st;
    if (stat(o.source.c_str(), &source_st) != 0)
        return refuse(o.source + ": " + std::strerror(errno));
    if (!S_ISDIR(source_st.st_mode))
        return refuse(o.source + " is not a directory");

    std::uint64_t first_volume_size = o.volume_size;
    std::string installer_name;
    mode_t installer_mode = 0755;
    if (!o.installer.empty()) {
        struct stat st;
        if (stat(o.installer.c_str(), &st) != 0)
            return refuse("the installer " + o.installer + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode) || access(o.installer.c_str(), R_OK) != 0)
            return refuse("the installer " + o.installer + " is not a file that can be read");
        // The installer opens its own name with ".arc" appended.
        if (!ends_with_arc(o.volume_name))
            return refuse("with --installer the volume file's name must end in .ARC, for the installer looks for "
                          "its own name with .ARC appended; " + o.volume_name + " does not");
        installer_name = o.volume_name.substr(0, o.volume_name.size() - 4);
        installer_mode = (st.st_mode & 0777) | 0111;
        std::uint64_t room = (static_cast<std::uint64_t>(st.st_size) + CLUSTER - 1) / CLUSTER * CLUSTER;
        if (room + MIN_VOLUME_FILE_SIZE > o.volume_size)
            return refuse("the installer (" + std::to_string(st.st_size) + " bytes) leaves too little room on the " +
                          "first diskette for a volume of at least " + std::to_string(MIN_VOLUME_FILE_SIZE) + " bytes");
        first_volume_size = o.volume_size - room;
    }

    std::vector<host_file_id> skip;
    struct stat out_st;
    bool out_exists = stat(o.out_dir.c_str(), &out_st) == 0;
    if (out_exists) {
        if (!S_ISDIR(out_st.st_mode))
            return refuse(o.out_dir + " exists and is not a directory");
        if (out_st.st_dev == source_st.st_dev && out_st.st_ino == source_st.st_ino)
            return refuse("OUT_DIR must not be SRC_DIR");
        std::vector<std::string> disks = disk_directories(o.out_dir);
        if (!disks.empty() && !o.force)
            return refuse(o.out_dir + " already holds a set (" + disks.front() + "); use --force to replace it");
        skip.push_back({out_st.st_dev, out_st.st_ino});
    }

    source_scan scan = scan_source_tree(o.source, skip);
    for (const std::string &w : scan.warnings)
        std::fprintf(stderr, "arcset: warning: %s\n", w.c_str());
    if (!scan.problems.empty()) {
        for (std::size_t i = 0; i < scan.problems.size() && i < PROBLEMS_SHOWN; i++)
            std::fprintf(stderr, "arcset: %s\n", scan.problems[i].c_str());
        if (scan.problems.size() > PROBLEMS_SHOWN)
            std::fprintf(stderr, "arcset: and %zu more\n", scan.problems.size() - PROBLEMS_SHOWN);
        return refuse("nothing written: " + plural(scan.problems.size(), "entry", "entries") + " of " + o.source +
                      " cannot go into a set");
    }

    volume_writer_options vo;
    vo.out_dir = o.out_dir;
    vo.volume_name = o.volume_name;
    vo.volume_size = o.volume_size;
    vo.first_volume_size = first_volume_size;
    vo.set_name = set_name;
    volume_writer writer(vo);

    member_options mo;
    mo.bits = o.bits;
    mo.block_mode = o.block_mode;
    mo.store = o.store;
    mo.progress = isatty(STDERR_FILENO) == 1;
    build_summary summary;
    std::string error;
    if (!write_members(scan.entries, mo, &writer, &summary, &error))
        return refuse(error);
    if (!writer.finish())
        return refuse(writer.error());
    if (o.force)
        remove_old_volumes(o.out_dir, o.volume_name);
    if (!writer.commit())
        return refuse(writer.error());
    if (o.force)
        remove_empty_disk_directories(o.out_dir, writer.volume_count());
    if (!installer_name.empty() &&
        !copy_file(o.installer, disk_directory(o.out_dir, 1) + "/" + installer_name, installer_mode, &error))
        return refuse("the set is written, but the installer is not: " + error);

    std::printf("%s: %s; %s (%llu compressed), %s; %llu bytes of content, %llu stored\n", o.out_dir.c_str(),
                plural(writer.volume_count(), "volume", "volumes").c_str(),
                plural(summary.files, "file", "files").c_str(), static_cast<unsigned long long>(summary.compressed),
                plural(summary.directories, "directory", "directories").c_str(),
                static_cast<unsigned long long>(summary.content_bytes),
                static_cast<unsigned long long>(summary.stored_bytes));
    return 0;
}
