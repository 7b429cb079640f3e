// The table of contents of an archive set: its bytes and their strict
// reading.
#include "archive/set_toc.h"

#include "archive/archive_format.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr unsigned char TOC_MAGIC[8] = {0x89, 'A', 'T', 'O', 'C', '\r', '\n', 0x1A};
// Hashed ahead of the volumes in set_identity_of. Changing it changes the identity of every set,
// and toc_parse would then refuse tables already written.
constexpr char IDENTITY_TEXT[] = "arcset set identity 1";

void put_le64(unsigned char *p, std::uint64_t v)
{
    // Least significant byte first, whatever the host's byte order: 0x0102 becomes 02 01 and six
    // zeros.
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t get_le64(const unsigned char *p)
{
    std::uint64_t v = 0;
    // From the highest byte down, so that each shift makes room for the next lower one.
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

bool all_zero(const unsigned char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// A terminated text in a field of n bytes, with nothing but zeros after
// the terminator: the one way to write it.
bool read_text(const unsigned char *p, std::size_t n, std::string *text)
{
    // The search stops at n bytes: a field without a terminator is refused, not read past.
    const void *end = std::memchr(p, 0, n);
    if (!end)
        return false;
    std::size_t length = static_cast<std::size_t>(static_cast<const unsigned char *>(end) - p);
    // The range begins at the terminator itself. In a field of four, "AB" and two zeros pass with
    // length 2; "AB", a zero and "x" fail.
    if (!all_zero(p + length, n - length))
        return false;
    // An empty text is accepted here; toc_parse refuses it for member names but not for the set
    // name.
    text->assign(reinterpret_cast<const char *>(p), length);
    return true;
}

bool fail(std::string *why, const char *text)
{
    *why = text;
    return false;
}

}  // namespace

std::string toc_name_for_volume(const std::string &volume_name)
{
    // Only the last dot counts: "A.B.C" gives "A.B.TOC", and a name without a dot just gains the
    // suffix.
    std::size_t dot = volume_name.rfind('.');
    return (dot == std::string::npos ? volume_name : volume_name.substr(0, dot)) + ".TOC";
}

std::size_t toc_piece_count(std::uint64_t volume_size, std::uint32_t piece_size)
{
    // Rounds up, so a short last piece counts: 100000 bytes in pieces of 32768 make 132767 / 32768
    // = 4. The sum is taken in 64 bits and cannot wrap for a 32-bit volume size. piece_size must
    // not be 0.
    return static_cast<std::size_t>((volume_size + piece_size - 1) / piece_size);
}

std::uint64_t toc_size(const std::vector<std::uint64_t> &volume_sizes, std::size_t members, std::uint32_t piece_size)
{
    // toc_serialize allocates its buffer from this sum and writes without further bounds checks,
    // so a change of layout must be made in both.
    std::uint64_t size = TOC_HEADER_SIZE + SHA256_SIZE + static_cast<std::uint64_t>(members) * TOC_MEMBER_SIZE;
    for (std::uint64_t v : volume_sizes)
        size += TOC_VOLUME_FIXED_SIZE + toc_piece_count(v, piece_size) * SHA256_SIZE;
    return size;
}

std::array<unsigned char, SET_IDENTITY_SIZE> set_identity_of(const std::vector<toc_volume> &volumes)
{
    sha256_stream s;
    s.update(IDENTITY_TEXT, sizeof IDENTITY_TEXT - 1);
    unsigned char count[2];
    put_le16(count, static_cast<std::uint16_t>(volumes.size()));
    s.update(count, sizeof count);
    // Sizes and digests have fixed widths, so two different lists cannot run together into the
    // same bytes. The piece digests stay out: the identity does not depend on the piece size.
    for (const toc_volume &v : volumes) {
        unsigned char size[4];
        put_le32(size, v.size);
        s.update(size, sizeof size);
        s.update(v.digest.data(), v.digest.size());
    }
    unsigned char digest[SHA256_SIZE];
    s.finish(digest);
    std::array<unsigned char, SET_IDENTITY_SIZE> identity;
    // The identity is the leading part of the digest.
    std::memcpy(identity.data(), digest, identity.size());
    return identity;
}

void toc_fill_totals(set_toc *toc)
{
    // Cleared first, so that a second call does not count the members twice. Call this once
    // volumes and members are final and before toc_serialize, which writes the totals as they
    // stand; toc_parse refuses a table whose totals disagree.
    toc->files = toc->directories = 0;
    toc->content_bytes = toc->stored_bytes = 0;
    for (const toc_member &m : toc->members) {
        if (m.kind == 'D')
            toc->directories++;
        else
            toc->files++;
        toc->content_bytes += m.content_size;
        toc->stored_bytes += m.stored_length;
    }
    toc->identity = set_identity_of(toc->volumes);
}

std::string toc_serialize(const set_toc &toc)
{
    std::vector<std::uint64_t> sizes;
    for (const toc_volume &v : toc.volumes)
        sizes.push_back(v.size);
    // Filled with zeros, which the reserved bytes and the text padding rely on: they are not
    // written below, and toc_parse insists that they are zero. Each volume must hold exactly
    // toc_piece_count digests, or the offsets leave the computed size.
    std::string out(static_cast<std::size_t>(toc_size(sizes, toc.members.size(), toc.piece_size)), '\0');
    auto *p = reinterpret_cast<unsigned char *>(out.data());

    std::memcpy(p, TOC_MAGIC, sizeof TOC_MAGIC);
    put_le16(p + 8, TOC_VERSION);
    put_le16(p + 10, toc.checksums ? TOC_FLAG_CHECKSUMS : 0);
    put_le32(p + 12, static_cast<std::uint32_t>(out.size()));
    put_le32(p + 16, toc.piece_size);
    put_le16(p + 20, static_cast<std::uint16_t>(toc.volumes.size()));
    put_le32(p + 24, static_cast<std::uint32_t>(toc.members.size()));
    put_le32(p + 28, toc.files);
    put_le32(p + 32, toc.directories);
    put_le64(p + 40, toc.content_bytes);
    put_le64(p + 48, toc.stored_bytes);
    std::memcpy(p + 56, toc.identity.data(), SET_IDENTITY_SIZE);
    // At most one byte less than the field is copied, so a zero always ends the text.
    std::memcpy(p + 72, toc.set_name.data(), std::min(toc.set_name.size(), VH_SET_NAME_SIZE - 1));

    std::size_t at = TOC_HEADER_SIZE;
    for (const toc_volume &v : toc.volumes) {
        put_le32(p + at, v.size);
        std::memcpy(p + at + 8, v.digest.data(), SHA256_SIZE);
        at += TOC_VOLUME_FIXED_SIZE;
        for (const sha256_digest &piece : v.pieces) {
            std::memcpy(p + at, piece.data(), SHA256_SIZE);
            at += SHA256_SIZE;
        }
    }
    for (const toc_member &m : toc.members) {
        std::memcpy(p + at, m.name.data(), std::min(m.name.size(), MH_NAME_SIZE - 1));
        p[at + 54] = static_cast<unsigned char>(m.kind);
        put_le16(p + at + 56, m.start_disk);
        put_le32(p + at + 58, m.header_offset);
        put_le32(p + at + 62, m.content_size);
        put_le32(p + at + 66, m.stored_length);
        put_le32(p + at + 70, m.crc);
        at += TOC_MEMBER_SIZE;
    }
    // Here at is the length of everything before the digest, which therefore covers the whole
    // table and fills its last bytes.
    sha256(p, at, p + at);
    return out;
}

bool toc_parse(const unsigned char *p, std::size_t size, set_toc *toc, std::string *why)
{
    // The size test comes first: the header reads and the subtraction of SHA256_SIZE below depend
    // on it.
    if (size < TOC_HEADER_SIZE + SHA256_SIZE || std::memcmp(p, TOC_MAGIC, sizeof TOC_MAGIC) != 0)
        return fail(why, "it is not a table of contents");
    // Judged before length and digest, so that a table of another version is reported as such and
    // not as damaged.
    if (get_le16(p + 8) != TOC_VERSION) {
        *why = "it is of version " + std::to_string(get_le16(p + 8)) + ", which this program does not read";
        return false;
    }
    if (get_le32(p + 12) != size)
        return fail(why, "it is cut short or has bytes added");
    unsigned char digest[SHA256_SIZE];
    sha256(p, size - SHA256_SIZE, digest);
    if (std::memcmp(digest, p + size - SHA256_SIZE, SHA256_SIZE) != 0)
        return fail(why, "it is damaged");

    // Filled apart and moved to *toc only at the end: a refused table leaves the caller's *toc as
    // it was.
    set_toc t;
    std::uint16_t flags = get_le16(p + 10);
    t.checksums = (flags & TOC_FLAG_CHECKSUMS) != 0;
    t.piece_size = get_le32(p + 16);
    std::size_t volume_count = get_le16(p + 20);
    std::uint32_t member_count = get_le32(p + 24);
    t.files = get_le32(p + 28);
    t.directories = get_le32(p + 32);
    t.content_bytes = get_le64(p + 40);
    t.stored_bytes = get_le64(p + 48);
    std::memcpy(t.identity.data(), p + 56, SET_IDENTITY_SIZE);
    // 65536 & 65535 is 0, while 65537 & 65536 is not. Zero passes too, and is left to the range
    // check.
    bool power_of_two = (t.piece_size & (t.piece_size - 1)) == 0;
    if ((flags & ~TOC_FLAG_CHECKSUMS) != 0 || !all_zero(p + 22, 2) || !all_zero(p + 36, 4) ||
        !all_zero(p + 138, 6) || !read_text(p + 72, VH_SET_NAME_SIZE, &t.set_name))
        return fail(why, "its header is not of the form");
    // Must stand before the volumes are read, since toc_piece_count divides by the piece size.
    if (t.piece_size < TOC_MIN_PIECE || t.piece_size > TOC_MAX_PIECE || !power_of_two)
        return fail(why, "its piece size is not one of the form");
    if (volume_count < 1 || volume_count > TOC_MAX_VOLUMES)
        return fail(why, "its volume count is out of range");

    // Every length is held against what is left of the file before a byte
    // of it is taken.
    std::size_t end = size - SHA256_SIZE;
    // From here on at never exceeds end, so end - at cannot wrap below zero.
    std::size_t at = TOC_HEADER_SIZE;
    t.volumes.resize(volume_count);
    for (toc_volume &v : t.volumes) {
        if (end - at < TOC_VOLUME_FIXED_SIZE)
            return fail(why, "its volumes run past its end");
        v.size = get_le32(p + at);
        if (v.size < VOLUME_HEADER_SIZE || v.size > 0x7fffffffu || !all_zero(p + at + 4, 4))
            return fail(why, "a volume size is out of range");
        std::memcpy(v.digest.data(), p + at + 8, SHA256_SIZE);
        at += TOC_VOLUME_FIXED_SIZE;
        std::size_t pieces = toc_piece_count(v.size, t.piece_size);
        // Tested before the resize, so a volume size cannot claim more memory for digests than the
        // file has bytes for. With 4 pieces due and 127 bytes left, 127 / 32 = 3 refuses the
        // table.
        if ((end - at) / SHA256_SIZE < pieces)
            return fail(why, "its volumes run past its end");
        v.pieces.resize(pieces);
        for (sha256_digest &piece : v.pieces) {
            std::memcpy(piece.data(), p + at, SHA256_SIZE);
            at += SHA256_SIZE;
        }
    }
    // What is left must be exactly the members, so the loop below needs no length checks of its
    // own.
    if ((end - at) % TOC_MEMBER_SIZE != 0 || (end - at) / TOC_MEMBER_SIZE != member_count)
        return fail(why, "its member count does not match its length");
    t.members.resize(member_count);
    std::uint64_t files = 0, directories = 0, content = 0, stored = 0;
    // Starting at 1 refuses disk 0, which would make the index start_disk - 1u wrap.
    std::uint16_t last_disk = 1;
    for (toc_member &m : t.members) {
        const unsigned char *e = p + at;
        m.kind = static_cast<char>(e[54]);
        m.start_disk = get_le16(e + 56);
        m.header_offset = get_le32(e + 58);
        m.content_size = get_le32(e + 62);
        m.stored_length = get_le32(e + 66);
        m.crc = get_le32(e + 70);
        if (!read_text(e, MH_NAME_SIZE, &m.name) || m.name.empty() || e[55] != 0 || !all_zero(e + 74, 2) ||
            (m.kind != 'D' && m.kind != 'S' && m.kind != 'Z'))
            return fail(why, "a member entry is not of the form");
        // A directory stores no data, but its content size is not required to be 0 and counts in
        // the totals, as in toc_fill_totals.
        if (m.content_size > 0x7fffffffu || m.stored_length > 0x7fffffffu || (m.kind == 'D' && m.stored_length != 0))
            return fail(why, "a member's size is out of range");
        // Members come in order of their disks: 1, 1, 2 passes, 2 then 1 does not. The disk is
        // checked before it indexes the volumes.
        if (m.start_disk < last_disk || m.start_disk > volume_count ||
            m.header_offset < VOLUME_HEADER_SIZE || m.header_offset >= t.volumes[m.start_disk - 1u].size)
            return fail(why, "a member starts outside the set's volumes");
        last_disk = m.start_disk;
        (m.kind == 'D' ? directories : files)++;
        content += m.content_size;
        stored += m.stored_length;
        at += TOC_MEMBER_SIZE;
    }
    if (files != t.files || directories != t.directories || content != t.content_bytes || stored != t.stored_bytes)
        return fail(why, "its totals do not match its members");
    // Recomputed from the sizes and digests just read, not taken from the header's word.
    if (set_identity_of(t.volumes) != t.identity)
        return fail(why, "its set identity does not match its volumes");
    *toc = std::move(t);
    return true;
}

std::string hex_digest(const unsigned char *digest, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; i++) {
        // High half first, so 0x4f gives "4f"; the text is twice size long, and empty for size 0.
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}
