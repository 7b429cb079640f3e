// arcset create: every check first, so that a refused run writes nothing;
// then the stream through the volume writer, and the set put in place.
#include "tools/arcset_commands.h"

#include "archive/archive_format.h"
#include "platform/codepage.h"
#include "platform/run_tool.h"
#include "platform/window_module.h"
#include "tools/floppy_image.h"
#include "tools/set_builder.h"
#include "tools/source_tree.h"
#include "tools/toc_writer.h"
#include "tools/volume_writer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One byte less than the header's field, which leaves room for a closing zero. The limit is
// compared with the name after its conversion to code page 437, where each character is one byte,
// so accented letters do not count twice as they would in UTF-8.
constexpr std::size_t MAX_SET_NAME = VH_SET_NAME_SIZE - 1;
// Room the installer takes on DISK1: whole clusters of the largest size
// the diskettes use.
constexpr std::uint64_t CLUSTER = 1024;

// The room a file takes on a diskette: whole clusters.
std::uint64_t on_diskette(std::uint64_t size, std::uint64_t cluster) { return (size + cluster - 1) / cluster * cluster; }

// The directory of the installer program, its links followed, as the
// program itself sees it when it runs.
std::string directory_of_program(const std::string &program)
{
    // With a null buffer realpath allocates the result, so it must be freed here. When it fails
    // the name is used as given, and freeing the null pointer does nothing.
    char *real = realpath(program.c_str(), nullptr);
    std::string path = real != nullptr ? real : program;
    std::free(real);
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A program directly under the root, such as "/setup", has its slash at 0; cutting there would
    // give an empty path instead of "/".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Returns the exit status as well as printing the reason, so that a check can end the run with
// "return refuse(...)".
int refuse(const std::string &message)
{
    std::fprintf(stderr, "arcset: %s\n", message.c_str());
    return 1;
}

// Only the name is lowered, so the suffix must be passed in lower case. Something must stand
// before the suffix: "A.ARC" matches ".arc", but a file called just ".arc" does not.
bool ends_with_ignoring_case(const std::string &name, const char *suffix)
{
    std::size_t n = std::strlen(suffix);
    if (name.size() <= n)
        return false;
    std::string ext = name.substr(name.size() - n);
    for (char &c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == suffix;
}

bool ends_with_arc(const std::string &name) { return ends_with_ignoring_case(name, ".arc"); }

// Accepts "DISK" in any case followed by digits only, so "disk01" passes and "DISK1A" does not.
// The length test is needed because all_of is true for an empty range, which would let a bare
// "DISK" through.
bool is_disk_directory_name(const std::string &name)
{
    if (name.size() < 5)
        return false;
    for (std::size_t i = 0; i < 4; i++)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "DISK"[i])
            return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Uses stat, so a link to a directory counts as one. A directory that cannot be opened gives an
// empty list. The sort is by text (DISK10 before DISK2) and only makes the order independent of
// readdir.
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
    // The name of this run's volume is accepted as it stands because it need not end in ".ARC"
    // when no installer goes with the set.
    if (!ends_with_arc(name) && name != volume_name)
        return false;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char h[VOLUME_HEADER_SIZE];
    // A file shorter than a whole header is no volume, and then the version field is not looked
    // at.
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
        // The paths are collected first and unlinked after closedir, since changing a directory
        // while readdir walks it leaves open which entries are still returned.
        std::vector<std::string> doomed;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string path = dir + "/" + e->d_name;
                struct stat st;
                // lstat keeps links out: a symbolic link that leads to a volume is left alone. The
                // header is read only for regular files, so opening a pipe cannot block the run.
                if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_volume_file(path, e->d_name, volume_name)) {
                    doomed.push_back(path);
                    // Its table of contents goes with it.
                    std::string toc = dir + "/" + toc_name_for_volume(e->d_name);
                    if (lstat(toc.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                        doomed.push_back(toc);
                }
            }
            closedir(d);
        }
        for (const std::string &path : doomed)
            unlink(path.c_str());
    }
}

