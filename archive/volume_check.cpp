// Each volume held against the set's table of contents.
#include "archive/volume_check.h"

#include "platform/files.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

set_toc loaded_table;
const set_toc *table = nullptr;

// The volume being read: its handle and disk, the next byte to give, and
// the piece last read and checked.
struct checked_volume {
    int handle = -1;
    int disk = 0;
    std::uint64_t position = 0;
    std::size_t piece = static_cast<std::size_t>(-1);
    std::uint64_t piece_start = 0;
    std::size_t piece_length = 0;
    std::vector<unsigned char> buffer;
};
checked_volume current;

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

}  // namespace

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

int load_set_table(const char *path, std::string *why)
{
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
    set_toc toc;
    if (!toc_parse(bytes.data(), static_cast<std::size_t>(r), &toc, why))
        return -1;
    loaded_table = std::move(toc);
    table = &loaded_table;
    return 1;
}

bool volume_check_open(int handle, int disk, int *other)
{
    *other = 0;
    volume_check_close();
    if (!table || disk < 1 || static_cast<std::size_t>(disk) > table->volumes.size())
        return false;
    const toc_volume &v = table->volumes[static_cast<std::size_t>(disk) - 1];
    long long size = file_size(handle);
    current.buffer.resize(table->piece_size);
    // The first piece is read whatever the size, to say which disk of the
    // set this is when it is another.
    std::size_t n = size < 0 ? 0 : static_cast<std::size_t>(size < table->piece_size ? size : table->piece_size);
    bool failed;
    if (size < 0 || !read_exactly(handle, current.buffer.data(), n, &failed))
        return false;
    if (static_cast<std::uint64_t>(size) != v.size || !piece_matches(v, 0, current.buffer.data(), n)) {
        *other = disk_with_first_piece(static_cast<std::uint64_t>(size), current.buffer.data(), n);
        return false;
    }
    current.handle = handle;
    current.disk = disk;
    current.position = 0;
    current.piece = 0;
    current.piece_start = 0;
    current.piece_length = n;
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
    const toc_volume &v = table->volumes[static_cast<std::size_t>(current.disk) - 1];
    auto *out = static_cast<unsigned char *>(to);
    long given = 0;
    while (given < n && current.position < v.size) {
        std::size_t k = static_cast<std::size_t>(current.position / table->piece_size);
        if (k != current.piece) {
            std::size_t length = piece_length(v, k, table->piece_size);
            bool failed;
            // A whole piece that the caller wants goes straight into its
            // buffer and is checked there; else through the piece buffer.
            bool straight = static_cast<unsigned long>(n - given) >= length;
            unsigned char *into = straight ? out + given : current.buffer.data();
            if (!read_exactly(current.handle, into, length, &failed))
                return failed ? -1 : -2;
            if (!piece_matches(v, k, into, length))
                return -2;
            current.piece = k;
            current.piece_start = current.position;
            current.piece_length = length;
            if (straight) {
                // The piece buffer no longer holds it: a later read of the
                // same piece could not be served, and none comes, as the
                // whole piece has been given.
                current.piece = static_cast<std::size_t>(-1);
                given += static_cast<long>(length);
                current.position += length;
                continue;
            }
        }
        std::size_t offset = static_cast<std::size_t>(current.position - current.piece_start);
        std::size_t take = current.piece_length - offset;
        if (take > static_cast<std::size_t>(n - given))
            take = static_cast<std::size_t>(n - given);
        std::memcpy(out + given, current.buffer.data() + offset, take);
        given += static_cast<long>(take);
        current.position += take;
    }
    return given;
}

void volume_check_close()
{
    current.handle = -1;
    current.disk = 0;
    current.piece = static_cast<std::size_t>(-1);
}
