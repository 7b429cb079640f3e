// Taking an installation back.
#include "archive/uninstall.h"

#include "archive/checksum.h"
#include "platform/codepage.h"
#include "platform/entries.h"
#include "platform/files.h"
#include "platform/window_module.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace {

// Takes an installation back by its record, working in the current directory. uninstall_read loads
// the record, uninstall_examine counts what would go or stay without touching anything, and
// uninstall_run does the removal. Both of the latter judge files by state_of, and the run asks
// again, so a file edited after the survey is still kept. The run goes through files, then
// directories from the deepest up, then the target itself, and last rewrites the record with what
// stays, or removes it when nothing does.
enum class file_state { unchanged, changed, gone };

// A recorded file as it is now.  Its content is read whole for the CRC:
// a file of the same size that a person edited must stay.
file_state state_of(const record_entry &e)
{
    // Whatever can't be queried, opened or read counts as changed, so that a doubt keeps the file.
    // Only an entry known to be absent is gone.
    entry_info info;
    if (file_query_entry(e.path.c_str(), &info) != NO_ERROR)
        return file_state::changed;
    if (info.kind == entry_kind::none)
        return file_state::gone;
    // Something else in the file's place, or another size, settles it without reading the content.
    if (info.kind != entry_kind::file || info.size != e.size)
        return file_state::changed;
    int handle = file_open_read(e.path.c_str());
    if (handle < 0)
        return file_state::changed;
    auto buffer = std::make_unique<unsigned char[]>(64 * 1024);
    std::uint32_t crc = 0;
    long long total = 0;
    long n;
    // Stops early when the file turns out longer than recorded, for instance because it grew after
    // the query.
    while ((n = file_read(handle, buffer.get(), 64 * 1024)) > 0 && total <= e.size) {
        crc = crc32_update(crc, buffer.get(), static_cast<std::size_t>(n));
        total += n;
    }
    file_close(handle);
    // n is negative after a read error, so n == 0 demands that the end was really reached.
    return n == 0 && total == e.size && crc == e.crc ? file_state::unchanged : file_state::changed;
}

// For messages only; files are opened and removed by the path as recorded.
std::string shown(const std::string &path) { return cp437_to_utf8(show_control_bytes(path)); }

// Names in the target that the installer itself keeps there: the record,
// the kept copies of the installer and its window module, the temporary
// files of these while they are written, and those of the staging.
bool is_own_name(const std::string &host_name)
{
    // rfind with position 0 tests for a prefix, so names that continue after the kept name, as
    // temporary files do, match too.
    return host_name.rfind(RECORD_INSTALLER_NAME, 0) == 0 || host_name.rfind(WINDOW_MODULE_KEPT_FILE, 0) == 0 ||
           host_name.rfind("\xe2\x82\xacINSTALL-", 0) == 0;
}

}  // namespace

// Returns 0 with the record read, 1 when there is none, and 2 with the reason in *why when it
// can't be used.
int uninstall_read(install_record *record, std::string *why)
{
    std::string dir = current_host_directory();
    if (dir.empty()) {
        *why = "the target cannot be entered";
        return 2;
    }
    std::string text;
    int error = host_read_file(dir, RECORD_NAME, RECORD_MAX_BYTES, &text);
    if (error == ENOENT)
        return 1;
    if (error != 0) {
        *why = error == EFBIG ? "it is too large" : std::strerror(error);
        return 2;
    }
    return parse_record(text, record, why) ? 0 : 2;
}

void uninstall_examine(uninstall_survey *survey)
{
    // Starts from zero, so the same survey can be examined again.
    survey->unchanged_files = survey->changed_files = survey->directories = 0;
    for (const record_entry &e : survey->record.entries) {
        if (e.directory) {
            // A directory that was there before the installation is not counted, as the run
            // doesn't remove it.
            survey->directories += e.made ? 1 : 0;
            continue;
        }
        switch (state_of(e)) {
        case file_state::unchanged:
            survey->unchanged_files++;
            break;
        case file_state::changed:
            survey->changed_files++;
            break;
        case file_state::gone:
            break;
        }
    }
}

