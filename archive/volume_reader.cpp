// The archive volume reader.
#include "archive/volume_reader.h"

#include "archive/extract.h"
#include "archive/front_end.h"
#include "archive/progress.h"
#include "archive/run_record.h"
#include "archive/volume_check.h"
#include "platform/disk_changer.h"
#include "platform/files.h"
#include "platform/window.h"

#include <cstdio>
#include <cstring>
#include <string>

unsigned char block_buffer[BLOCK_BUFFER_SIZE];
std::int16_t block_count;

unsigned char volume_header[VOLUME_HEADER_SIZE];
int archive_handle = -1;
std::int16_t expected_disk;
std::int16_t header_skip;
bool end_of_data;
bool prompt_before_open;
bool first_announce = true;
char source_drive[2];
bool reader_stopped;
bool never_prompt;
char disk_missing[128];
bool checking_checksums;
bool keeping_record;

namespace {

int round_to_blocks(int n) { return n / BLOCK_SIZE * BLOCK_SIZE; }

bool is_last_volume() { return volume_header[VH_LAST_VOLUME] == 'Y'; }

// The room behind the valid bytes, in whole blocks, less the header bytes
// of a volume just opened: every read then ends on a 2048-byte boundary of
// the volume file.
int read_size() { return round_to_blocks(BLOCK_BUFFER_SIZE - block_count) - header_skip; }

// Bytes of the open volume: in a set with a table of contents only those
// of pieces that have matched it (-2 for one that differs).
long volume_bytes(void *to, long n)
{
    long r = set_table() ? volume_read(to, n) : file_read(archive_handle, to, n);
    // Every read of a volume comes here: the bytes read are the measure
    // of progress when the volumes' sizes are the total.
    progress_stream(r);
    return r;
}

long read_volume(int n)
{
    return volume_bytes(block_buffer + block_count, n);
}

// A failed read ends the run; a piece that differs from the table's is
// one, and the message names the disk to replace.
void report_read_error(long r)
{
    if (r == -2)
        print_status("Read error %s: disk %d is not the one of this set, or it is damaged", archive_path,
                     expected_disk);
    else
        print_status("Read error %s", archive_path);
}

// The set name of disk 1, up to its terminator: every later volume must
// carry it, unless it is empty.
char first_set_name[VH_SET_NAME_SIZE];
std::size_t first_set_name_length;

const char *set_name_of(const unsigned char *header) { return reinterpret_cast<const char *>(header + VH_SET_NAME); }

// The name is outside input: it is taken up to its terminator or the end
// of its field, whichever comes first.
std::size_t set_name_length(const unsigned char *header) { return strnlen(set_name_of(header), VH_SET_NAME_SIZE); }

// A volume of another set: a later volume whose set name is not disk 1's,
// where disk 1 has one.
bool of_another_set(const unsigned char *header)
{
    return expected_disk > 1 && first_set_name_length > 0 &&
           (set_name_length(header) != first_set_name_length ||
            std::memcmp(set_name_of(header), first_set_name, first_set_name_length) != 0);
}

void say_another_set(const unsigned char *header)
{
    auto disk = static_cast<std::int16_t>(get_le16(header + VH_DISK_NUMBER));
    std::size_t length = set_name_length(header);
    if (length == 0)
        print_status("Disk %d without a set name was inserted instead of Disk %d of %.*s", disk, expected_disk,
                     static_cast<int>(first_set_name_length), first_set_name);
    else
        print_status("Disk %d of %.*s was inserted instead of Disk %d of %.*s", disk, static_cast<int>(length),
                     set_name_of(header), expected_disk, static_cast<int>(first_set_name_length), first_set_name);
}

void keep_first_set_name(const unsigned char *header)
{
    first_set_name_length = set_name_length(header);
    std::memcpy(first_set_name, set_name_of(header), first_set_name_length);
}

// Nothing reads from a volume whose header was refused; closing it keeps
// the handle from lingering until the process ends.
void reject_volume()
{
    volume_check_close();
    file_close(archive_handle);
    archive_handle = -1;
}

}  // namespace

std::string disk_one_set_name() { return std::string(first_set_name, first_set_name_length); }

void stop_reader()
{
    block_count = 0;
    end_of_data = true;
    reader_stopped = true;
}

