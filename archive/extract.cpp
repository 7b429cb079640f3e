// Member extraction: the loop over the members of the archive stream.
#include "archive/extract.h"
#include "archive/volume_check.h"

#include "archive/checksum.h"
#include "archive/front_end.h"
#include "archive/progress.h"
#include "archive/run_record.h"
#include "archive/staging.h"
#include "archive/volume_reader.h"
#include "lzw/lzw_decoder.h"
#include "platform/codepage.h"
#include "platform/disk_changer.h"
#include "platform/entries.h"
#include "platform/files.h"
#include "platform/local_time.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

char archive_path[ARCHIVE_PATH_SIZE];
unsigned char member_header[MEMBER_HEADER_SIZE];
char out_path[MH_NAME_SIZE];
int out_handle = -1;
std::int16_t install_aborted;
std::uint32_t member_crc;
long long files_installed;
long long bytes_installed;
long long members_not_installed;
char first_not_installed[MH_NAME_SIZE];

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Set once the current member has been marked as not installed.
bool member_refused;

// The members whose files wait in the batch, in the order of the batch.
struct waiting_member {
    char name[MH_NAME_SIZE];
    std::int32_t content_size;
    // For the install record, which lists a file once it has its name.
    std::uint32_t crc;
    bool replaced;
};
std::vector<waiting_member> waiting_members;
// Their names as the old file system compares them: upper case, '\'
// between the names of the path.
std::set<std::string> waiting_names;
// Set once a flush of the target failed: the extraction ends with 2.
bool flush_failed;
// How many messages putting members in place has shown.
long placing_messages;
// Whether the current file member replaces a file that stood there.
bool member_replaces;

std::string compared_name(const char *name, std::size_t length)
{
    std::string out;
    std::size_t start = 0;
    while (start < length) {
        std::size_t end = start;
        while (end < length && !is_separator(name[end]))
            end++;
        std::string component(name + start, end - start);
        if (!component.empty() && component != ".") {
            for (char &c : component)
                c = static_cast<char>(cp437_upper(static_cast<unsigned char>(c)));
            out += (out.empty() ? "" : "\\") + component;
        }
        start = end + 1;
    }
    return out;
}

// Whether the member named name would meet a waiting member: the same
// name, or a path through it.  Such a member must find the earlier one in
// place, as it would have without the batch ("a\b" refused after a file
// "a", "A.TXT" replacing "a.txt").
bool meets_waiting_member(const char *name)
{
    if (waiting_names.empty())
        return false;
    std::size_t length = std::strlen(name);
    for (std::size_t i = 0; i <= length; i++) {
        if ((i == length || is_separator(name[i])) && i > 0 && waiting_names.count(compared_name(name, i)) != 0)
            return true;
    }
    return false;
}

void count_not_installed(const char *name)
{
    if (members_not_installed++ == 0)
        std::memcpy(first_not_installed, name, sizeof first_not_installed);
}

// Puts the waiting members in place before the extraction ends.  Returns
// false when a flush failed, now or before: "Write error on drive %s" is
// then the last message, and the result is 2.
bool ready_to_end()
{
    if (!flush_failed)
        return put_members_in_place();
    print_status("Write error on drive %s", active_context->drive_text);
    return false;
}

// The directory members of this run and their times, given to them once
// everything inside is in place: every file renamed into a directory
// changes its time.
struct directory_time {
    std::string name;
    std::int32_t write_time;
    int depth;
};
std::vector<directory_time> directory_times;

// The files installed in this run, by their names as the file layer
// compares them (upper case, '\' between components): a later member of
// one of these names replaces the earlier, as it always has, and says so.
std::unordered_map<std::string, std::string> files_put_in_place;

std::string name_key(const char *name)
{
    std::string key = name;
    for (char &ch : key)
        ch = ch == '/' ? '\\' : static_cast<char>(cp437_upper(static_cast<unsigned char>(ch)));
    return key;
}

bool member_is_directory() { return (get_le16(member_header + MH_MODE) & MEMBER_MODE_DIRECTORY) != 0; }
std::int32_t member_stored_length() { return static_cast<std::int32_t>(get_le32(member_header + MH_STORED_LENGTH)); }
std::int32_t member_content_size() { return static_cast<std::int32_t>(get_le32(member_header + MH_CONTENT_SIZE)); }

