/*
 * Finds the volumes of a set in disk directories, floppy images or a single file, and checks them
 * against their headers, checksums and table of contents. open_set comes first and must succeed:
 * it puts the volumes in disk order and gives each its place in one continuous stream, and the
 * checks rely on at least one volume being there. The member walk reads that stream across volume
 * borders and takes the result of the slice check to decide which disk to blame. Findings go to a
 * callback as a volume and an offset, and checking continues wherever the next position is still
 * known.
 */
#include "tools/set_reader.h"

#include "archive/set_toc.h"

#include "archive/checksum.h"
#include "platform/codepage.h"
#include "platform/run_tool.h"
#include "tools/floppy_image.h"
#include "tools/lzw_check.h"
#include "tools/set_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <sys/stat.h>
#include <unordered_map>

namespace {

// The casts matter for bytes above 127: std::tolower is undefined for negative values other than
// EOF.
bool same_ignoring_case(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A name that is nothing but ".arc" does not count, hence more than four characters.
bool ends_with_arc(const std::string &name)
{
    return name.size() > 4 && same_ignoring_case(name.substr(name.size() - 4), ".arc");
}

// A directory that cannot be opened gives an empty list, which callers treat like one without
// matches. Sorting makes their choice independent of the order in which the file system returns
// the names.
std::vector<std::string> directory_names(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// stat follows symbolic links, so a link to a directory is accepted as one; the same goes for
// files in is_file.
bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The entry of dir whose name is name without regard to case (the exact
// name first), for which accept holds.
std::optional<std::string> find_entry(const std::string &dir, const std::string &name,
                                      bool (*accept)(const std::string &))
{
    // The exact name needs no listing. Among several names that differ only in case, the first in
    // byte order that accept takes is returned.
    if (accept(dir + "/" + name))
        return name;
    for (const std::string &n : directory_names(dir))
        if (same_ignoring_case(n, name) && accept(dir + "/" + n))
            return n;
    return std::nullopt;
}

// The volume file of a disk directory: the name asked for, else
// INSTALL.ARC, else the one file ending in ".ARC".
std::optional<std::string> find_volume_file(const std::string &dir, const std::string &wanted)
{
    // A name that was asked for has no fallback: a disk without that file has no volume.
    if (!wanted.empty())
        return find_entry(dir, wanted, is_file);
    if (auto n = find_entry(dir, "INSTALL.ARC", is_file))
        return n;
    std::optional<std::string> found;
    for (const std::string &n : directory_names(dir)) {
        // With two candidates there is no telling which is the volume, so none is returned.
        if (ends_with_arc(n) && is_file(dir + "/" + n)) {
            if (found)
                return std::nullopt;
            found = n;
        }
    }
    return found;
}

// Gives 12 for "DISK12" or "disk12", and nothing for "DISK" or "DISK1A".
std::optional<int> disk_directory_number(const std::string &name)
{
    if (name.size() < 5 || !same_ignoring_case(name.substr(0, 4), "disk"))
        return std::nullopt;
    int n = 0;
    for (std::size_t i = 4; i < name.size(); i++) {
        // The bound is tested before each further digit, so n never exceeds 1,000,009 and the
        // multiplication cannot overflow an int.
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || n > 100000)
            return std::nullopt;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// Works on the text alone: "sets/DISK1" gives "sets", "DISK1" gives "." and "/DISK1" gives "/".
std::string parent_of(const std::string &path)
{
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The root directory keeps its single slash.
std::string without_trailing_slashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Fails only when the file cannot be opened or examined. A file too short for a header succeeds
// with header_complete false, so that check_volumes can report it as damage.
bool read_volume_header(volume_file *v, std::string *error)
{
    std::FILE *f = std::fopen(v->path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + v->path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        *error = "cannot read " + v->path + ": " + std::strerror(errno);
        std::fclose(f);
        return false;
    }
    v->file_size = static_cast<std::uint64_t>(st.st_size);
    unsigned char h[VOLUME_HEADER_SIZE] = {};
    std::size_t got = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    v->header_complete = got == sizeof h;
    // The fields below are not filled in for a short file, so users of them test header_complete
    // first.
    if (!v->header_complete)
        return true;
    // The 16-bit values are read as signed, so a damaged field can show up as a negative number.
    v->format_version = static_cast<std::int16_t>(get_le16(h + VH_FORMAT_VERSION));
    v->disk_number = static_cast<std::int16_t>(get_le16(h + VH_DISK_NUMBER));
    v->last = h[VH_LAST_VOLUME] == 'Y';
    const char *name = reinterpret_cast<const char *>(h + VH_SET_NAME);
    // The search is limited to the field, because a damaged name may have no terminator; all bytes
    // of the field are then taken as the name.
    const void *end = std::memchr(name, '\0', VH_SET_NAME_SIZE);
    v->set_name_terminated = end != nullptr;
    v->set_name.assign(name, end ? static_cast<const char *>(end) - name : VH_SET_NAME_SIZE);
    v->marked = volume_is_marked(h);
    v->slice_crc = get_le32(h + VH_SLICE_CRC);
    // The stream part is what follows the header. A full header has been read by now, so for an
    // unchanged file the subtraction cannot go below zero.
    v->stream_bytes = v->file_size - VOLUME_HEADER_SIZE;
    return true;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The installer refuses a name that leaves the target directory (leading
// separator, a drive, a ".." component), a file name without a last
// component, and a name holding a control byte.
bool installer_takes_name(const std::string &name, bool directory)
{
    for (char c : name) {
        if (is_control_byte(static_cast<unsigned char>(c)))
            return false;
    }
    if (!name.empty() && is_separator(name[0]))
        return false;
    // Any first character before the colon counts as a drive, not only a letter.
    if (name.size() >= 2 && name[1] == ':')
        return false;
    std::size_t start = 0;
    // Runs one step past the end so that the last component is tested too. In "A\..\B" the
    // separator at index 4 closes the component that began at index 2, which is ".." and is
    // refused; "..X" passes.
    for (std::size_t i = 0; i <= name.size(); i++) {
        if (i == name.size() || is_separator(name[i])) {
            if (name.compare(start, i - start, "..") == 0 && i - start == 2)
                return false;
            start = i + 1;
        }
    }
    // A directory name may be empty or end in a separator; only files need a last component.
    if (!directory && (name.empty() || is_separator(name.back())))
        return false;
    return true;
}

// The stream across the volumes, read in order.
class stream_reader {
public:
    // Keeps a reference, so the set must outlive the reader and its volume list must not change
    // meanwhile.
    explicit stream_reader(const archive_set &set) : set_(set) {}
    ~stream_reader()
    {
        if (file_)
            std::fclose(file_);
    }

    std::uint64_t position() const { return position_; }
    std::uint64_t remaining() const { return set_.stream_size - position_; }

    // Reads n bytes (fewer only at the end of the stream or when a volume
    // file cannot be read as it was found).
    std::size_t read(unsigned char *out, std::size_t n)
    {
        // One request can span volumes: for 256 bytes with 100 left in the current volume, the
        // first round takes 100, ready moves on to the next file, and the second round takes 156.
        std::size_t got = 0;
        while (got < n && position_ < set_.stream_size) {
            if (!ready())
                break;
            const volume_file &v = set_.volumes[volume_];
            std::uint64_t in_volume = v.stream_start + v.stream_bytes - position_;
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, in_volume));
            // A null out moves the file position forward without copying anything.
            std::size_t r = out ? std::fread(out + got, 1, want, file_)
                                : (std::fseek(file_, static_cast<long>(want), SEEK_CUR) == 0 ? want : 0);
            got += r;
            position_ += r;
            // The volume had these bytes when the set was opened, so getting fewer is a failure
            // and not the end of the stream. The flag is permanent and makes later reads return 0.
            if (r < want) {
                failed_ = true;
                break;
            }
        }
        return got;
    }

    std::size_t skip(std::size_t n) { return read(nullptr, n); }

    bool failed() const { return failed_; }

private:
    // Opens the volume holding the current position.
    bool ready()
    {
        if (failed_)
            return false;
        // The file stays open from call to call and is closed once the position reaches the end of
        // its volume. The loop also passes over volumes that hold no stream bytes.
        while (volume_ < set_.volumes.size()) {
            const volume_file &v = set_.volumes[volume_];
            if (position_ < v.stream_start + v.stream_bytes) {
                if (!file_) {
                    // Stream offsets do not count volume headers, so the header's size is added to
                    // find the place in the file.
                    file_ = std::fopen(v.path.c_str(), "rb");
                    if (!file_ || std::fseek(file_, static_cast<long>(VOLUME_HEADER_SIZE + (position_ - v.stream_start)),
                                             SEEK_SET) != 0) {
                        failed_ = true;
                        return false;
                    }
                }
                return true;
            }
            if (file_) {
                std::fclose(file_);
                file_ = nullptr;
            }
            volume_++;
        }
        return false;
    }

    const archive_set &set_;
    std::size_t volume_ = 0;
    std::uint64_t position_ = 0;
    std::FILE *file_ = nullptr;
    bool failed_ = false;
};

std::string number(std::uint64_t n) { return std::to_string(n); }

// The length is compared exactly, so disk 1 takes "DISK1.IMG" but not "DISK10.IMG".
bool is_image_name(const std::string &name, int disk)
{
    std::string base = "DISK" + std::to_string(disk);
    if (name.size() != base.size() + 4 || !same_ignoring_case(name.substr(0, base.size()), base))
        return false;
    std::string ext = name.substr(base.size());
    return same_ignoring_case(ext, ".img") || same_ignoring_case(ext, ".ima") || same_ignoring_case(ext, ".vfd");
}

std::optional<std::string> find_image(const std::string &dir, int disk)
{
    for (const std::string &n : directory_names(dir))
        if (is_image_name(n, disk) && is_file(dir + "/" + n))
            return n;
    return std::nullopt;
}

// The volume files of a folder of floppy images, copied out in disk order
// into a directory of their own, up to the first image that lacks one.
bool open_image_set(const std::string &root, std::vector<volume_file> *found, std::shared_ptr<const std::string> *copies,
                    std::pair<std::string, std::string> *toc_file, std::string *error)
{
    // The volumes are copied into this directory so that the rest of the code can read them like
    // ordinary files.
    std::string dir = make_private_dir("arcset-read", error);
    if (dir.empty())
        return false;
    *copies = std::shared_ptr<const std::string>(new std::string(dir), [](const std::string *dir) {
        // Runs when the last holder of the shared pointer lets go. Files are removed first because
        // rmdir takes only an empty directory. The pointer exists before anything is copied, so
        // copies made before a failure are removed the same way.
        for (const std::string &n : directory_names(*dir))
            unlink((*dir + "/" + n).c_str());
        rmdir(dir->c_str());
        delete dir;
    });
    // Set from the first disk that has a volume file; later disks must then carry a file of that
    // same name.
    std::string wanted;
    for (int disk = 1;; disk++) {
        auto image = find_image(root, disk);
        if (!image)
            break;
        std::string image_path = root + "/" + *image;
        std::vector<std::string> names;
        if (!list_floppy_image(image_path, &names, error)) {
            *error = "cannot read the floppy image " + image_path + ": " + *error;
            return false;
        }
        std::optional<std::string> file;
        for (const std::string &n : names) {
            if (!wanted.empty() ? same_ignoring_case(n, wanted) : same_ignoring_case(n, "INSTALL.ARC"))
                file = n;
        }
        // Reached only while no name is settled, so only for disk 1. A second file ending in
        // ".ARC" clears the choice, and the search for volumes ends there.
        if (!file && wanted.empty()) {
            for (const std::string &n : names) {
                if (ends_with_arc(n)) {
                    if (file) {
                        file.reset();
                        break;
                    }
                    file = n;
                }
            }
        }
        if (!file)
            break;
        if (wanted.empty())
            wanted = *file;
        volume_file v;
        // Copies are named after the disk number, because the volume files usually share one name
        // across the disks and would overwrite each other.
        v.path = **copies + "/" + std::to_string(disk);
        if (!copy_from_floppy_image(image_path, *file, v.path, error)) {
            *error = "cannot read " + *file + " in " + image_path + ": " + *error;
            return false;
        }
        // Messages name the image and the file inside it, not the temporary copy.
        v.shown = *image + "/" + *file;
        found->push_back(v);
        // The table of contents is looked for on the first disk only, under the name derived from
        // that disk's volume file.
        if (disk == 1) {
            std::string toc = toc_name_for_volume(*file);
            for (const std::string &n : names) {
                if (!same_ignoring_case(n, toc))
                    continue;
                toc_file->first = **copies + "/toc";
                toc_file->second = *image + "/" + n;
                if (!copy_from_floppy_image(image_path, n, toc_file->first, error)) {
                    *error = "cannot read " + n + " in " + image_path + ": " + *error;
                    return false;
                }
            }
        }
    }
    if (found->empty()) {
        *error = "no set in " + root + ": DISK1.IMG holds no volume file (INSTALL.ARC, or one file ending in .ARC)";
        return false;
    }
    return true;
}

}  // namespace

bool open_set(const std::string &given, archive_set *set, std::string *error)
{
    *set = archive_set{};
    // Without this, "sets/DISK1/" would have an empty last component and would not be recognised
    // as a disk directory.
    std::string path = without_trailing_slashes(given);
    std::string root;
    std::string wanted;
    bool lone_file = false;

    bool images = false;
    if (is_directory(path)) {
        // Disk directories take precedence over images when a folder holds both.
        if (find_entry(path, "DISK1", is_directory)) {
            root = path;
        } else if (find_image(path, 1)) {
            root = path;
            images = true;
        } else if (disk_directory_number(base_of(path)) && find_volume_file(path, "")) {
            // Naming any one disk directory opens the whole set: the parent becomes the root and
            // reading begins at DISK1, even if DISK3 was given.
            root = parent_of(path);
            wanted = *find_volume_file(path, "");
        } else {
            *error = "no set in " + given + ": it holds no directory DISK1 with a volume file, nor DISK1.IMG";
            return false;
        }
    } else if (is_file(path)) {
        // A file inside a disk directory stands for its set too, and its name becomes the one to
        // look for on each disk.
        if (disk_directory_number(base_of(parent_of(path)))) {
            root = parent_of(parent_of(path));
            wanted = base_of(path);
        } else {
            // A file anywhere else is taken as a set of one volume; no neighbours are searched.
            lone_file = true;
        }
    } else {
        *error = "no set at " + given + ": " + (errno ? std::strerror(errno) : "not a file or directory");
        return false;
    }

    std::vector<volume_file> found;
    std::pair<std::string, std::string> toc_file;
    if (images) {
        if (!open_image_set(root, &found, &set->image_copies, &toc_file, error))
            return false;
    } else if (lone_file) {
        volume_file v;
        v.path = path;
        v.shown = given;
        found.push_back(v);
    } else {
        // The first gap ends the search: with DISK1, DISK2 and DISK4 present, two volumes are
        // found. check_volumes then reports the missing third, unless the second is marked as
        // last.
        for (int disk = 1;; disk++) {
            auto dir = find_entry(root, "DISK" + std::to_string(disk), is_directory);
            if (!dir)
                break;
            auto file = find_volume_file(root + "/" + *dir, wanted);
            if (!file)
                break;
            // The first disk settles the file name for those that follow.
            if (wanted.empty())
                wanted = *file;
            volume_file v;
            v.path = root + "/" + *dir + "/" + *file;
            v.shown = *dir + "/" + *file;
            found.push_back(v);
        }
        if (found.empty()) {
            *error = "no set in " + given + ": DISK1 holds no volume file (INSTALL.ARC, or one file ending in .ARC)";
            return false;
        }
    }

    // For images the table of contents has already been found and copied along with disk 1.
    if (!images) {
        // Beside the first volume file, found without regard to case.
        const volume_file &first = found.front();
        std::size_t slash = first.path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : first.path.substr(0, slash);
        std::size_t shown_slash = first.shown.rfind('/');
        std::string shown_dir = shown_slash == std::string::npos ? "" : first.shown.substr(0, shown_slash + 1);
        if (auto toc = find_entry(dir, toc_name_for_volume(base_of(first.path)), is_file)) {
            toc_file.first = dir + "/" + *toc;
            toc_file.second = shown_dir + *toc;
        }
    }
    // Both stay empty when there is no table, which check_against_toc takes as nothing to compare.
    set->toc_path = toc_file.first;
    set->toc_shown = toc_file.second;

    bool ended = false;
    for (volume_file &v : found) {
        // Whatever follows a volume marked as last is remembered by name only; its header is not
        // read and its bytes do not join the stream.
        if (ended) {
            set->extra_volumes.push_back(v.shown);
            continue;
        }
        if (!read_volume_header(&v, error))
            return false;
        // The starts are running sums: volumes with 1000 and 500 stream bytes start at 0 and 1000,
        // and the stream size becomes 1500.
        v.stream_start = set->stream_size;
        set->stream_size += v.stream_bytes;
        // A volume with an incomplete header cannot end the set, since its mark was never read.
        ended = v.header_complete && v.last;
        set->volumes.push_back(v);
    }
    return true;
}

// Volumes are counted from 0 internally and from 1 in the text. Damage found by a checksum leads
// with the disk, as in "DISK2 is damaged: volume 2 (DISK2/INSTALL.ARC) offset 900", because there
// the medium itself is in doubt.
std::string describe_damage(const archive_set &set, const set_damage &damage)
{
    std::string text;
    if (damage.checksum)
        text = "DISK" + number(damage.volume + 1) + " is damaged: ";
    text += "volume " + number(damage.volume + 1);
    if (damage.volume < set.volumes.size())
        text += " (" + set.volumes[damage.volume].shown + ")";
    text += " offset " + number(damage.offset);
    // Member names come from the archive and may hold anything, so control bytes are made visible
    // before the text is converted for display.
    if (!damage.member.empty())
        text += ", member " + cp437_to_utf8(show_control_bytes(damage.member));
    return text + ": " + damage.text;
}

// Looks at headers and sizes only, never at the stream. Returns how many faults were reported; one
// volume can add several.
std::size_t check_volumes(const archive_set &set, const damage_sink &on_damage)
{
    std::size_t count = 0;
    auto damage = [&](std::size_t volume, std::uint64_t offset, std::string text) {
        count++;
        on_damage(set_damage{volume, offset, "", std::move(text)});
    };
    for (std::size_t i = 0; i < set.volumes.size(); i++) {
        const volume_file &v = set.volumes[i];
        bool last_found = i + 1 == set.volumes.size();
        // The remaining tests would compare fields that were never read, so this is the only fault
        // reported for such a volume in the loop.
        if (!v.header_complete) {
            damage(i, v.file_size, "the volume header is cut short: " + number(v.file_size) + " of " +
                                       number(VOLUME_HEADER_SIZE) + " bytes");
            continue;
        }
        if (v.format_version != ARCHIVE_FORMAT_VERSION)
            damage(i, VH_FORMAT_VERSION, "format version " + std::to_string(v.format_version) +
                                             "; the installer reads only version " +
                                             std::to_string(ARCHIVE_FORMAT_VERSION));
        // Volumes are found by directory or image name, so a mismatch shows that the content
        // belongs to another disk. The signed comparison keeps a negative number from looking like
        // a large one.
        if (v.disk_number != static_cast<std::int64_t>(i + 1))
            damage(i, VH_DISK_NUMBER, "disk number " + std::to_string(v.disk_number) + " in the place of disk " +
                                          number(i + 1) + " (volumes out of order)");
        if (!v.set_name_terminated)
            damage(i, VH_SET_NAME, "the set name is not terminated within its " + number(VH_SET_NAME_SIZE) + " bytes");
        const volume_file &first = set.volumes.front();
        if (i > 0 && first.header_complete && !first.set_name.empty() && v.set_name != first.set_name)
            damage(i, VH_SET_NAME, "names the set \"" + cp437_to_utf8(show_control_bytes(v.set_name)) + "\", " +
                                       first.shown + " \"" + cp437_to_utf8(show_control_bytes(first.set_name)) +
                                       "\": the installer refuses a volume of another set");
        if (i > 0 && set.volumes.front().header_complete && v.marked != set.marked())
            damage(i, VH_CHECKSUM_MARK,
                   set.marked() ? "the volume header carries no checksum mark, though DISK1's does: the installer "
                                  "reads from here on without checks"
                                : "the volume header carries the checksum mark, though DISK1's does not: the "
                                  "installer checks nothing (DISK1's header may be damaged)");
        // The last volume found is exempt, whether or not it is marked as last.
        if (!last_found && v.stream_bytes < MIN_VOLUME_STREAM_BYTES)
            damage(i, v.file_size, "holds " + number(v.stream_bytes) + " stream bytes; every volume but the last needs " +
                                       number(MIN_VOLUME_STREAM_BYTES));
    }
    // open_set stops at the first volume marked as last, so if the final one lacks the mark, none
    // in the list has it and the set is incomplete.
    const volume_file &last = set.volumes.back();
    if (!last.header_complete || !last.last)
        damage(set.volumes.size() - 1, VH_LAST_VOLUME,
               "not marked as the last volume, and no volume " + number(set.volumes.size() + 1) + " follows it");
    return count;
}

// The result has one entry per volume. True means only that no mismatch was shown: it also stands
// for volumes without a checksum and for those that could not be read completely.
std::vector<bool> check_slices(const archive_set &set, const damage_sink &on_damage)
{
    std::vector<bool> whole(set.volumes.size(), true);
    if (!set.marked())
        return whole;
    std::vector<unsigned char> buffer(1 << 20);
    for (std::size_t i = 0; i < set.volumes.size(); i++) {
        const volume_file &v = set.volumes[i];
        if (!v.header_complete || !v.marked)
            continue;
        std::FILE *f = std::fopen(v.path.c_str(), "rb");
        if (!f || std::fseek(f, static_cast<long>(VOLUME_HEADER_SIZE), SEEK_SET) != 0) {
            if (f)
                std::fclose(f);
            continue;  // the walk reports a volume file that cannot be read
        }
        std::uint32_t crc = 0;
        std::uint64_t read = 0;
        for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0; read += n)
            crc = crc32_update(crc, buffer.data(), n);
        std::fclose(f);
        // A different byte count means that the file was not read as it was found, and a CRC over
        // part of it would prove nothing about the stored bytes.
        if (read != v.stream_bytes || crc == v.slice_crc)
            continue;
        whole[i] = false;
        set_damage d;
        d.volume = i;
        d.offset = VOLUME_HEADER_SIZE;
        d.checksum = true;
        char text[160];
        std::snprintf(text, sizeof text,
                      "its %llu bytes after the header do not match the volume's checksum (CRC-32 %08x in the header, "
                      "%08x of the bytes)",
                      static_cast<unsigned long long>(v.stream_bytes), v.slice_crc, crc);
        d.text = text;
        on_damage(d);
    }
    return whole;
}

// Collects oddities that do not count as damage, so they are returned as text and add nothing to
// the fault count.
std::vector<std::string> volume_warnings(const archive_set &set)
{
    std::vector<std::string> warnings;
    const volume_file &first = set.volumes.front();
    // Where disk 1 has a name, another one is damage (check_volumes); a
    // set without a name takes volumes of any.
    for (const volume_file &v : set.volumes)
        if (v.header_complete && first.header_complete && first.set_name.empty() && v.set_name != first.set_name)
            warnings.push_back(v.shown + " names the set \"" + cp437_to_utf8(show_control_bytes(v.set_name)) + "\", " + first.shown +
                               " \"" + cp437_to_utf8(show_control_bytes(first.set_name)) + "\"");
    for (const std::string &extra : set.extra_volumes)
        warnings.push_back(extra + " follows the last volume; the installer never asks for it");
    return warnings;
}

// Translates a stream position into a volume index and an offset in that volume's file. With
// volumes of 1000 and 500 stream bytes, position 1200 is index 1 and 200 bytes after its header.
void locate_position(const archive_set &set, std::uint64_t position, std::size_t *volume, std::uint64_t *offset)
{
    for (std::size_t i = 0; i < set.volumes.size(); i++) {
        const volume_file &v = set.volumes[i];
        // The end is exclusive: a position on the border belongs to the start of the next volume
        // that has data.
        if (position < v.stream_start + v.stream_bytes) {
            *volume = i;
            *offset = VOLUME_HEADER_SIZE + (position - v.stream_start);
            return;
        }
    }
    *volume = set.volumes.size() - 1;
    // Positions at or past the end of the stream land here, just behind the last volume's data.
    // Without a complete header there is no stream part, so the end of the file is given.
    const volume_file &v = set.volumes.back();
    *offset = v.header_complete ? VOLUME_HEADER_SIZE + (position - v.stream_start) : v.file_size;
}

// Reads the members one after another. Without decode it goes by the headers and passes over the
// data. Damage inside a member is reported and the walk continues; damage that leaves the start of
// the next header unknown ends it. on_member receives each member that was passed completely, also
// one with faulty content.
walk_totals walk_members(const archive_set &set, bool decode, const std::function<void(const member_record &)> &on_member,
                         const damage_sink &on_damage, const std::vector<bool> &slices_whole)
{
    walk_totals totals;
    stream_reader in(set);
    std::vector<unsigned char> buffer(256 * 1024);
    std::string previous;
    // Every name so far, upper case with '\' between components, as the
    // installer compares them: the first member of each, and whether it
    // is a directory.
    std::unordered_map<std::string, std::pair<std::string, bool>> names_seen;

    auto damage_at = [&](std::uint64_t position, const std::string &member, std::string text) {
        set_damage d;
        locate_position(set, position, &d.volume, &d.offset);
        d.member = member;
        d.text = std::move(text);
        on_damage(d);
    };
    auto after_previous = [&]() { return previous.empty() ? std::string() : " (after member " + cp437_to_utf8(show_control_bytes(previous)) + ")"; };

    for (;;) {
        // Taken before the header is read, because later reports about this member point back to
        // its header.
        std::uint64_t header_position = in.position();
        std::uint64_t left = in.remaining();
        if (left == 0) {
            // The walk counts as complete only when the stream ends exactly between two members.
            totals.complete = !in.failed();
            break;
        }
        unsigned char h[MEMBER_HEADER_SIZE];
        // Near the end only the bytes that are left are requested, so the message can tell how far
        // into the header the set breaks off.
        std::size_t got = in.read(h, left < MEMBER_HEADER_SIZE ? static_cast<std::size_t>(left) : sizeof h);
        if (got < sizeof h) {
            damage_at(header_position, "",
                      "the set ends " + number(got) + " bytes into a member header" + after_previous());
            break;
        }
        member_record m;
        m.fields = unpack_member_header(h);
        m.header_position = header_position;
        const void *end = std::memchr(m.fields.name, '\0', MH_NAME_SIZE);
        // Without a terminator the header is taken for damaged as a whole. Its length field is not
        // used either, so the next member cannot be found.
        if (!end) {
            damage_at(header_position, "",
                      "damaged member header" + after_previous() + ": the name is not terminated within its 54 bytes");
            break;
        }
        m.name.assign(m.fields.name, static_cast<const char *>(end) - m.fields.name);
        m.directory = (m.fields.mode & MEMBER_MODE_DIRECTORY) != 0;
        // Directories have no data in the stream, so whatever their header says about length and
        // compression is overridden.
        if (m.directory) {
            m.fields.stored_length = 0;
            m.fields.compressed_flag = 'N';
        } else if (m.fields.stored_length < 0) {
            // A negative length would become a huge number once unsigned, and it gives no position
            // for the next header.
            damage_at(header_position, m.name,
                      "damaged member header: stored length " + std::to_string(m.fields.stored_length));
            break;
        }
        // The name does not affect where the data lies, so the walk goes on after this report.
        if (!installer_takes_name(m.name, m.directory))
            damage_at(header_position, m.name, "the installer refuses this name");
        {
            // Two directories of one name are one directory; any other
            // pair is one file written twice, or one that cannot be made.
            std::string key = m.name;
            for (char &ch : key)
                ch = ch == '/' ? '\\' : static_cast<char>(cp437_upper(static_cast<unsigned char>(ch)));
            // emplace keeps an existing entry, so later duplicates are compared with the first
            // member of that name. "docs/a.txt" and "DOCS\A.TXT" give the same key.
            auto [at, added] = names_seen.emplace(key, std::make_pair(m.name, m.directory));
            if (!added && !(m.directory && at->second.second))
                damage_at(header_position, m.name,
                          "the same name as member " + cp437_to_utf8(at->second.first) +
                              " without regard to case: the installer puts both in one place, the later replacing the earlier");
        }
        if (m.fields.content_size < 0)
            damage_at(header_position, m.name, "content size " + std::to_string(m.fields.content_size));

        if (m.directory) {
            totals.members++;
            totals.directories++;
            // A negative size has been reported above and adds nothing to the total.
            totals.content_bytes += static_cast<std::uint64_t>(std::max(0, m.fields.content_size));
            previous = m.name;
            on_member(m);
            continue;
        }

        std::uint64_t data_position = in.position();
        std::uint64_t stored = static_cast<std::uint64_t>(m.fields.stored_length);
        // Tested before any data is read. The report points to the end of the stream, where the
        // data breaks off.
        if (stored > in.remaining()) {
            damage_at(set.stream_size, m.name,
                      "the set ends " + number(in.remaining()) + " bytes into its data of " + number(stored));
            break;
        }
        bool compressed = m.fields.compressed_flag == 'Y';
        std::size_t header_volume = 0;
        std::uint64_t header_offset = 0;
        locate_position(set, header_position, &header_volume, &header_offset);
        // The CRC field is used only when the first volume and the volume in which this header
        // starts both carry the checksum mark, and only when decoding was asked for.
        const bool check_crc = decode && set.marked() && set.volumes[header_volume].marked;
        std::uint32_t crc = 0;
        // Stored data is its own content. Compressed data counts as known only after it decoded
        // without fault to exactly the stated size.
        bool content_known = !compressed;
        if (compressed && decode) {
            // 12 bits is the largest code width that the installer takes.
            lzw_check_decoder decoder(12, [&](const unsigned char *data, std::size_t size) {
                if (check_crc)
                    crc = crc32_update(crc, data, size);
            });
            std::uint64_t content = static_cast<std::uint64_t>(std::max(0, m.fields.content_size));
            std::uint64_t left_data = stored;
            bool too_long = false;
            // Reading continues to the end of the stored data even after the decoder has given up,
            // so that the position arrives at the trailer and the next member can be checked.
            while (left_data > 0) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_data, buffer.size()));
                std::size_t r = in.read(buffer.data(), n);
                left_data -= r;
                if (r < n)
                    break;
                // Decoding stops after the piece that passes the stated content size, so damaged
                // data is not expanded without end.
                if (decoder.status() == lzw_check_status::ok && !too_long) {
                    decoder.feed(buffer.data(), n);
                    too_long = decoder.bytes_out() > content;
                }
            }
            // The check at the end of the data makes sense only if decoding got there without a
            // fault.
            if (decoder.status() == lzw_check_status::ok && !too_long)
                decoder.finish();
            m.decoded = true;
            m.decoded_size = decoder.bytes_out();
            content_known = decoder.status() == lzw_check_status::ok && !too_long && decoder.bytes_out() == content;
            // At most one of these reasons is given for a member. The decoder counts from the
            // start of the compressed data, so the member's data position is added to locate the
            // fault in the stream.
            if (decoder.status() != lzw_check_status::ok)
                damage_at(data_position + decoder.damage_offset(), m.name, "compressed data: " + decoder.damage());
            else if (too_long)
                damage_at(header_position, m.name,
                          "decodes to more than its content size of " + number(content) + " bytes");
            else if (decoder.bytes_out() != content)
                damage_at(header_position, m.name,
                          "decodes to " + number(decoder.bytes_out()) + " bytes; its content size is " +
                              number(content));
        } else if (check_crc && !compressed) {
            for (std::uint64_t left_data = stored; left_data > 0;) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_data, buffer.size()));
                std::size_t r = in.read(buffer.data(), n);
                // Only the r bytes received are counted. After a short read the member is
                // abandoned below, before its CRC is compared.
                crc = crc32_update(crc, buffer.data(), r);
                left_data -= r;
                if (r < n)
                    break;
            }
        } else {
            // Nothing here needs the bytes themselves: either decoding is off or stored data has
            // no CRC to compare.
            in.skip(static_cast<std::size_t>(stored));
        }
        // Plain data must be as long as the content it represents.
        if (!compressed && m.fields.stored_length != m.fields.content_size)
            damage_at(header_position, m.name,
                      "stored length " + number(stored) + " differs from its content size " +
                          std::to_string(m.fields.content_size));
        // After a failed read the position is no longer at the trailer, so no further member can
        // be located.
        if (in.failed()) {
            damage_at(in.position(), m.name, "a volume file could not be read");
            break;
        }
        // Content that does not decode is reported as such; its CRC would
        // say nothing more.
        if (check_crc && content_known && crc != m.fields.content_crc) {
            set_damage d;
            d.volume = header_volume;
            d.offset = header_offset;
            // A member can span several volumes. The report goes to the first of them whose slice
            // checksum failed, since that disk explains the mismatch; if none failed, it stays
            // with the volume of the header.
            std::size_t last_volume = header_volume;
            std::uint64_t unused = 0;
            // The position is at the start of the trailer, so adding its size less one gives the
            // member's last byte, and the volume holding that byte is the last one to consider.
            locate_position(set, in.position() + MEMBER_TRAILER_SIZE - 1, &last_volume, &unused);
            // An empty slices_whole is allowed: the loop does not run and the header's place is
            // kept.
            for (std::size_t v = header_volume; v <= last_volume && v < slices_whole.size(); v++) {
                if (!slices_whole[v]) {
                    d.volume = v;
                    // In the header's own volume the header is the best place to point to; in a
                    // later one it is the start of that volume's stream bytes.
                    d.offset = v == header_volume ? header_offset : VOLUME_HEADER_SIZE;
                    break;
                }
            }
            d.member = m.name;
            d.checksum = true;
            char text[160];
            std::snprintf(text, sizeof text,
                          "its content does not match its checksum (CRC-32 %08x in its header, %08x of its %s bytes)",
                          m.fields.content_crc, crc, compressed ? "decoded" : "stored");
            d.text = text;
            on_damage(d);
        }
        // Tested before skipping, so that a set cut off within the trailer is reported and its
        // member is not counted.
        if (in.remaining() < MEMBER_TRAILER_SIZE) {
            damage_at(set.stream_size, m.name, "the set ends before the member's trailer");
            break;
        }
        // The trailer is passed over without a look at its bytes.
        in.skip(MEMBER_TRAILER_SIZE);

        totals.members++;
        totals.files++;
        if (compressed)
            totals.compressed++;
        totals.content_bytes += static_cast<std::uint64_t>(std::max(0, m.fields.content_size));
        totals.stored_bytes += stored;
        previous = m.name;
        on_member(m);
    }
    return totals;
}

