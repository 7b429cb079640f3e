// Each volume held against the set's table of contents.
#include "archive/volume_check.h"

#include "archive/archive_format.h"
#include "platform/disk_changer.h"
#include "platform/files.h"

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

set_toc loaded_table;
const set_toc *table = nullptr;

// The volume being read.  Its first piece is read and checked when the
// volume is opened, as that decides whether it is the disk asked for;
// the others are read and checked ahead by threads of their own, each
// piece into a slot of a ring, so that the hashing runs beside the
// extraction and the worker only copies pieces that have matched.  One
// thread hashes slower than the extraction writes large files (SHA-256 at
// some 1.7 GB/s here), so several take pieces in turn.
// The ring lets the readers run some 2 MiB ahead, and a reader is woken
// for a quarter of it at a time, so that neither side waits on the other
// for each piece: a wake-up costs more than copying a piece.
constexpr std::size_t SLOTS = 32;
constexpr std::size_t WAKE_READERS_EVERY = SLOTS / 4;
constexpr unsigned MOST_READERS = 3;

enum slot_state { slot_free = 0, slot_checked = 1, slot_filling = 2, slot_unreadable = -1, slot_differs = -2 };

struct piece_slot {
    std::vector<unsigned char> data;
    std::size_t piece = 0;
    std::size_t length = 0;
    int state = slot_free;
};

struct checked_volume {
    int handle = -1;
    int disk = 0;
    const toc_volume *volume = nullptr;
    std::uint32_t piece_size = 0;
    std::uint64_t position = 0;
    std::vector<unsigned char> first;  // piece 0
    std::size_t first_length = 0;

    std::mutex mutex;
    std::condition_variable data_ready;   // the worker waits on it
    std::condition_variable slot_freed;   // the readers wait on it
    bool worker_waiting = false;
    unsigned readers_waiting = 0;
    piece_slot slots[SLOTS];
    std::size_t next_piece = 1;  // the next to be taken by a reader
    bool stop = false;           // the volume is closed, or a piece failed
    std::vector<std::thread> readers;
};
// Never destroyed: a reader may still run while the process ends.
checked_volume &current = *new checked_volume;

void stop_reader_threads()
{
    if (current.readers.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(current.mutex);
        current.stop = true;
    }
    current.slot_freed.notify_all();
    for (std::thread &t : current.readers)
        t.join();
    current.readers.clear();
}

std::size_t piece_length(const toc_volume &v, std::size_t k, std::uint32_t piece_size)
{
    std::uint64_t start = static_cast<std::uint64_t>(k) * piece_size;
    std::uint64_t left = v.size - start;
    return static_cast<std::size_t>(left < piece_size ? left : piece_size);
}

bool piece_matches(const toc_volume &v, std::size_t k, const unsigned char *data, std::size_t n)
{
    unsigned char digest[SHA256_SIZE];
    sha256(data, n, digest);
    return std::memcmp(digest, v.pieces[k].data(), SHA256_SIZE) == 0;
}

// The disk of the set whose size and first piece these are, or 0.
int disk_with_first_piece(std::uint64_t size, const unsigned char *data, std::size_t n)
{
    unsigned char digest[SHA256_SIZE];
    sha256(data, n, digest);
    for (std::size_t i = 0; i < table->volumes.size(); i++) {
        const toc_volume &v = table->volumes[i];
        if (v.size == size && piece_length(v, 0, table->piece_size) == n &&
            std::memcmp(digest, v.pieces[0].data(), SHA256_SIZE) == 0)
            return static_cast<int>(i + 1);
    }
    return 0;
}

// Reads exactly n bytes from the handle; false when fewer came.
bool read_exactly(int handle, unsigned char *to, std::size_t n, bool *failed)
{
    long r = file_read(handle, to, static_cast<long>(n));
    *failed = r < 0;
    return r == static_cast<long>(n);
}