int block_refill()
{
    if (install_aborted)
        return 0;
    if (block_count >= BLOCK_SIZE)
        return round_to_blocks(block_count);
    if (end_of_data)
        return block_count;

    int n = read_size();
    long r = read_volume(n);
    if (r == n) {
        header_skip = 0;
        block_count = static_cast<std::int16_t>(block_count + r);
    } else {
        // The volume has ended.  A failed read is not taken for its end:
        // the rest of the volume would be lost without a word and the next
        // one joined on with a hole between them.
        if (r < 0) {
            report_read_error(r);
            stop_reader();
            return 0;
        }
        if (is_last_volume()) {
            end_of_data = true;
            block_count = static_cast<std::int16_t>(block_count + r);
        } else if (header_skip != 0) {
            // The first read of a volume that is not the last must be met
            // in full, as it is after every change of volume: a shorter
            // first volume is a cut one, and reading on would join the next
            // volume to it with a hole between them.
            print_status("Read error %s", archive_path);
            stop_reader();
            return 0;
        } else {
            block_count = static_cast<std::int16_t>(block_count + r);
            if (next_volume() != 0) {
                stop_reader();
                return 0;
            }
            n = read_size();
            r = 0;
            if (n > 0)
                r = volume_bytes(block_buffer + block_count, n);
            else
                n = 0;
            if (r != n) {
                if (is_last_volume() && r >= 0) {
                    end_of_data = true;
                } else {
                    report_read_error(r);
                    stop_reader();
                    return 0;
                }
            }
            if (r != 0)
                header_skip = 0;
            block_count = static_cast<std::int16_t>(block_count + r);
        }
    }
    return end_of_data ? block_count : round_to_blocks(block_count);
}

long block_read_straight(unsigned char *to, long most)
{
    long held = block_count;
    if (install_aborted || held >= BLOCK_SIZE || header_skip != 0 || end_of_data || archive_handle < 0)
        return 0;
    // The bytes held end where the last read ended, on a block boundary.
    long n = (most - held) / BLOCK_SIZE * BLOCK_SIZE;
    if (n <= 0)
        return 0;
    long r = volume_bytes(to + held, n);
    if (r < 0) {
        report_read_error(r);
        stop_reader();
        return -1;
    }
    if (r == 0)
        return 0;
    std::memcpy(to, block_buffer, static_cast<std::size_t>(held));
    block_count = 0;
    return held + r;
}

void block_consume(int n)
{
    if (n >= block_count) {
        block_count = 0;
        return;
    }
    std::memmove(block_buffer, block_buffer + n, static_cast<std::size_t>(block_count - n));
    block_count = static_cast<std::int16_t>(block_count - n);
}