void remove_empty_disk_directories(const std::string &out_dir, std::size_t volumes)
{
    // The comparison is exact, so "disk1" or "DISK01" is not one of the new set's folders even
    // though disk_directories lists it. With volumes 0, no folder is kept on account of its name.
    for (const std::string &disk : disk_directories(out_dir)) {
        bool ours = false;
        for (std::size_t i = 1; i <= volumes; i++)
            if (disk == "DISK" + std::to_string(i))
                ours = true;
        // rmdir fails on a directory that still holds something, so a folder with other files in
        // it stays; its result is ignored for that reason.
        if (!ours)
            rmdir((out_dir + "/" + disk).c_str());
    }
}

// Copies into TO.partial and renames it at the end, so the name TO never shows a half-written
// file. On failure the partial file is removed and whatever stood at TO is still there.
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
        // A read interrupted by a signal has transferred nothing and is simply tried again.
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
    // Some file systems report a failed write only at close, so the result counts. The close
    // stands first in the condition because it must happen even after an earlier error, whose
    // message is then kept.
    if (close(out) != 0 && ok) {
        *error = "cannot write " + partial + ": " + std::strerror(errno);
        ok = false;
    }
    // The mode passed to open is cut by the umask and has no effect on a partial file that already
    // existed, so the wanted mode is set explicitly before the file gets its final name.
    if (ok && fchmodat(AT_FDCWD, partial.c_str(), mode, 0) != 0)
        ok = false;
    // Both names are in the same directory, so the rename replaces an existing file in one step.
    if (ok && std::rename(partial.c_str(), to.c_str()) != 0) {
        *error = "cannot rename " + partial + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok)
        unlink(partial.c_str());
    return ok;
}