// Pieces 1 onward of the open volume: each reader takes the next piece
// whose slot is free, reads it there and checks it.  After a piece that
// cannot be read or differs no more are taken.
void read_ahead(int handle, const toc_volume *v, std::uint32_t piece_size)
{
    std::size_t pieces = v->pieces.size();
    for (;;) {
        std::size_t k;
        piece_slot *slot;
        {
            std::unique_lock<std::mutex> lock(current.mutex);
            current.readers_waiting++;
            current.slot_freed.wait(lock, [&] {
                return current.stop || current.next_piece >= pieces ||
                       current.slots[current.next_piece % SLOTS].state == slot_free;
            });
            current.readers_waiting--;
            if (current.stop || current.next_piece >= pieces)
                return;
            k = current.next_piece++;
            slot = &current.slots[k % SLOTS];
            slot->state = slot_filling;
            slot->piece = k;
        }
        std::size_t length = piece_length(*v, k, piece_size);
        int state = slot_checked;
        long r = file_read_at(handle, slot->data.data(), static_cast<long>(length),
                              static_cast<long long>(k) * piece_size);
        if (r != static_cast<long>(length))
            state = r < 0 ? slot_unreadable : slot_differs;
        else if (!piece_matches(*v, k, slot->data.data(), length))
            state = slot_differs;
        bool wake;
        {
            std::lock_guard<std::mutex> lock(current.mutex);
            slot->length = length;
            slot->state = state;
            if (state < 0)
                current.stop = true;
            wake = current.worker_waiting;
        }
        if (wake)
            current.data_ready.notify_one();
    }
}

// The changer's volume files, read whole, each held against the table:
// its size and SHA-256 must be those of one of the table's volumes.
struct whole_volume_check final : volume_reading {
    std::uint64_t largest = 0;  // of the table's volumes
    sha256_stream digest;
    std::uint64_t size = 0;
    unsigned char header[VOLUME_HEADER_SIZE] = {};
    bool differs = false;
    int disk = 0;  // the disk the header of the first that is not names

    whole_volume_check()
    {
        for (const toc_volume &v : table->volumes)
            largest = v.size > largest ? v.size : largest;
    }

    bool take(const unsigned char *data, std::size_t n) override
    {
        // A file longer than every volume of the table is none of them:
        // no more of it is read.
        if (n > largest - size)
            return false;
        if (size < VOLUME_HEADER_SIZE) {
            std::size_t part = VOLUME_HEADER_SIZE - static_cast<std::size_t>(size);
            std::memcpy(header + size, data, part < n ? part : n);
        }
        digest.update(data, n);
        size += n;
        return true;
    }

    bool next(bool whole) override
    {
        unsigned char found[SHA256_SIZE];
        digest.finish(found);
        digest = sha256_stream();
        bool known = false;
        for (const toc_volume &v : table->volumes)
            known = known || (whole && v.size == size && std::memcmp(found, v.digest.data(), SHA256_SIZE) == 0);
        size = 0;
        if (known)
            return true;
        differs = true;
        disk = static_cast<std::int16_t>(get_le16(header + VH_DISK_NUMBER));
        return false;
    }
};

}  // namespace

bool volumes_at_hand_match_table(int *disk)
{
    if (!table || table->volumes.empty())
        return true;
    whole_volume_check check;
    disk_changer_read_volumes(check);
    *disk = check.disk;
    return !check.differs;
}

const set_toc *set_table() { return table; }

void use_set_table(const set_toc *toc)
{
    volume_check_close();
    if (toc) {
        loaded_table = *toc;
        table = &loaded_table;
    } else {
        table = nullptr;
    }
}

int load_set_table(const char *path, std::string *why, std::string *read_bytes)
{
    volume_check_close();
    table = nullptr;
    int handle = file_open_read(path);
    if (handle < 0)
        return 0;
    // No more than a table may hold is read: a larger file is not one.
    std::vector<unsigned char> bytes;
    long long size = file_size(handle);
    if (size < 0 || static_cast<unsigned long long>(size) > TOC_MAX_SIZE) {
        file_close(handle);
        *why = size < 0 ? "it cannot be read" : "it is too large";
        return -1;
    }
    bytes.resize(static_cast<std::size_t>(size) + 1);
    long r = file_read(handle, bytes.data(), static_cast<long>(bytes.size()));
    file_close(handle);
    if (r < 0) {
        *why = "it cannot be read";
        return -1;
    }
    if (read_bytes)
        read_bytes->assign(reinterpret_cast<const char *>(bytes.data()), static_cast<std::size_t>(r));
    set_toc toc;
    if (!toc_parse(bytes.data(), static_cast<std::size_t>(r), &toc, why))
        return -1;
    loaded_table = std::move(toc);
    table = &loaded_table;
    return 1;
}