// A member name is outside input: one that would leave the target
// directory (absolute, on a drive, or with a ".." component) is refused,
// and so is a file name without a last component, and one holding a
// control byte, which the old file systems never took in a name and which
// would reach a terminal as a control in every listing of the target.
bool member_name_is_safe(const char *name, bool directory)
{
    if (is_separator(name[0]) || (name[0] != '\0' && name[1] == ':'))
        return false;
    for (const char *p = name; *p != '\0'; p++) {
        if (is_control_byte(static_cast<unsigned char>(*p)))
            return false;
    }
    const char *component = name;
    for (const char *p = name;; p++) {
        if (*p == '\0' || is_separator(*p)) {
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return false;
            if (*p == '\0')
                break;
            component = p + 1;
        }
    }
    if (!directory) {
        std::size_t length = std::strlen(name);
        if (length == 0 || is_separator(name[length - 1]))
            return false;
    }
    return true;
}

void read_member_header()
{
    std::memcpy(member_header, block_buffer, MEMBER_HEADER_SIZE);
    block_consume(MEMBER_HEADER_SIZE);
    if (member_is_directory()) {
        put_le32(member_header + MH_STORED_LENGTH, 0);
        member_header[MH_COMPRESSED] = 'N';
    }
}

// A header whose name runs past its 54 bytes, or whose data length is
// negative, cannot be from a whole set: nothing after it can be trusted.
bool member_header_is_damaged()
{
    return std::memchr(member_header + MH_NAME, '\0', MH_NAME_SIZE) == nullptr || member_stored_length() < 0;
}

// Stored data is gathered from the reads of the volume and written in
// pieces of up to this size: a write costs about as much as copying a few
// tens of kilobytes, whatever its size.
constexpr int STORED_WRITE_SIZE = 256 * 1024;
unsigned char stored_output[STORED_WRITE_SIZE];

// Moves the current member's data out of the stream: written to out_handle
// when extract is set, else skipped.  A failed write ends the process as
// a failed write of decoded data does.  Returns 0; 1 when the stream ended
// inside the data.
int copy_stored(bool extract)
{
    int held = 0;
    auto write_held = [&] {
        if (extract && held > 0 && file_write(out_handle, stored_output, held) != held)
            end_on_write_error();
        if (extract)
            progress_content(held);
        held = 0;
    };
    std::int32_t remaining = member_stored_length();
    while (remaining > 0) {
        // Whole blocks of the data go from the volume to stored_output
        // with no stop in block_buffer.
        if (extract && STORED_WRITE_SIZE - held < BLOCK_SIZE)
            write_held();
        long straight =
            extract ? block_read_straight(stored_output + held, std::min<long>(remaining, STORED_WRITE_SIZE - held)) : 0;
        if (straight > 0) {
            if (summing_crc())
                member_crc = crc32_update(member_crc, stored_output + held, static_cast<std::size_t>(straight));
            held += static_cast<int>(straight);
            remaining -= static_cast<std::int32_t>(straight);
            continue;
        }
        int n = block_refill();
        if (n == 0) {
            print_status("* * * Unexpected EOF in %s", archive_path);
            return 1;
        }
        if (n > remaining)
            n = remaining;
        if (extract && held + n > STORED_WRITE_SIZE)
            write_held();
        if (extract) {
            if (summing_crc())
                member_crc = crc32_update(member_crc, block_buffer, static_cast<std::size_t>(n));
            std::memcpy(stored_output + held, block_buffer, static_cast<std::size_t>(n));
            held += n;
        }
        block_consume(n);
        remaining -= n;
    }
    write_held();
    return 0;
}

