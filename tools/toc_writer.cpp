// The table of contents from the volume files of a set.
#include "tools/toc_writer.h"

#include "archive/archive_format.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Follows the members through the stream as its bytes go by: a header is
// gathered (it may be cut between volumes), then the data and the trailer
// of a file are passed over.
struct stream_walker {
    // Only the first held bytes are valid; they survive from one feed() to the next.
    unsigned char header[MEMBER_HEADER_SIZE];
    std::size_t held = 0;
    // Data and trailer bytes still to pass over, possibly in later volumes. It is set only when a
    // header is complete, so held and skip are never both above zero.
    std::uint64_t skip = 0;
    std::vector<toc_member> *members;
    std::string error;

    // p points to stream bytes without the volume header, while offset is the place of p in the
    // volume file, header included. Calls must follow disk order. After an error the rest of the
    // input is ignored.
    void feed(const unsigned char *p, std::size_t n, std::uint16_t disk, std::uint64_t offset)
    {
        while (n > 0 && error.empty()) {
            if (skip > 0) {
                // With skip at 700 and n at 500, the whole piece is passed over and 200 remain for
                // the next call.
                std::uint64_t take = skip < n ? skip : n;
                skip -= take;
                p += take;
                n -= static_cast<std::size_t>(take);
                offset += take;
                continue;
            }
            // The member is recorded at its header's first byte, since that gives its disk and
            // offset; the rest of the header may lie in the next volume.
            if (held == 0) {
                toc_member m;
                m.start_disk = disk;
                m.header_offset = static_cast<std::uint32_t>(offset);
                members->push_back(m);
            }
            std::size_t take = std::min(n, MEMBER_HEADER_SIZE - held);
            std::memcpy(header + held, p, take);
            held += take;
            p += take;
            n -= take;
            offset += take;
            if (held == MEMBER_HEADER_SIZE) {
                held = 0;
                take_header();
            }
        }
    }

    void take_header()
    {
        // Fills the entry that feed() appended when this header began.
        member_fields f = unpack_member_header(header);
        toc_member &m = members->back();
        // The name must end inside its field, or the length taken below would have no bound. A
        // negative length would turn into a huge count once made unsigned.
        const void *end = std::memchr(f.name, 0, MH_NAME_SIZE);
        if (!end || f.content_size < 0 || f.stored_length < 0) {
            error = "a member header is not whole";
            return;
        }
        m.name.assign(f.name, static_cast<std::size_t>(static_cast<const char *>(end) - f.name));
        m.content_size = static_cast<std::uint32_t>(f.content_size);
        m.crc = f.content_crc;
        // Nothing is skipped for a directory, so the next header is expected right behind this
        // one.
        if (f.mode & MEMBER_MODE_DIRECTORY) {
            m.kind = 'D';
            m.stored_length = 0;
            m.crc = 0;
        } else {
            m.kind = f.compressed_flag == 'Y' ? 'Z' : 'S';
            m.stored_length = static_cast<std::uint32_t>(f.stored_length);
            // Widened before the addition, so a stored length near 2^31 does not overflow with the
            // trailer added.
            skip = static_cast<std::uint64_t>(f.stored_length) + MEMBER_TRAILER_SIZE;
        }
    }
};

}  // namespace

// The table is built in a local and moved to *toc at the end, so a failure leaves the caller's
// table as it was.
bool toc_from_volumes(const std::vector<std::string> &volume_paths, const std::string &set_name, bool checksums,
                      set_toc *toc, std::string *error)
{
    set_toc t;
    t.set_name = set_name;
    t.checksums = checksums;
    // One walker serves all the volumes, because a member may begin in one and end in another.
    stream_walker walker;
    walker.members = &t.members;
    std::vector<unsigned char> piece(t.piece_size);
    for (std::size_t i = 0; i < volume_paths.size(); i++) {
        std::FILE *f = std::fopen(volume_paths[i].c_str(), "rb");
        if (!f) {
            *error = "cannot read " + volume_paths[i] + ": " + std::strerror(errno);
            return false;
        }
        toc_volume v;
        sha256_stream whole;
        std::uint64_t offset = 0;
        for (;;) {
            // Each read is one piece of the table. The digests cover the file as it lies on disk,
            // header included; only the walker gets the stream without it.
            std::size_t n = std::fread(piece.data(), 1, piece.size(), f);
            if (n == 0)
                break;
            whole.update(piece.data(), n);
            sha256_digest d;
            sha256(piece.data(), n, d.data());
            v.pieces.push_back(d);
            std::size_t header = offset == 0 ? std::min(n, VOLUME_HEADER_SIZE) : 0;
            // A file shorter than its header leaves offset at 0, which the check after the loop
            // refuses.
            if (offset == 0 && n < VOLUME_HEADER_SIZE)
                break;
            walker.feed(piece.data() + header, n - header, static_cast<std::uint16_t>(i + 1), offset + header);
            offset += n;
            // A short read means the end of the file or an error; ferror() tells them apart below.
            if (n < piece.size())
                break;
        }
        bool failed = std::ferror(f) != 0;
        std::fclose(f);
        // The upper limit also keeps out header offsets that were narrowed to 32 bits in feed().
        if (failed || offset < VOLUME_HEADER_SIZE || offset > 0x7fffffffu) {
            *error = "cannot read " + volume_paths[i] + " as a volume";
            return false;
        }
        v.size = static_cast<std::uint32_t>(offset);
        whole.finish(v.digest.data());
        t.volumes.push_back(std::move(v));
    }
    // A nonzero held means that the stream stops inside a header, a nonzero skip inside a member's
    // data or trailer.
    if (!walker.error.empty() || walker.held != 0 || walker.skip != 0) {
        *error = "the volumes as written do not hold a whole stream of members";
        return false;
    }
    toc_fill_totals(&t);
    *toc = std::move(t);
    return true;
}

std::uint64_t toc_size_bound(std::uint64_t stream_bytes, std::uint64_t volume_size, std::uint64_t first_volume_size,
                             std::size_t members)
{
    std::uint64_t first = first_volume_size - VOLUME_HEADER_SIZE;
    std::uint64_t other = volume_size - VOLUME_HEADER_SIZE;
    std::uint64_t volumes = 1;
    // Rounds up: with 1001 bytes beyond the first volume and 500 in each other one, (1001 + 499) /
    // 500 gives 3, so 4 volumes. Both sizes must exceed the volume header, or the subtractions
    // above wrap.
    if (stream_bytes > first)
        volumes += (stream_bytes - first + other - 1) / other;
    // The first and last volumes are counted at full size too, which can only raise the bound.
    std::vector<std::uint64_t> sizes(static_cast<std::size_t>(volumes), volume_size);
    return toc_size(sizes, members, TOC_PIECE_SIZE);
}

bool write_toc_file(const std::string &path, const set_toc &toc, std::string *error)
{
    std::string bytes = toc_serialize(toc);
    std::string partial = path + ".partial";
    std::FILE *f = std::fopen(partial.c_str(), "wb");
    bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose() writes out what is still buffered, so a full disk may show only here.
    if (f && std::fclose(f) != 0)
        ok = false;
    if (ok && std::rename(partial.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        // Comes after the message is built, since unlink() may change errno.
        unlink(partial.c_str());
    }
    return ok;
}