int open_volume()
{
    expected_disk++;
    int loads = 0;  // of this disk by the changer
    // Set once the volume in the drive has been refused: its message is
    // then the reason the prompt shows.
    bool refused = false;
    // Set when the table of contents refused the volume the changer put
    // in the drive: the changer would put it there again, so the person
    // is asked first.
    bool table_refused = false;
    for (;;) {
        if (!prompt_before_open) {
            prompt_before_open = true;
        } else {
            char prompt[256];
            int written = std::snprintf(prompt, sizeof prompt, "Please place %s disk %d in drive %s", "",
                                        expected_disk, source_drive);
            // A set with a table of contents knows how many disks it has:
            // the count goes on a line of its own under the request.
            if (set_table() && written > 0 && static_cast<std::size_t>(written) < sizeof prompt)
                std::snprintf(prompt + written, sizeof prompt - static_cast<std::size_t>(written), "\nDisk %d of %zu",
                              expected_disk, set_table()->volumes.size());
            // The changer of drive A: is asked first; the person sees the
            // prompt only when no loaded medium holds the disk, and after
            // OK the changer looks again, for a folder or image added.
            // A medium it passed over that holds the disk's number (of
            // another set, another version) is why the disk is asked for.
            ULONG answer = DID_OK;
            std::string passed_over;
            bool loaded = !table_refused && disk_changer_load(expected_disk, &passed_over);
            // The person may take long to come, or never: what is whole
            // takes its place before the prompt, which still shows why it
            // asks, and the record lists it, so that a run killed at the
            // prompt can be finished.  A failed flush ends the extraction
            // after the member.
            if (!loaded && put_members_in_place_keeping_status())
                run_record_save(false);
            if (!loaded && !passed_over.empty() && !refused)
                print_status("%s", passed_over.c_str());
            // Unattended, a disk the changer held but that could not be
            // read, or was another, is as missing as one it never had: a
            // second look would find the same.
            if (never_prompt && (!loaded || ++loads > 1)) {
                if (first_set_name_length > 0)
                    std::snprintf(disk_missing, sizeof disk_missing, "Disk %d of %.*s is not in drive %s:",
                                  expected_disk, static_cast<int>(first_set_name_length), first_set_name, source_drive);
                else
                    std::snprintf(disk_missing, sizeof disk_missing, "Disk %d is not in drive %s:", expected_disk,
                                  source_drive);
                print_status("%s", disk_missing);
                install_aborted = 1;
                return 1;
            }
            if (!loaded) {
                // The measure holds while the person looks for the disk.
                progress_wait(expected_disk);
                answer = static_cast<ULONG>(active_context->disk_prompt(prompt));
                progress_wait(0);
                if (answer != DID_CANCEL)
                    disk_changer_load(expected_disk);
            }
            if (answer == DID_CANCEL) {
                install_aborted = 1;
                return 1;
            }
        }

        archive_handle = file_open_read(archive_path);
        if (archive_handle < 0) {
            print_status("Can't open %s", archive_path);
            refused = true;
            continue;
        }
        // In a set with a table of contents no byte of the volume is
        // taken before its size and first piece have matched the table's:
        // another set's disk of the same name and number, or one damaged
        // anywhere in that piece, is a wrong disk.
        int other = 0;
        unsigned char seen[VOLUME_HEADER_SIZE];
        bool header_seen = false;
        if (set_table() && !volume_check_open(archive_handle, expected_disk, &other, seen, &header_seen)) {
            // The words come from the table where it knows the volume, and
            // from the refused header where that names another set: a
            // person is told which disk is in the drive.
            // A header of another format version ends the installation as
            // it does in a set without a table: the refused bytes can only
            // stop it, never be taken in.
            auto seen_version = static_cast<std::int16_t>(get_le16(seen + VH_FORMAT_VERSION));
            if (other == 0 && header_seen && seen_version != ARCHIVE_FORMAT_VERSION) {
                print_status("This disk was created with version %d", seen_version);
                file_close(archive_handle);
                archive_handle = -1;
                return 2;
            }
            if (other != 0)
                print_status("Disk %d was inserted instead of Disk %d", other, expected_disk);
            else if (header_seen && of_another_set(seen))
                say_another_set(seen);
            else
                print_status("Disk %d is not the one of this set, or it is damaged", expected_disk);
            file_close(archive_handle);
            archive_handle = -1;
            refused = true;
            table_refused = true;
            continue;
        }
        header_skip = static_cast<std::int16_t>(VOLUME_HEADER_SIZE);
        if (volume_bytes(volume_header, VOLUME_HEADER_SIZE) != static_cast<long>(VOLUME_HEADER_SIZE)) {
            print_status("Read error for file %s", archive_path);
            reject_volume();
            return 1;
        }
        auto version = static_cast<std::int16_t>(get_le16(volume_header + VH_FORMAT_VERSION));
        if (version != ARCHIVE_FORMAT_VERSION) {
            print_status("This disk was created with version %d", version);
            reject_volume();
            return 2;
        }
        auto disk = static_cast<std::int16_t>(get_le16(volume_header + VH_DISK_NUMBER));
        if (of_another_set(volume_header)) {
            // A volume of another set would join that set's stream to
            // this one's: its bytes would be installed as this set's.
            say_another_set(volume_header);
            reject_volume();
            refused = true;
            continue;
        }
        if (disk != expected_disk) {
            print_status("Disk %d was inserted instead of Disk %d", disk, expected_disk);
            reject_volume();
            refused = true;
            continue;
        }
        break;
    }
    progress_disk(expected_disk);

    if (expected_disk == 1) {
        checking_checksums = volume_is_marked(volume_header);
        keep_first_set_name(volume_header);
    }

    const char *set_name = reinterpret_cast<const char *>(volume_header + VH_SET_NAME);
    if (first_announce) {
        print_status("Disk number %d", static_cast<std::int16_t>(get_le16(volume_header + VH_DISK_NUMBER)));
        first_announce = false;
    } else if (set_name[0] != '\0') {
        print_status("Disk %d of %.*s", expected_disk, static_cast<int>(VH_SET_NAME_SIZE), set_name);
    } else {
        print_status("Disk number %d", expected_disk);
    }
    return 0;
}

int next_volume()
{
    volume_check_close();
    // What is in place so far is written down before the disk change: a
    // run that is killed at the prompt, or later, can be finished.
    run_record_save(false);
    if (file_close(archive_handle) != 0) {
        print_status("Error in closing %s", archive_path);
        return 1;
    }
    if (open_volume() != 0)
        return 1;
    print_status("%s continued.", out_path);
    // A volume without the first one's mark is not of a set with
    // checksums, whatever its members' headers hold.
    if (checking_checksums && !volume_is_marked(volume_header)) {
        checking_checksums = false;
        print_status("Disk %d is not marked like disk 1: the rest is installed without checksums", expected_disk);
    }
    return 0;
}