uninstall_result uninstall_run(const install_record &record, const std::function<void(const std::string &)> &tell)
{
    uninstall_result result;
    // Copies the whole record to carry over its other fields; only the entries are built anew.
    install_record stays = record;
    stays.entries.clear();
    std::unordered_set<std::string> known;
    for (const record_entry &e : record.entries)
        known.insert(record_path_key(e.path));

    // Points into record.entries, which doesn't change during the run; the rebuilding below
    // compares these addresses to recognize an entry.
    std::vector<const record_entry *> kept_files;
    for (const record_entry &e : record.entries) {
        if (e.directory)
            continue;
        switch (state_of(e)) {
        // A file already gone needs no message and drops out of the record.
        case file_state::gone:
            break;
        case file_state::changed:
            tell("Kept " + shown(e.path) + ": changed since it was installed");
            result.kept.push_back(e.path);
            kept_files.push_back(&e);
            break;
        case file_state::unchanged:
            if (ULONG rc = file_remove(e.path.c_str())) {
                tell("* * * Error " + std::to_string(rc) + " removing " + shown(e.path));
                // A file that couldn't be removed stays in the record, so a later run can try it
                // again.
                result.kept.push_back(e.path);
                result.failed = true;
                kept_files.push_back(&e);
            } else {
                tell("Removed " + shown(e.path));
                result.files_removed++;
            }
            break;
        }
    }

    // Deepest first, so that a directory is looked at after what it held.
    std::vector<const record_entry *> directories;
    for (const record_entry &e : record.entries) {
        if (e.directory)
            directories.push_back(&e);
    }
    // Depth is the number of backslashes: a\b\c has two and comes before a\b with one. Equal
    // depths keep the record's order.
    std::stable_sort(directories.begin(), directories.end(), [](const record_entry *a, const record_entry *b) {
        return std::count(a->path.begin(), a->path.end(), '\\') > std::count(b->path.begin(), b->path.end(), '\\');
    });
    // What a directory that stays still holds and the record does not
    // know is named; the target itself is looked at last.
    auto name_unknown = [&](const std::string &dir) {
        std::vector<std::string> names;
        if (directory_names(dir.empty() ? "." : dir.c_str(), &names) != NO_ERROR)
            return;
        for (const std::string &host : names) {
            // The installer's own names are passed over only at the top of the target; deeper down
            // they are reported like others.
            if (dir.empty() && is_own_name(host))
                continue;
            std::string name;
            // A name with no code page 437 form is kept as the host gives it, so it is still
            // reported.
            if (!utf8_to_cp437(host, &name))
                name = host;
            std::string path = dir.empty() ? name : dir + "\\" + name;
            // Recorded names are skipped, as files and directories that stay are dealt with by
            // their own entries.
            if (known.count(record_path_key(path)) == 0) {
                tell("Kept " + (dir.empty() ? host : shown(dir) + "\\" + host) + ": not of this installation");
                result.kept.push_back(path);
            }
        }
    };
    std::vector<const record_entry *> kept_directories;
    for (const record_entry *d : directories) {
        entry_info info;
        // A directory that is gone, or is now something else, also drops out of the record.
        if (file_query_entry(d->path.c_str(), &info) != NO_ERROR || info.kind != entry_kind::directory)
            continue;
        bool emptied = false;
        if (d->made) {
            std::vector<std::string> names;
            // Only a directory the installation made and that is now empty is removed; one that
            // can't be listed stays.
            if (directory_names(d->path.c_str(), &names) == NO_ERROR && names.empty()) {
                if (ULONG rc = directory_remove(d->path.c_str())) {
                    tell("* * * Error " + std::to_string(rc) + " removing " + shown(d->path));
                    result.failed = true;
                } else {
                    tell("Removed " + shown(d->path));
                    result.directories_removed++;
                    emptied = true;
                }
            }
        }
        if (!emptied) {
            name_unknown(d->path);
            kept_directories.push_back(d);
        }
    }
    // The empty path stands for the target, which is never removed itself.
    name_unknown("");

    // The record keeps what stays of it: the files kept, and the
    // directories still there that it made or that hold a file kept.
    for (const record_entry &e : record.entries) {
        if (!e.directory) {
            if (std::find(kept_files.begin(), kept_files.end(), &e) != kept_files.end())
                stays.entries.push_back(e);
            continue;
        }
        if (std::find(kept_directories.begin(), kept_directories.end(), &e) == kept_directories.end())
            continue;
        // The added backslash keeps the match to whole names: bin matches bin\a but not binary\a.
        bool holds_kept = std::any_of(kept_files.begin(), kept_files.end(), [&](const record_entry *f) {
            return record_path_key(f->path).rfind(record_path_key(e.path) + "\\", 0) == 0;
        });
        // A directory that stays, wasn't made by the installation and holds no kept file is left
        // out: there is nothing in it to take back.
        if (e.made || holds_kept)
            stays.entries.push_back(e);
    }
    std::string dir = current_host_directory();
    int error = stays.entries.empty()
                    ? host_remove_file(dir, RECORD_NAME)
                    : host_replace_file(dir, RECORD_NAME, RECORD_TEMPORARY_PREFIX, format_record(stays), 0644);
    // With the record go the copies kept beside it: nothing is left to
    // take back.
    if (error == 0 && stays.entries.empty()) {
        // Only once the record is gone; while one remains, the copies stay beside it.
        host_remove_file(dir, RECORD_INSTALLER_NAME);
        host_remove_file(dir, WINDOW_MODULE_KEPT_FILE);
    }
    // The files are already removed here. If the old record is still there, a later run finds them
    // gone and passes over them.
    if (error != 0) {
        tell(std::string("* * * The install record could not be ") + (stays.entries.empty() ? "removed" : "rewritten") +
             ": " + std::strerror(error));
        result.failed = true;
    }
    return result;
}