// The three attempts of the old system, each on a staged file: the data
// goes to a temporary file beside out_path, and the real name is replaced
// only when finish_member commits it.
int create_output()
{
    out_handle = file_create_staged(out_path, false);
    if (out_handle >= 0)
        return 1;

    // An existing read-only file is replaced by the commit; its read-only
    // bit stays until then, so that a member that fails leaves it as it was.
    ULONG attributes = 0;
    if (DosQueryPathAttributes(out_path, &attributes) == NO_ERROR && (attributes & FILE_READONLY)) {
        out_handle = file_create_staged(out_path, true);
        if (out_handle >= 0)
            return 1;
    }

    char parent[MH_NAME_SIZE];
    std::memcpy(parent, out_path, sizeof parent);
    for (char *p = parent; *p != '\0'; p++) {
        if (is_separator(*p)) {
            char separator = *p;
            *p = '\0';
            if (DosCreateDir(parent, nullptr) == NO_ERROR)
                run_record_directory(parent, true);
            *p = separator;
        }
    }
    out_handle = file_create_staged(out_path, false);
    return out_handle >= 0 ? 1 : 0;
}

// One directory's time, when the name is still a directory's: a name that
// a file holds (its directory could not be made) keeps the file's time.
void restore_directory_time(const directory_time &d)
{
    ULONG attributes = 0;
    if (DosQueryPathAttributes(d.name.c_str(), &attributes) != NO_ERROR || !(attributes & FILE_DIRECTORY))
        return;
    local_tm t;
    if (local_time(d.write_time, &t))
        DosSetPathWriteTime(d.name.c_str(), fdate_of(t), ftime_of(t));
}

// Gives every directory member of the run its last-write date and time,
// by the rules of a file's (finish_member), deepest first, so that a
// directory gets its time after its subdirectories got theirs; of two
// members of one name the later wins.  A failure stops nothing.
void restore_directory_times()
{
    int deepest = 0;
    for (const directory_time &d : directory_times)
        deepest = std::max(deepest, d.depth);
    for (int depth = deepest; depth >= 0; depth--) {
        for (const directory_time &d : directory_times) {
            if (d.depth == depth)
                restore_directory_time(d);
        }
    }
    directory_times.clear();
}

// Restores the directory times on every way out of extract_archive that
// returns; the normal end does it itself before the flush.
struct directory_times_at_end {
    ~directory_times_at_end() { restore_directory_times(); }
};

// The total of the measure: the set's sizes from its table of contents,
// else the sizes of all the volume files when the changer holds every
// disk of the set as folders.
void take_progress_total()
{
    // The table of contents, when the set has one, knows the whole set.
    if (const set_toc *toc = set_table()) {
        progress_set_content_total(static_cast<long long>(toc->content_bytes),
                                   static_cast<long long>(toc->members.size()),
                                   static_cast<int>(toc->volumes.size()));
        return;
    }
    int disks = 0;
    long long bytes = 0;
    if (disk_changer_set_size(&disks, &bytes))
        progress_set_stream_total(bytes, disks);
}

}  // namespace

void end_on_write_error()
{
    char message[MH_NAME_SIZE + 32];
    std::snprintf(message, sizeof message, "Write error for file %s\n", out_path);
    fatal_end(message, -1);
}

void discard_output()
{
    if (out_handle >= 0) {
        file_close(out_handle);
        out_handle = -1;
    }
}

void mark_not_installed()
{
    discard_output();
    if (member_refused)
        return;
    member_refused = true;
    count_not_installed(out_path);
}

void note_waiting_member()
{
    waiting_member m;
    std::memcpy(m.name, out_path, sizeof m.name);
    m.content_size = member_content_size();
    m.crc = member_crc;
    m.replaced = member_replaces;
    waiting_members.push_back(m);
    waiting_names.insert(compared_name(out_path, std::strlen(out_path)));
}

bool put_members_in_place_keeping_status()
{
    char last[256] = "";
    active_context->shown_status(last, sizeof last);
    long shown = placing_messages;
    if (!put_members_in_place())
        return false;
    if (placing_messages != shown)
        print_status("%s", last);
    return true;
}

