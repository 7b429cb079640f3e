// The install record of the running installation.
#include "archive/run_record.h"

#include "archive/checksum.h"
#include "archive/extract.h"
#include "archive/front_end.h"
#include "archive/set_toc.h"
#include "archive/volume_check.h"
#include "archive/volume_reader.h"
#include "platform/entries.h"
#include "platform/files.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <unordered_map>

long long files_in_place;

namespace {

// A path as the record keeps it: the old platform's separator throughout.
std::string with_backslashes(const char *path)
{
    std::string out = path;
    for (char &c : out) {
        if (c == '/')
            c = '\\';
    }
    return out;
}

// The worker adds entries while the main thread may save at the process
// end (Cancel in the setup dialog): everything below is under this lock.
std::mutex record_mutex;
std::string target;
bool began = false;
install_record previous;   // the target's record at the start
std::unordered_map<std::string, std::size_t> previous_index;
install_record this_run;
std::size_t saved_entries = 0;
bool saved_once = false;

void add(record_entry e)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    // Read on the worker, which opened disk 1, rather than at the save.
    if (this_run.entries.empty())
        this_run.set_name = disk_one_set_name();
    this_run.entries.push_back(std::move(e));
}

// The CRC-32 of a file's content as it is on the disk, or false.
bool crc_of_file(const char *path, std::int64_t size, std::uint32_t *crc)
{
    static unsigned char buffer[64 * 1024];
    int handle = file_open_read(path);
    if (handle < 0)
        return false;
    std::uint32_t sum = 0;
    std::int64_t total = 0;
    long n;
    while ((n = file_read(handle, buffer, sizeof buffer)) > 0 && total <= size) {
        sum = crc32_update(sum, buffer, static_cast<std::size_t>(n));
        total += n;
    }
    file_close(handle);
    *crc = sum;
    return n == 0 && total == size;
}

}  // namespace

void run_record_begin()
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!keeping_record)
        return;
    began = true;
    target = current_host_directory();
    this_run = install_record{};
    this_run.run_time = static_cast<std::int64_t>(std::time(nullptr));
    // The table of contents, read before the dialog opened, names the set
    // exactly: an upgrade and a repair can tell it from another of its name.
    if (const set_toc *table = set_table())
        this_run.set_identity = hex_digest(table->identity.data(), table->identity.size());
    std::string text;
    int error = target.empty() ? ENOENT : host_read_file(target, RECORD_NAME, RECORD_MAX_BYTES, &text);
    std::string why;
    if (error == 0 && !parse_record(text, &previous, &why)) {
        previous = install_record{};
        print_status("* * * The install record is damaged (%s): a new one is begun", why.c_str());
    } else if (error != 0 && error != ENOENT) {
        print_status("* * * The install record cannot be read: a new one is begun");
    }
    for (std::size_t i = 0; i < previous.entries.size(); i++)
        previous_index.emplace(record_path_key(previous.entries[i].path), i);
}

void run_record_file(const char *path, bool replaced, std::uint32_t crc, const entry_info *known)
{
    if (!began)
        return;
    entry_info info;
    if (known != nullptr && known->kind == entry_kind::file)
        info = *known;
    else if (file_query_entry(path, &info) != NO_ERROR || info.kind != entry_kind::file)
        return;
    record_entry e;
    e.path = with_backslashes(path);
    if (!record_path_is_valid(e.path))
        return;
    e.size = info.size;
    e.crc = crc;
    e.time = info.write_time;
    e.attributes = static_cast<std::uint16_t>(info.attributes & 0x37);
    e.replaced = replaced;
    add(std::move(e));
}

void run_record_directory(const char *path, bool made)
{
    if (!began)
        return;
    record_entry e;
    e.path = with_backslashes(path);
    // A directory's name may end in its separator.
    while (!e.path.empty() && e.path.back() == '\\')
        e.path.pop_back();
    entry_info info;
    if (!record_path_is_valid(e.path) || file_query_entry(e.path.c_str(), &info) != NO_ERROR ||
        info.kind != entry_kind::directory)
        return;
    e.directory = true;
    e.attributes = static_cast<std::uint16_t>((info.attributes & 0x37) | 0x10);
    e.made = made;
    add(std::move(e));
}

bool run_record_in_place(const char *path, std::int64_t size, std::uint32_t crc, std::int64_t time,
                         std::uint16_t attributes)
{
    if (!began)
        return false;
    std::string key = with_backslashes(path);
    record_entry listed;
    {
        std::lock_guard<std::mutex> lock(record_mutex);
        auto found = previous_index.find(record_path_key(key));
        if (found == previous_index.end())
            return false;
        listed = previous.entries[found->second];
    }
    if (listed.directory || listed.size != size || listed.crc != crc || listed.time != time ||
        listed.attributes != attributes)
        return false;
    // The file must still be what the record says, to its last byte.
    entry_info info;
    std::uint32_t on_disk = 0;
    if (file_query_entry(path, &info) != NO_ERROR || info.kind != entry_kind::file || info.size != listed.size ||
        info.write_time != listed.time || (info.attributes & 0x37) != listed.attributes)
        return false;
    if (!crc_of_file(path, listed.size, &on_disk) || on_disk != listed.crc)
        return false;
    add(listed);
    return true;
}

long long run_record_files()
{
    std::lock_guard<std::mutex> lock(record_mutex);
    long long n = 0;
    for (const record_entry &e : this_run.entries)
        n += e.directory ? 0 : 1;
    return n;
}

int run_record_save(bool durable)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    if (!began || target.empty() || (saved_once && saved_entries == this_run.entries.size()))
        return 0;
    if (this_run.entries.empty() && previous.entries.empty())
        return 0;
    install_record merged = previous;
    merge_record(&merged, this_run);
    // Files are listed as their batches take their names, after the
    // directories made beside them: the record keeps the set's order,
    // in which a directory comes before what it holds.
    std::stable_sort(merged.entries.begin(), merged.entries.end(),
                     [](const record_entry &a, const record_entry &b) { return a.path < b.path; });
    int error = host_replace_file(target, RECORD_NAME, RECORD_TEMPORARY_PREFIX, format_record(merged), 0644, durable);
    if (error == 0) {
        saved_once = true;
        saved_entries = this_run.entries.size();
    }
    return error;
}

std::string run_record_target()
{
    std::lock_guard<std::mutex> lock(record_mutex);
    return target;
}

void run_record_reset()
{
    std::lock_guard<std::mutex> lock(record_mutex);
    target.clear();
    began = false;
    previous = install_record{};
    previous_index.clear();
    this_run = install_record{};
    saved_entries = 0;
    saved_once = false;
    files_in_place = 0;
}