// The floppy images of a set: DISK1.IMG, DISK2.IMG, ... (any case).
std::vector<std::pair<int, std::string>> disk_images(const std::string &out_dir)
{
    // The number comes first in the pair so that the sort is numeric: DISK2.IMG comes before
    // DISK10.IMG, unlike the order of disk_directories.
    std::vector<std::pair<int, std::string>> found;
    if (DIR *d = opendir(out_dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // Nine characters is the shortest possible name, "DISK1.IMG". What is left after the
            // four characters of the suffix must pass the same test as a folder name.
            if (name.size() < 9 || !ends_with_ignoring_case(name, ".img"))
                continue;
            std::string base = name.substr(0, name.size() - 4);
            if (!is_disk_directory_name(base))
                continue;
            struct stat st;
            if (lstat((out_dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                found.emplace_back(std::atoi(base.c_str() + 4), name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string disk_image_path(const std::string &out_dir, std::size_t disk)
{
    return out_dir + "/DISK" + std::to_string(disk) + ".IMG";
}

// Creates each level of the path in turn: "/a/b" makes "/a", then "/a/b". The scan starts at 1, so
// a leading slash does not yield an empty first level.
bool make_directories(const std::string &path, std::string *error)
{
    for (std::size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string level = path.substr(0, i);
        struct stat st;
        // A level that already exists is accepted if it is a directory, or a link to one; a file
        // of that name ends the run.
        if (mkdir(level.c_str(), 0777) != 0 && (errno != EEXIST || stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            *error = "cannot create the directory " + level + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// The volume files staged on the host before they go into their images;
// removed, whatever happens, when the run ends.
class staging_dir {
public:
    bool make(std::string *error)
    {
        // An empty path is the sign of failure, and it also tells the destructor that there is
        // nothing to remove.
        path_ = make_private_dir("arcset-images", error);
        return !path_.empty();
    }
    // FTW_DEPTH visits the contents before their directory, which can be removed only when empty.
    // FTW_PHYS does not follow links, so nothing outside the staging directory is touched.
    ~staging_dir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string &path() const { return path_; }

private:
    // Static because nftw takes a plain function pointer. It returns 0 even when remove fails,
    // since another value would stop the walk and leave the rest behind.
    static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
    {
        remove(path);
        return 0;
    }
    // Held by one object only: the destructor of a copy would delete the directory while the
    // original still uses it.
    std::string path_;
};

bool set_fixed_time(const std::string &path, std::string *error)
{
    // The first element is the access time, the second the modification time. Both get the same
    // constant, so files staged for an image do not carry the time of the run.
    struct timespec times[2] = {{FLOPPY_IMAGE_TIME, 0}, {FLOPPY_IMAGE_TIME, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) == 0)
        return true;
    *error = "cannot set the time of " + path + ": " + std::strerror(errno);
    return false;
}

std::string plural(std::uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The table's room on DISK1 is taken in the clusters of the diskette
// format the volume size names, in folders as in images, so that both
// cut the same volumes; for a byte count, the largest cluster.
std::uint64_t toc_cluster(const create_options &o)
{
    // The preset is looked up even when folders are written. A name that is no diskette format
    // gives null and falls back to the largest cluster.
    const floppy_geometry *g = floppy_geometry_named(o.preset);
    return g ? floppy_cluster_bytes(*g) : CLUSTER;
}

// The report of DISK1's room once the table's room is known exactly.
std::string update_room_report(const std::string &report, const std::string &toc_name, std::uint64_t kept,
                               std::uint64_t room, std::uint64_t first_volume_size)
{
    // Works on the report's text, so it depends on the exact wording arcset_create builds. With
    // 2048 kept and 1024 needed, ", NAME 2048 bytes" becomes ", NAME 1024 bytes"; equal figures
    // change only the volume's size.
    std::string text = report;
    std::string old_item = ", " + toc_name + " " + std::to_string(kept) + " bytes";
    std::size_t at = text.find(old_item);
    if (at != std::string::npos)
        text.replace(at, old_item.size(), ", " + toc_name + " " + std::to_string(room) + " bytes");
    // Everything from "at most " on is rewritten, so the volume's size must stay the last item of
    // the report.
    std::size_t most = text.find("at most ");
    if (most != std::string::npos)
        text = text.substr(0, most) + "at most " + std::to_string(first_volume_size) + " bytes\n";
    return text;
}

}  // namespace

std::optional<std::uint64_t> parse_volume_size(const std::string &text)
{
    // A preset stands for the bytes free for files on the formatted diskette, not for its raw
    // capacity.
    if (const floppy_geometry *g = floppy_geometry_named(text))
        return floppy_free_bytes(*g);
    // Fifteen digits stay far below the 64-bit limit, so stoull cannot overflow and throw. Testing
    // for digits also rejects the signs and leading blanks that stoull would accept. A zero gets
    // through here and is refused by arcset_create's minimum.
    if (text.empty() || text.size() > 15 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        }))
        return std::nullopt;
    return std::stoull(text);
}

namespace {

int commit_folders(const create_options &o, volume_writer &writer, const std::string &installer_name,
                   mode_t installer_mode, const std::string &module_path);
void remove_old_images(const std::string &out_dir, std::size_t kept);
int write_images(const create_options &o, const floppy_geometry &geometry, const std::string &set_name,
                 const volume_writer &writer, const std::string &installer_name, const std::string &module_path,
                 const std::string &staging, const std::string &toc_path, const std::string &toc_name);
void print_summary(const create_options &o, std::size_t volumes, const build_summary &summary);

}  // namespace

// The figure that ties the stages together is first_volume_size: it starts as the full volume
// size, loses the room of the installer, its module and the table of contents, and grows again
// when the finished table turns out smaller than its estimate.
int arcset_create(const create_options &o)
{
    std::string set_name;
    if (!utf8_to_cp437(o.set_name, &set_name))
        return refuse("the set name \"" + o.set_name + "\" cannot be written in code page 437");
    if (set_name.size() > MAX_SET_NAME)
        return refuse("the set name has " + std::to_string(set_name.size()) + " characters; at most " +
                      std::to_string(MAX_SET_NAME) + " fit its volume header");
    // A std::string can carry a zero byte, which would end the name early for code that reads it
    // as a C string.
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

    // Null when folders are written. With images the next check guarantees a geometry, which is
    // why it can be dereferenced later without another test.
    const floppy_geometry *geometry = o.images ? floppy_geometry_named(o.preset) : nullptr;
    if (o.images && !geometry)
        return refuse("floppy images are made in a diskette format (360K, 720K, 1.2M, 1.44M, 2.88M), not " + o.preset);
    std::uint64_t first_volume_size = o.volume_size;
    std::string installer_name;
    mode_t installer_mode = 0755;
    std::string module_path;
    std::string room_report;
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
        // The suffix check above guarantees at least one character before the four removed:
        // "INSTALL.ARC" gives "INSTALL".
        installer_name = o.volume_name.substr(0, o.volume_name.size() - 4);
        // Keeps the permission bits of the host file and adds execution for everyone, so 0644
        // becomes 0755. The mask drops set-user-ID and the like.
        installer_mode = (st.st_mode & 0777) | 0111;
        // Folders can be copied to a diskette of any of the formats, so the largest cluster is
        // assumed for them. With 1024-byte clusters a file of 10000 bytes takes 10240.
        std::uint64_t cluster = geometry ? floppy_cluster_bytes(*geometry) : CLUSTER;
        std::uint64_t installer_room = on_diskette(static_cast<std::uint64_t>(st.st_size), cluster);
        std::uint64_t module_room = 0;
        // The refusal below drops the first seven characters, "DISK1: ", so this prefix and that
        // count must change together.
        room_report = "DISK1: " + installer_name + " takes " + std::to_string(installer_room) + " bytes";
        if (o.installer_windows) {
            // The module the installer would load where it stands now.
            std::string why;
            // An empty path means that no module was accepted, and why then holds the reason to
            // print.
            module_path = find_window_module(directory_of_program(o.installer), &why, st.st_uid);
            if (module_path.empty())
                return refuse("--installer-windows: " + why);
            struct stat module_st;
            if (stat(module_path.c_str(), &module_st) != 0 || access(module_path.c_str(), R_OK) != 0)
                return refuse("the window module " + module_path + " cannot be read");
            module_room = on_diskette(static_cast<std::uint64_t>(module_st.st_size), cluster);
            room_report += ", " WINDOW_MODULE_FILE " " + std::to_string(module_room) + " bytes";
        }
        // The sizes are added before comparing because they are unsigned. Passing this test is
        // what keeps the subtraction below from wrapping: 1457664 less an installer room of 102400
        // leaves 1355264.
        if (installer_room + module_room + MIN_VOLUME_FILE_SIZE > o.volume_size)
            return refuse(room_report.substr(7) + ": that leaves too little room on the first diskette for a volume "
                          "of at least " + std::to_string(MIN_VOLUME_FILE_SIZE) + " bytes");
        first_volume_size = o.volume_size - installer_room - module_room;
        room_report += "; the volume beside them at most " + std::to_string(first_volume_size) + " bytes\n";
    }

    // Names the output directory by device and inode for the scan to pass over, so that an OUT_DIR
    // inside SRC_DIR does not become part of its own set.
    std::vector<host_file_id> skip;
    struct stat out_st;
    bool out_exists = stat(o.out_dir.c_str(), &out_st) == 0;
    if (out_exists) {
        if (!S_ISDIR(out_st.st_mode))
            return refuse(o.out_dir + " exists and is not a directory");
        // Comparing device and inode also catches the same directory reached through a link or
        // spelled differently.
        if (out_st.st_dev == source_st.st_dev && out_st.st_ino == source_st.st_ino)
            return refuse("OUT_DIR must not be SRC_DIR");
        // Folders and images both count as a set already there, whichever kind this run writes.
        std::vector<std::string> disks = disk_directories(o.out_dir);
        for (const auto &image : disk_images(o.out_dir))
            disks.push_back(image.second);
        if (!disks.empty() && !o.force)
            return refuse(o.out_dir + " already holds a set (" + disks.front() + "); use --force to replace it");
        skip.push_back({out_st.st_dev, out_st.st_ino});
    }

    source_scan scan = scan_source_tree(o.source, skip);
    for (const std::string &w : scan.warnings)
        std::fprintf(stderr, "arcset: warning: %s\n", w.c_str());
    // Nothing has been created up to this point. The limit shortens only the list: with five
    // problems and a limit of three, three are printed, then "and 2 more", and the final message
    // still counts five.
    if (!scan.problems.empty()) {
        for (std::size_t i = 0; i < scan.problems.size() && i < o.max_refusals; i++)
            std::fprintf(stderr, "arcset: %s\n", scan.problems[i].c_str());
        if (scan.problems.size() > o.max_refusals)
            std::fprintf(stderr, "arcset: and %zu more\n", scan.problems.size() - o.max_refusals);
        return refuse("nothing written: " + plural(scan.problems.size(), "entry", "entries") + " of " + o.source +
                      " cannot go into a set");
    }

    // The table of contents goes beside the first volume: its room is
    // taken from DISK1 before the volumes are cut, from a bound on the
    // number of volumes (no file's data is longer than the file).
    std::uint64_t toc_room = 0;
    std::string toc_name = toc_name_for_volume(o.volume_name);
    bool o_toc = o.toc;
    if (o_toc) {
        // Every file is counted at its full size with header and trailer, a directory with its
        // header alone, so the estimate does not depend on how well the data compresses.
        std::uint64_t stream_bound = 0;
        for (const source_entry &e : scan.entries)
            stream_bound += MEMBER_HEADER_SIZE + (e.directory ? 0 : e.size + MEMBER_TRAILER_SIZE);
        std::uint64_t cluster = toc_cluster(o);
        // The table's room shrinks the first volume, which can mean more volumes and so a larger
        // table; the estimate is therefore repeated until it fits the room already kept. Each
        // further round adds at least one cluster, and once the room reaches first_volume_size the
        // inputs no longer change, which ends the loop.
        for (;;) {
            // The min keeps the unsigned difference at zero when the table's room exceeds the
            // first volume; the check after the loop then deals with that case.
            std::uint64_t room = on_diskette(toc_size_bound(stream_bound, o.volume_size,
                                                            first_volume_size - std::min(first_volume_size, toc_room),
                                                            scan.entries.size()),
                                             cluster);
            if (room <= toc_room)
                break;
            toc_room = room;
        }
        // A set of the smallest volumes keeps working as before: without
        // a table, and arcset says so.
        if (first_volume_size < toc_room + MIN_VOLUME_FILE_SIZE) {
            std::fprintf(stderr,
                         "arcset: warning: DISK1 has no room for the table of contents %s (%llu bytes) beside a "
                         "volume of at least %llu bytes; the set is written without it\n",
                         toc_name.c_str(), static_cast<unsigned long long>(toc_room),
                         static_cast<unsigned long long>(MIN_VOLUME_FILE_SIZE));
            // Zero makes the subtraction below harmless. From here on o_toc decides about the
            // table, not o.toc, which still holds what was asked for.
            toc_room = 0;
            o_toc = false;
        }
        first_volume_size -= toc_room;
        if (!room_report.empty() && o_toc) {
            // The marker must match the wording appended to the report above, for insert throws
            // when find has no match.
            room_report.insert(room_report.find("; the volume beside them"),
                               ", " + toc_name + " " + std::to_string(toc_room) + " bytes");
            // Kept and needed room are the same here, so this call only puts the reduced volume
            // size into the text.
            room_report = update_room_report(room_report, toc_name, toc_room, toc_room, first_volume_size);
        }
    }

    // Images: the volumes are staged as a set of folders, then each goes
    // into its image.
    staging_dir staging;
    std::string error;
    // Made only for images; otherwise the path stays empty and the destructor does nothing.
    if (o.images && !staging.make(&error))
        return refuse(error);
    volume_writer_options vo;
    vo.out_dir = o.images ? staging.path() : o.out_dir;
    vo.volume_name = o.volume_name;
    vo.volume_size = o.volume_size;
    vo.first_volume_size = first_volume_size;
    vo.set_name = set_name;
    vo.checksums = o.checksums;
    volume_writer writer(vo);

    member_options mo;
    mo.bits = o.bits;
    mo.block_mode = o.block_mode;
    mo.store = o.store;
    mo.checksums = o.checksums;
    // Progress is shown only on a terminal, so that a redirected error log holds just the
    // messages.
    mo.progress = isatty(STDERR_FILENO) == 1;
    build_summary summary;
    if (!write_members(scan.entries, mo, &writer, &summary, &error))
        return refuse(error);
    // Completes the volumes without putting them in place: that is left to commit, because the cut
    // may still change below.
    if (!writer.finish())
        return refuse(writer.error());
    set_toc toc;
    // The room kept came from a bound on the number of volumes; once the
    // stream is known the table's own size is, and DISK1's volume takes
    // what the table leaves (a diskette filled exactly).  Less room for
    // the table never means more volumes, so this ends.
    while (o_toc) {
        // Read back from the volumes before commit, hence written_path here, where write_images
        // later uses volume_path.
        std::vector<std::string> written;
        for (std::size_t i = 0; i < writer.volume_count(); i++)
            written.push_back(writer.written_path(i));
        if (!toc_from_volumes(written, set_name, o.checksums, &toc, &error))
            return refuse(error);
        std::uint64_t cluster = toc_cluster(o);
        std::uint64_t room = on_diskette(toc_serialize(toc).size(), cluster);
        // The first volume was cut to use what the estimate left, so a larger table would no
        // longer fit beside it.
        if (room > toc_room)
            return refuse("the table of contents takes more room than was kept for it on DISK1");
        // With equal room there is nothing to give back. With a single volume the whole stream is
        // already on DISK1, and a higher limit would change nothing.
        if (room == toc_room || writer.volume_count() == 1)
            break;
        // The sum of the volume's limit and the table's room stays constant: if 4096 bytes were
        // kept and 1024 are needed, the volume gains 3072.
        first_volume_size += toc_room - room;
        if (!room_report.empty())
            room_report = update_room_report(room_report, toc_name, toc_room, room, first_volume_size);
        toc_room = room;
        // A new cut makes the table just built out of date, so the loop goes round again to read
        // the volumes anew and check the size once more.
        if (!writer.recut(first_volume_size))
            return refuse(writer.error());
    }
    if (o.images) {
        // This commit lands in the staging directory; OUT_DIR is first touched by write_images.
        if (!writer.commit())
            return refuse(writer.error());
        std::string toc_path;
        if (o_toc) {
            toc_path = staging.path() + "/table-of-contents";
            if (!write_toc_file(toc_path, toc, &error) || !set_fixed_time(toc_path, &error))
                return refuse(error);
        }
        int rc = write_images(o, *geometry, set_name, writer, installer_name, module_path, staging.path(), toc_path,
                              toc_name);
        // The reason has already been printed by write_images, so only the status is passed on.
        if (rc != 0)
            return rc;
    } else {
        // Folders replace a set of images completely, so none is kept: DISK1.IMG of an earlier set
        // would otherwise stand beside the new DISK1.
        if (o.force)
            remove_old_images(o.out_dir, 0);
        if (int rc = commit_folders(o, writer, installer_name, installer_mode, module_path); rc != 0)
            return rc;
        // A table left from an earlier set would speak for another one.
        std::string toc_path = disk_directory(o.out_dir, 1) + "/" + toc_name;
        // Done even when this set has no table. Usually there is no such file, so the result is
        // not looked at.
        unlink(toc_path.c_str());
        if (o_toc && !write_toc_file(toc_path, toc, &error))
            return refuse("the set is written, but its table of contents is not: " + error);
    }
    // Empty unless an installer was given, and then nothing is printed.
    std::fputs(room_report.c_str(), stdout);
    print_summary(o, writer.volume_count(), summary);
    return 0;
}

namespace {

// The order matters. Old volumes go before the commit, since afterwards the new ones would match
// the same test and be deleted. Emptied folders go after it, when the number of volumes in place
// is settled. The installer and module come last because they need the new DISK1.
int commit_folders(const create_options &o, volume_writer &writer, const std::string &installer_name,
                   mode_t installer_mode, const std::string &module_path)
{
    std::string error;
    if (o.force)
        remove_old_volumes(o.out_dir, o.volume_name);
    if (!writer.commit())
        return refuse(writer.error());
    if (o.force)
        remove_empty_disk_directories(o.out_dir, writer.volume_count());
    if (!installer_name.empty() &&
        !copy_file(o.installer, disk_directory(o.out_dir, 1) + "/" + installer_name, installer_mode, &error))
        return refuse("the set is written, but the installer is not: " + error);
    if (!module_path.empty() &&
        !copy_file(module_path, disk_directory(o.out_dir, 1) + "/" WINDOW_MODULE_FILE, 0644, &error))
        return refuse("the set is written, but the window module is not: " + error);
    return 0;
}

void remove_old_images(const std::string &out_dir, std::size_t kept)
{
    for (const auto &[disk, name] : disk_images(out_dir))
        if (disk < 1 || static_cast<std::size_t>(disk) > kept)
            unlink((out_dir + "/" + name).c_str());
}

// Works in two phases: every image is first written in full under a .partial name, and only then
// is an old set removed and the new images renamed. An error while the images are being built
// leaves the earlier set as it was.
int write_images(const create_options &o, const floppy_geometry &geometry, const std::string &set_name,
                 const volume_writer &writer, const std::string &installer_name, const std::string &module_path,
                 const std::string &staging, const std::string &toc_path, const std::string &toc_name)
{
    std::string error;
    if (!make_directories(o.out_dir, &error))
        return refuse(error);
    std::string label = floppy_label(set_name);
    // A copy is staged so that the fixed time can be set on it and not on the user's own file; the
    // module below is treated the same way.
    std::string installer_copy = staging + "/installer";
    if (!installer_name.empty() && (!copy_file(o.installer, installer_copy, 0755, &error) ||
                                    !set_fixed_time(installer_copy, &error)))
        return refuse(error);
    std::string module_copy = staging + "/window-module";
    if (!module_path.empty() &&
        (!copy_file(module_path, module_copy, 0644, &error) || !set_fixed_time(module_copy, &error)))
        return refuse(error);
    std::size_t count = writer.volume_count();
    auto partial = [&](std::size_t disk) { return disk_image_path(o.out_dir, disk) + ".partial"; };
    // Goes through all the numbers, whether or not their image was begun; unlinking a name that
    // does not exist merely fails.
    auto remove_partials = [&] {
        for (std::size_t disk = 1; disk <= count; disk++)
            unlink(partial(disk).c_str());
    };
    for (std::size_t disk = 1; disk <= count; disk++) {
        // Diskettes are numbered from 1, the writer's volumes from 0.
        std::string volume = writer.volume_path(disk - 1);
        if (!set_fixed_time(volume, &error)) {
            remove_partials();
            return refuse(error);
        }
        // Each entry pairs a host path with the name the file gets on the diskette, so the neutral
        // names used in staging do not appear there.
        std::vector<image_file> files = {{volume, o.volume_name}};
        // The three extras go on the first diskette only, whose volume was cut smaller to make
        // room for them. An empty path or name means that the extra is not part of this set.
        if (disk == 1 && !toc_path.empty())
            files.push_back({toc_path, toc_name});
        if (disk == 1 && !installer_name.empty())
            files.push_back({installer_copy, installer_name});
        if (disk == 1 && !module_path.empty())
            files.push_back({module_copy, WINDOW_MODULE_FILE});
        // A serial number of its own for each diskette, the same on every run.
        auto serial = static_cast<std::uint32_t>(0x19800000u + disk);
        if (!write_floppy_image(partial(disk), geometry, label, serial, files, &error)) {
            remove_partials();
            return refuse(error);
        }
    }
    // Reached only when all the images are complete. No DISK folder belongs to a set of images,
    // hence the 0, while old images numbered up to count are left for the renames to replace.
    if (o.force) {
        remove_old_volumes(o.out_dir, o.volume_name);
        remove_empty_disk_directories(o.out_dir, 0);
        remove_old_images(o.out_dir, count);
    }
    for (std::size_t disk = 1; disk <= count; disk++) {
        if (std::rename(partial(disk).c_str(), disk_image_path(o.out_dir, disk).c_str()) != 0) {
            error = "cannot rename " + partial(disk) + ": " + std::strerror(errno);
            remove_partials();
            return refuse(error);
        }
    }
    return 0;
}

void print_summary(const create_options &o, std::size_t volumes, const build_summary &summary)
{
    // The casts match %llu on platforms where the 64-bit type is unsigned long. The first count is
    // of images or volumes, depending on what was written.
    std::printf("%s: %s; %s (%llu compressed), %s; %llu bytes of content, %llu stored\n", o.out_dir.c_str(),
                plural(volumes, o.images ? "image" : "volume", o.images ? "images" : "volumes").c_str(),
                plural(summary.files, "file", "files").c_str(), static_cast<unsigned long long>(summary.compressed),
                plural(summary.directories, "directory", "directories").c_str(),
                static_cast<unsigned long long>(summary.content_bytes),
                static_cast<unsigned long long>(summary.stored_bytes));
}

}  // namespace