// Returns the number of faults, which is 0 both for a matching table and for a set without one;
// has_toc tells the two apart. toc_out is filled only when the table could be parsed, while
// has_toc is true even for an unreadable one.
std::size_t check_against_toc(const archive_set &set, const damage_sink &on_damage, set_toc *toc_out, bool *has_toc)
{
    if (has_toc)
        *has_toc = !set.toc_path.empty();
    if (set.toc_path.empty())
        return 0;
    std::size_t faults = 0;
    auto fault = [&](std::size_t volume, std::uint64_t offset, const std::string &text, bool names_disk) {
        set_damage d;
        d.volume = volume;
        d.offset = offset;
        d.text = text;
        // With this flag describe_damage names the disk as damaged. It is false where the table
        // itself is at fault or the number of volumes differs.
        d.checksum = names_disk;
        on_damage(d);
        faults++;
    };
    std::string bytes;
    std::FILE *f = std::fopen(set.toc_path.c_str(), "rb");
    if (f) {
        char chunk[65536];
        std::size_t n;
        // Stops soon after the limit is passed, so a huge file is not loaded into memory; the text
        // then exceeds the limit and is refused below.
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= TOC_MAX_SIZE)
            bytes.append(chunk, n);
        std::fclose(f);
    }
    set_toc toc;
    std::string why = f ? "" : "it cannot be opened";
    // The tests run from left to right, so the parser only sees a file that was opened and is
    // within the limit. For one that is too large the reason is still empty, and the message
    // supplies it.
    if (!f || bytes.size() > TOC_MAX_SIZE ||
        !toc_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &toc, &why)) {
        fault(0, 0, "the table of contents " + set.toc_shown + " cannot be read: " + (why.empty() ? "it is too large" : why) +
                        "; the installer takes the set as one without a table",
              false);
        return faults;
    }
    // A different count is one fault; the volumes that both sides have are still compared.
    if (toc.volumes.size() != set.volumes.size())
        fault(set.volumes.empty() ? 0 : set.volumes.size() - 1, 0,
              "the table of contents " + set.toc_shown + " lists " + std::to_string(toc.volumes.size()) +
                  " volumes, the set has " + std::to_string(set.volumes.size()),
              false);
    std::vector<unsigned char> piece(toc.piece_size);
    for (std::size_t i = 0; i < set.volumes.size() && i < toc.volumes.size(); i++) {
        const volume_file &v = set.volumes[i];
        const toc_volume &t = toc.volumes[i];
        // With another size the pieces would not line up with the table, so this one fault stands
        // for the volume and its content is not hashed.
        if (v.file_size != t.size) {
            fault(i, 0, "its size is " + std::to_string(v.file_size) + " bytes, the table of contents says " +
                            std::to_string(t.size),
                  true);
            continue;
        }
        std::FILE *vf = std::fopen(v.path.c_str(), "rb");
        if (!vf) {
            fault(i, 0, "it cannot be read", true);
            continue;
        }
        // Each piece goes into its own digest and into the digest of the whole file, so one pass
        // over the volume serves both comparisons.
        sha256_stream whole;
        std::uint64_t offset = 0;
        bool differs = false;
        for (std::size_t k = 0; k < t.pieces.size(); k++) {
            // The last piece may be shorter: 2500 bytes in pieces of 1000 are read as 1000, 1000
            // and 500.
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(toc.piece_size, t.size - offset));
            std::size_t n = std::fread(piece.data(), 1, want, vf);
            whole.update(piece.data(), n);
            unsigned char digest[SHA256_SIZE];
            sha256(piece.data(), n, digest);
            // Only the first differing piece of a volume is reported. A short read counts as a
            // difference whatever the digest.
            if (!differs && (n != want || std::memcmp(digest, t.pieces[k].data(), SHA256_SIZE) != 0)) {
                fault(i, offset, "its bytes " + std::to_string(offset) + " to " + std::to_string(offset + want - 1) +
                                     " differ from the table of contents (SHA-256 of piece " + std::to_string(k + 1) +
                                     ")",
                      true);
                differs = true;
            }
            offset += n;
            if (n != want)
                break;
        }
        std::fclose(vf);
        unsigned char digest[SHA256_SIZE];
        whole.finish(digest);
        // Compared only if the pieces matched, since otherwise the fault is already known. A
        // difference here means that the table's piece digests and its digest of the whole file do
        // not fit together for this volume.
        if (!differs && std::memcmp(digest, t.digest.data(), SHA256_SIZE) != 0)
            fault(i, 0, "its SHA-256 differs from the table of contents", true);
    }
    // Moving is possible because the table is not used again after the comparison.
    if (toc_out)
        *toc_out = std::move(toc);
    return faults;
}
