/*
 * Lists a host directory tree as the members of an archive set, and collects what would make the
 * set unusable rather than stopping at the first fault. walk() reads and sorts one directory,
 * visit() turns one of its names into an entry and calls walk() again for a subdirectory, and both
 * append to the one source_scan. Entries are appended before their contents, so a parent precedes
 * its children. Once the tree is done, scan_source_tree() compares the full member names, which
 * needs the finished list.
 */
#include "tools/source_tree.h"

#include "platform/codepage.h"
#include "platform/os_types.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// One name of a directory, held until its siblings are read and sorted. When valid is false, why
// holds the reason, which visit() reports.
struct child {
    std::string host_name;
    std::string component;  // code page 437, or the host name when it has none
    bool valid;
    std::string why;
};

// A control byte in a host name is shown, never sent to the terminal.
std::string shown(const std::string &relative_host_path)
{
    return "'" + show_control_bytes(relative_host_path) + "'";
}

// Serves only as a comparison key; the member name itself keeps its case.
std::string upper_of(const std::string &name)
{
    std::string upper = name;
    for (char &ch : upper)
        ch = static_cast<char>(cp437_upper(static_cast<unsigned char>(ch)));
    return upper;
}

class walker {
public:
    // Both arguments are kept by reference or pointer, so they must outlive the walker.
    walker(const std::vector<host_file_id> &skip, source_scan *scan) : skip_(skip), scan_(scan) {}

    // relative ends in '/' and member_prefix in '\' unless empty, so names are appended to them
    // directly. The root comes here without passing visit(): it gets no entry of its own and is
    // not compared with the skip list.
    void walk(const std::string &host_dir, const std::string &relative, const std::string &member_prefix)
    {
        DIR *dir = opendir(host_dir.c_str());
        if (!dir) {
            // A subdirectory that cannot be opened keeps the entry visit() gave it, and the scan
            // goes on with its siblings.
            scan_->problems.push_back(shown(relative.empty() ? host_dir : relative) +
                                      ": cannot read the directory: " + std::strerror(errno));
            return;
        }
        std::vector<child> children;
        while (dirent *e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            child c;
            c.host_name = e->d_name;
            c.valid = member_component(c.host_name, &c.component, &c.why);
            // The host name stands in so that the entry can still be sorted and walked, which lets
            // faults below it be found in the same scan.
            if (!c.valid)
                c.component = c.host_name;
            children.push_back(std::move(c));
        }
        // Closed before the recursion, so a deep tree holds no more than one directory handle
        // open.
        closedir(dir);
        // readdir() gives no fixed order; sorting makes the order of the set independent of the
        // host.
        std::sort(children.begin(), children.end(),
                  [](const child &a, const child &b) { return a.component < b.component; });

        for (const child &c : children)
            visit(host_dir + "/" + c.host_name, relative + c.host_name, member_prefix, c);
    }

private:
    void visit(const std::string &host_path, const std::string &relative, const std::string &member_prefix,
               const child &c)
    {
        struct stat st;
        // lstat() does not follow a symbolic link, so a link cannot lead the walk out of the tree
        // or round in a circle.
        if (lstat(host_path.c_str(), &st) != 0) {
            scan_->problems.push_back(shown(relative) + ": " + std::strerror(errno));
            return;
        }
        // Compared by device and inode, so the spelling of the path does not matter. A skipped
        // directory is not entered, and no warning is made.
        for (const host_file_id &id : skip_)
            if (id.device == st.st_dev && id.inode == st.st_ino)
                return;
        bool directory = S_ISDIR(st.st_mode);
        if (!directory && !S_ISREG(st.st_mode)) {
            scan_->warnings.push_back(shown(relative) + " left out: " +
                                      (S_ISLNK(st.st_mode) ? "a symbolic link" : "neither a file nor a directory"));
            return;
        }

        source_entry e;
        e.host_path = host_path;
        e.relative_path = relative;
        e.member_name = member_prefix + c.component;
        e.directory = directory;
        // A read-only directory would keep the installer from creating
        // what it holds, so directories carry only their directory bit.
        e.attributes = static_cast<std::uint16_t>(
            directory ? FILE_DIRECTORY : FILE_ARCHIVED | ((st.st_mode & 0222) == 0 ? FILE_READONLY : 0));
        // The type bits and nine permission bits fit in 16 bits: a file of mode 0644 becomes
        // 0100644. Set-user-ID, set-group-ID and sticky bits are dropped.
        e.mode = static_cast<std::uint16_t>((directory ? 0040000 : 0100000) | (st.st_mode & 0777));
        e.size = directory ? 0 : static_cast<std::uint64_t>(st.st_size);

        auto problem = [&](const std::string &text) { scan_->problems.push_back(shown(relative) + ": " + text); };
        if (!c.valid)
            problem(c.why);
        else if (e.member_name.size() > MAX_MEMBER_NAME)
            problem("its name in the set, " + std::to_string(e.member_name.size()) +
                    " characters, is longer than " + std::to_string(MAX_MEMBER_NAME));
        if (e.size > MAX_MEMBER_SIZE)
            problem("a file of 2 GiB or more (" + std::to_string(e.size) + " bytes)");
        if (st.st_mtim.tv_sec < INT32_MIN || st.st_mtim.tv_sec > INT32_MAX)
            problem("its modification time lies outside 1901-2038");
        else
            e.write_time = static_cast<std::int32_t>(st.st_mtim.tv_sec);
        if (!directory && access(host_path.c_str(), R_OK) != 0)
            problem(std::string("cannot be read: ") + std::strerror(errno));

        // The index is kept instead of a reference because the recursion appends to entries and
        // may move them.
        std::size_t index = scan_->entries.size();
        scan_->entries.push_back(std::move(e));
        if (directory)
            walk(host_path, relative + "/", scan_->entries[index].member_name + "\\");
    }

    const std::vector<host_file_id> &skip_;
    source_scan *scan_;
};

}  // namespace

bool member_component(const std::string &host_name, std::string *out, std::string *why)
{
    if (!utf8_to_cp437(host_name, out)) {
        *why = "its name cannot be written in code page 437";
        return false;
    }
    // On a refusal here *out already holds the converted name, so callers must go by the return
    // value.
    for (char ch : *out) {
        unsigned char b = static_cast<unsigned char>(ch);
        // '\' and ':' would read as a separator or a drive in the set.
        if (b == '\\' || b == ':' || is_control_byte(b)) {
            *why = is_control_byte(b) ? "its name holds a control character"
                                          : std::string("its name holds '") + ch + "', which member names cannot";
            return false;
        }
    }
    return true;
}

source_scan scan_source_tree(const std::string &root, const std::vector<host_file_id> &skip)
{
    source_scan scan;
    walker w(skip, &scan);
    w.walk(root, "", "");
    // The installer compares names without regard to case, as the old file
    // systems did: two members of one name so compared go to one file, the
    // later over the earlier, wherever they stand in the tree and in the
    // sort order.  Each is refused against the first of its name.
    std::unordered_map<std::string, std::size_t> first_of;
    for (std::size_t i = 0; i < scan.entries.size(); i++) {
        // emplace() leaves an existing key alone, so at keeps pointing to the first holder of the
        // name. If Docs and docs each hold a file a, both the directories and the files are
        // reported.
        auto [at, added] = first_of.emplace(upper_of(scan.entries[i].member_name), i);
        if (!added)
            scan.problems.push_back(shown(scan.entries[i].relative_path) + ": the same name as " +
                                    shown(scan.entries[at->second].relative_path) +
                                    " without regard to case; the installer would write both to one");
    }
    return scan;
}