bool put_members_in_place()
{
    std::vector<std::size_t> failed;
    std::vector<entry_info> placed;
    ULONG rc = file_put_in_place(&failed, &placed);
    if (rc != NO_ERROR) {
        flush_failed = true;
        for (const waiting_member &m : waiting_members) {
            files_installed--;
            bytes_installed -= m.content_size;
            count_not_installed(m.name);
        }
        waiting_members.clear();
        waiting_names.clear();
        placing_messages++;
        print_status("Write error on drive %s", active_context->drive_text);
        return false;
    }
    // The file in place is what the record lists: read from it after the
    // rename, for before it the name still holds the old file, if any.
    for (std::size_t i = 0; i < waiting_members.size(); i++) {
        if (std::find(failed.begin(), failed.end(), i) == failed.end())
            run_record_file(waiting_members[i].name, waiting_members[i].replaced, waiting_members[i].crc,
                            i < placed.size() ? &placed[i] : nullptr);
    }
    for (std::size_t i : failed) {
        if (i >= waiting_members.size())
            continue;
        const waiting_member &m = waiting_members[i];
        // The member was counted when its data was whole; it is not
        // installed after all.
        files_installed--;
        bytes_installed -= m.content_size;
        count_not_installed(m.name);
        placing_messages++;
        print_status("* * * Can't create %s", m.name);
    }
    waiting_members.clear();
    waiting_names.clear();
    return true;
}