bool volume_check_open(int handle, int disk, int *other, unsigned char *seen, bool *header_seen)
{
    *other = 0;
    if (header_seen)
        *header_seen = false;
    volume_check_close();
    if (!table || disk < 1 || static_cast<std::size_t>(disk) > table->volumes.size())
        return false;
    const toc_volume &v = table->volumes[static_cast<std::size_t>(disk) - 1];
    long long size = file_size(handle);
    current.first.resize(table->piece_size);
    // The first piece is read whatever the size, to say which disk of the
    // set this is when it is another.
    std::size_t n = size < 0 ? 0 : static_cast<std::size_t>(size < table->piece_size ? size : table->piece_size);
    bool failed;
    if (size < 0 || !read_exactly(handle, current.first.data(), n, &failed))
        return false;
    if (static_cast<std::uint64_t>(size) != v.size || !piece_matches(v, 0, current.first.data(), n)) {
        *other = disk_with_first_piece(static_cast<std::uint64_t>(size), current.first.data(), n);
        if (seen && header_seen && n >= VOLUME_HEADER_SIZE) {
            std::memcpy(seen, current.first.data(), VOLUME_HEADER_SIZE);
            *header_seen = true;
        }
        return false;
    }
    current.handle = handle;
    current.disk = disk;
    current.volume = &v;
    current.piece_size = table->piece_size;
    current.position = 0;
    current.first_length = n;
    if (v.pieces.size() > 1) {
        current.stop = false;
        current.next_piece = 1;
        for (piece_slot &slot : current.slots) {
            slot.data.resize(table->piece_size);
            slot.state = slot_free;
        }
        unsigned cores = std::thread::hardware_concurrency();
        unsigned readers = cores > MOST_READERS ? MOST_READERS : cores < 1 ? 1 : cores;
        if (readers > v.pieces.size() - 1)
            readers = static_cast<unsigned>(v.pieces.size() - 1);
        for (unsigned i = 0; i < readers; i++)
            current.readers.emplace_back(read_ahead, handle, &v, table->piece_size);
    }
    return true;
}

bool volume_file_is_disk(const char *host_path, int disk)
{
    if (!table || disk < 1 || static_cast<std::size_t>(disk) > table->volumes.size())
        return false;
    const toc_volume &v = table->volumes[static_cast<std::size_t>(disk) - 1];
    int fd = open(host_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    std::size_t n = piece_length(v, 0, table->piece_size);
    std::unique_ptr<unsigned char[]> piece(new unsigned char[n]);
    std::size_t got = 0;
    bool same_size = fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == v.size;
    while (same_size && got < n) {
        ssize_t r = read(fd, piece.get() + got, n - got);
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    close(fd);
    return same_size && got == n && piece_matches(v, 0, piece.get(), n);
}

long volume_read(void *to, long n)
{
    if (current.handle < 0 || n < 0)
        return -1;
    const toc_volume &v = *current.volume;
    auto *out = static_cast<unsigned char *>(to);
    long given = 0;
    while (given < n && current.position < v.size) {
        std::size_t k = static_cast<std::size_t>(current.position / current.piece_size);
        std::uint64_t start = static_cast<std::uint64_t>(k) * current.piece_size;
        const unsigned char *from = current.first.data();
        std::size_t length = current.first_length;
        piece_slot *slot = nullptr;
        if (k > 0) {
            slot = &current.slots[k % SLOTS];
            std::unique_lock<std::mutex> lock(current.mutex);
            auto ready = [&] { return slot->piece == k && (slot->state == slot_checked || slot->state < 0); };
            if (!ready()) {
                // Readers held back for a batch of free slots go on now.
                if (current.readers_waiting > 0)
                    current.slot_freed.notify_all();
                current.worker_waiting = true;
                current.data_ready.wait(lock, ready);
                current.worker_waiting = false;
            }
            if (slot->state < 0) {
                int failure = slot->state;
                lock.unlock();
                // The readers have stopped; they are joined now, as the
                // run ends here.
                stop_reader_threads();
                return failure;
            }
            from = slot->data.data();
            length = slot->length;
        }
        std::size_t offset = static_cast<std::size_t>(current.position - start);
        std::size_t take = length - offset;
        if (take > static_cast<std::size_t>(n - given))
            take = static_cast<std::size_t>(n - given);
        std::memcpy(out + given, from + offset, take);
        given += static_cast<long>(take);
        current.position += take;
        if (slot && offset + take == length) {
            bool wake;
            {
                std::lock_guard<std::mutex> lock(current.mutex);
                slot->state = slot_free;
                wake = current.readers_waiting > 0 && k % WAKE_READERS_EVERY == 0;
            }
            if (wake)
                current.slot_freed.notify_all();
        }
    }
    // Every piece has been taken: the readers are done and are joined,
    // so that none outlives the volume whatever ends the run after it.
    if (current.position >= v.size)
        stop_reader_threads();
    return given;
}

void volume_check_close()
{
    stop_reader_threads();
    current.handle = -1;
    current.disk = 0;
    current.volume = nullptr;
}
