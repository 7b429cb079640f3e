// The reading of a set's table of contents on arbitrary input.
//
// Input: one option byte, then the table.  Bit 0 of the option has the
// length field (bytes 12-15) set to the table's length and bit 1 the
// final digest written to fit, before the table is read: without them
// nearly every input would stop at those two checks, and the fields
// behind them would never be reached.
//
// A table that is read must be one that the writer gives back byte for
// byte (there is one way only to write a table), and its counts must be
// those its layout holds; one that is refused must come with a reason and
// leave the caller's table as it was.
#include "archive/set_toc.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::uint8_t option = data[0];
    std::string table(reinterpret_cast<const char *>(data + 1), size - 1);
    auto *p = reinterpret_cast<unsigned char *>(table.data());
    if ((option & 1) && table.size() >= 16) {
        auto n = static_cast<std::uint32_t>(table.size());
        for (int i = 0; i < 4; i++)
            p[12 + i] = static_cast<unsigned char>(n >> (8 * i));
    }
    if ((option & 2) && table.size() >= SHA256_SIZE)
        sha256(p, table.size() - SHA256_SIZE, p + table.size() - SHA256_SIZE);

    set_toc toc;
    toc.set_name = "before";
    std::string why;
    if (!toc_parse(p, table.size(), &toc, &why)) {
        if (why.empty())
            fuzz_fail("a table was refused without a reason");
        if (toc.set_name != "before" || !toc.volumes.empty() || !toc.members.empty())
            fuzz_fail("a refused table changed the caller's", why);
        return 0;
    }
    if (toc_serialize(toc) != table)
        fuzz_fail("a table read does not write back as the same bytes");
    if (toc.volumes.empty() || toc.volumes.size() > TOC_MAX_VOLUMES)
        fuzz_fail("a table read has a volume count out of range");
    std::uint64_t files = 0, directories = 0;
    for (const toc_volume &v : toc.volumes) {
        if (v.pieces.size() != toc_piece_count(v.size, toc.piece_size) || v.size < 80)
            fuzz_fail("a volume's pieces do not cover it");
    }
    int last_disk = 1;
    for (const toc_member &m : toc.members) {
        if (m.start_disk < last_disk || m.start_disk > toc.volumes.size() ||
            m.header_offset >= toc.volumes[m.start_disk - 1u].size || m.name.empty() || m.name.size() > 53 ||
            m.name.find('\0') != std::string::npos)
            fuzz_fail("a member read lies outside the set", m.name);
        last_disk = m.start_disk;
        (m.kind == 'D' ? directories : files)++;
    }
    if (files != toc.files || directories != toc.directories)
        fuzz_fail("a table read has totals its members do not give");
    return 0;
}