std::int16_t extract_archive(extraction_front_end *context)
{
    active_context = context;
    prompt_before_open = false;
    disk_missing[0] = '\0';
    source_drive[0] = archive_path[0];
    source_drive[1] = '\0';
    std::size_t length = strnlen(archive_path, sizeof archive_path);
    if (length + sizeof ".arc" <= sizeof archive_path)
        std::memcpy(archive_path + length, ".arc", sizeof ".arc");
    expected_disk = 0;
    install_aborted = 0;
    volume_header[VH_LAST_VOLUME] = 'N';

    progress_reset();
    run_record_begin();
    if (open_volume() != 0)
        stop_reader();
    else
        take_progress_total();
    directory_times.clear();
    directory_times_at_end directory_times_guard;
    files_put_in_place.clear();

    while (!install_aborted && !flush_failed) {
        int n = block_refill();
        if (n == 0)
            break;
        if (n < static_cast<int>(MEMBER_HEADER_SIZE)) {
            if (!ready_to_end())
                return 2;
            print_status("* * * Unexpected EOF in %s", archive_path);
            return 1;
        }
        read_member_header();
        if (member_header_is_damaged()) {
            if (!ready_to_end())
                return 2;
            print_status("* * * Damaged member header in %s", archive_path);
            return 1;
        }
        std::memcpy(out_path, member_header + MH_NAME, sizeof out_path);
        member_refused = false;
        bool extract = true;
        bool directory = member_is_directory();

        print_status("Installing %s (%ld)", out_path, static_cast<long>(member_content_size()));

        bool safe = member_name_is_safe(out_path, directory);
        // For the install record: whether this run makes the directory.
        bool made_or_replaced = false;
        if (safe && meets_waiting_member(out_path))
            put_members_in_place();
        if (directory) {
            out_handle = -1;
            if (safe) {
                made_or_replaced = DosCreateDir(out_path, nullptr) == NO_ERROR;
                int depth = static_cast<int>(std::count_if(out_path, out_path + std::strlen(out_path), is_separator));
                directory_times.push_back(
                    {out_path, static_cast<std::int32_t>(get_le32(member_header + MH_WRITE_TIME)), depth});
            } else {
                print_status("* * * Can't create %s", out_path);
                mark_not_installed();
                extract = false;
            }
        }
        if (!directory && (!safe || !create_output())) {
            out_handle = -1;
            print_status("* * * Can't create %s", out_path);
            mark_not_installed();
            extract = false;
        }
        // The lookup that made the file knows whether it replaces one.
        member_replaces = !directory && out_handle >= 0 && file_staged_replaces(out_handle);

        int copied = 0;
        member_crc = 0;
        bool decoded = member_header[MH_COMPRESSED] == 'Y' && extract;
        if (decoded)
            decode_member();
        else
            copied = copy_stored(extract);
        // Checked when the data is complete; a volume change inside it
        // that ended the checks leaves this member unchecked too.  Decoded
        // data of another length than the header's is damaged in any set:
        // with checksums or without, it is not put in place.
        bool damaged = extract && !directory && copied == 0 &&
                       ((checking_checksums && member_crc != get_le32(member_header + MH_CONTENT_CRC)) ||
                        (decoded && out_window.position() != member_content_size()));

        if (!directory) {
            n = block_refill();
            // A member cut short leaves nothing under its name.
            if (install_aborted) {
                discard_output();
                break;
            }
            if (n < static_cast<int>(MEMBER_TRAILER_SIZE)) {
                discard_output();
                if (!ready_to_end())
                    return 2;
                print_status("* * * Unexpected EOF in %s", archive_path);
                return 2;
            }
            block_consume(MEMBER_TRAILER_SIZE);
        }

        // Content that does not match its checksum is not put in place:
        // the file under its name, if there was one, stays as it was.
        if (damaged) {
            print_status("* * * Checksum error in %s", out_path);
            mark_not_installed();
        }

        progress_member();
        // A repair: the file that the record lists for this member is
        // whole and holds this content, time and attributes; it is left as
        // it is, and the copy just written is dropped.
        if (extract && !member_refused && !directory && keeping_record && copied == 0 &&
            run_record_in_place(out_path, member_content_size(), member_crc,
                                static_cast<std::int32_t>(get_le32(member_header + MH_WRITE_TIME)) & ~1,
                                static_cast<std::uint16_t>(get_le16(member_header + MH_ATTRIBUTES) & ~FILE_ARCHIVED))) {
            discard_output();
            files_put_in_place.emplace(name_key(out_path), out_path);
            files_in_place++;
            files_installed++;
            bytes_installed += member_content_size();
            continue;
        }

        // The finishing may still find that the file cannot be put in
        // place: then it is not counted either.
        if (extract && !member_refused)
            finish_member();
        if (extract && !member_refused) {
            files_installed++;
            bytes_installed += member_content_size();
            if (directory)
                run_record_directory(out_path, made_or_replaced);
            if (!directory) {
                auto [earlier, added] = files_put_in_place.emplace(name_key(out_path), out_path);
                if (!added) {
                    print_status("%s replaces %s, installed before it", out_path, earlier->second.c_str());
                    earlier->second = out_path;
                }
            }
        }
        if (file_batch_full())
            put_members_in_place();
    }

    // Whatever ended the extraction, every whole member goes in place
    // before the outcome is told.  A set whose reading failed (a refused
    // first volume, a volume change that failed between two members) must
    // not count as installed, and the reader's message, which says why,
    // stays the last one.
    if (flush_failed) {
        ready_to_end();  // the earlier failure's message again, as the last
        return 2;
    }
    if (!put_members_in_place_keeping_status())
        return 2;
    if (!install_aborted && reader_stopped)
        return 1;
    // Every file is in place now: the directories get their times, and the
    // last renames go out to the disk with them and the directories made.
    restore_directory_times();
    if (!install_aborted && file_flush_file_system(".") != NO_ERROR) {
        print_status("Write error on drive %s", context->drive_text);
        return 2;
    }
    if (files_in_place > 0)
        print_status("Files already in place : %lld", files_in_place);
    // The bar is full only with the outcome.
    if (!install_aborted)
        progress_finish();
    print_status("Files installed : %lld (%lld bytes)", files_installed, bytes_installed);
    return install_aborted;
}

void extraction_state_reset()
{
    block_count = 0;
    std::memset(volume_header, 0, sizeof volume_header);
    volume_check_close();
    if (archive_handle >= 0)
        file_close(archive_handle);
    archive_handle = -1;
    expected_disk = 0;
    header_skip = 0;
    end_of_data = false;
    reader_stopped = false;
    prompt_before_open = false;
    first_announce = true;
    install_aborted = 0;
    if (out_handle >= 0)
        file_close(out_handle);
    out_handle = -1;
    out_path[0] = '\0';
    checking_checksums = false;
    member_crc = 0;
    files_installed = 0;
    bytes_installed = 0;
    members_not_installed = 0;
    first_not_installed[0] = '\0';
    member_refused = false;
    run_record_reset();
    waiting_members.clear();
    waiting_names.clear();
    flush_failed = false;
    placing_messages = 0;
    directory_times.clear();
    files_put_in_place.clear();
    lzw_forget_table();
    progress_reset();
}
