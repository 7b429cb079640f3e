// The installer and the checksums of a marked set: each file member's
// content is held against the CRC in its header as it is written, and a
// member that does not match is not put in place.
#include "archive/archive_format.h"
#include "archive/extract.h"
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace {

std::size_t header_at(const std::vector<set_member> &members, std::size_t index)
{
    std::vector<set_member> before(members.begin(), members.begin() + static_cast<long>(index));
    return build_member_stream(before).size();
}

// Flips bits of the byte at a stream position in the volume that holds it.
void flip(std::vector<std::string> &volumes, std::size_t position, unsigned char bits)
{
    for (std::string &v : volumes) {
        std::size_t slice = v.size() - VOLUME_HEADER_SIZE;
        if (position < slice) {
            v[VOLUME_HEADER_SIZE + position] = static_cast<char>(v[VOLUME_HEADER_SIZE + position] ^ bits);
            return;
        }
        position -= slice;
    }
    FAIL() << "no such stream position";
}

void unmark(std::string &volume) { volume[VH_CHECKSUM_MARK] = 0; }

long count_of(const std::vector<std::string> &status, const std::string &prefix)
{
    return std::count_if(status.begin(), status.end(), [&](const std::string &t) { return t.rfind(prefix, 0) == 0; });
}

// A directory, a stored file that runs onto the second volume, a
// compressed one and a last stored one.
const std::vector<set_member> &members()
{
    static const std::vector<set_member> m = {
        directory_member("DIR"),
        file_member("DIR\\STORED.TXT", text_corpus(40000)),
        file_member("PACKED.TXT", text_corpus(20000), true),
        file_member("LAST.BIN", random_corpus(3000, 5)),
    };
    return m;
}
const std::vector<std::size_t> cuts = {30700};

volume_options marked()
{
    volume_options o;
    o.checksums = true;
    return o;
}

TEST(extract_checksum, a_marked_set_installs_every_member_checked)
{
    install_harness h;
    h.make_set(members(), cuts, marked());
    EXPECT_EQ(h.run(), 0) << h.last_status();
    for (const set_member &m : members()) {
        if (!m.directory) {
            std::string path = m.name;
            std::replace(path.begin(), path.end(), '\\', '/');
            EXPECT_EQ(h.target_file(path), m.content) << m.name;
        }
    }
    EXPECT_EQ(count_of(h.status, "* * * Checksum error"), 0);
    EXPECT_EQ(h.last_status(), "Files installed : 4 (63000 bytes)");
    EXPECT_EQ(members_not_installed, 0);
}

TEST(extract_checksum, a_changed_byte_fails_its_member_alone_and_keeps_the_old_file)
{
    const std::size_t stored = header_at(members(), 1), packed = header_at(members(), 2);
    struct damage_case {
        const char *what;
        std::size_t member;       // index into members()
        std::size_t position;     // in the stream
        unsigned char bits;
        bool unmarked_differs;    // without the mark the damage is installed unseen
    };
    const damage_case cases[] = {
        {"a stored byte on the first volume", 1, stored + MEMBER_HEADER_SIZE + 1000, 0x20, true},
        {"a stored byte on the second volume", 1, stored + MEMBER_HEADER_SIZE + 35000, 0x01, true},
        // The low bits of the first code, a literal: another first byte,
        // and every string after it as long as before.
        {"a compressed byte that keeps the decoded size", 2, packed + MEMBER_HEADER_SIZE + 3, 0x01, true},
        {"the content CRC in the member header", 2, packed + MH_CONTENT_CRC + 2, 0x80, false},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.what);
        const set_member &damaged = members()[c.member];
        std::string path = damaged.name;
        std::replace(path.begin(), path.end(), '\\', '/');

        install_harness h;
        h.make_set(members(), cuts, marked());
        flip(h.volumes, c.position, c.bits);
        std::vector<std::string> volumes = h.volumes;
        const std::string old_content = "the file as it was before\r\n";
        mkdir((h.target_dir + "/DIR").c_str(), 0755);
        ASSERT_TRUE(write_host_file(h.target_dir + "/" + path, old_content));
        EXPECT_EQ(h.run(), 0) << h.last_status();
        EXPECT_EQ(count_of(h.status, "* * * Checksum error"), 1);
        EXPECT_EQ(count_of(h.status, "* * * Checksum error in " + damaged.name), 1);
        EXPECT_EQ(h.target_file(path), old_content);
        EXPECT_EQ(temporary_files_in(h.target_dir), "");
        // The incomplete ending: one member not installed, and which.
        EXPECT_EQ(members_not_installed, 1);
        EXPECT_EQ(std::string(first_not_installed), damaged.name);
        for (const set_member &m : members()) {
            if (m.directory || &m == &damaged)
                continue;
            std::string other = m.name;
            std::replace(other.begin(), other.end(), '\\', '/');
            EXPECT_EQ(h.target_file(other), m.content) << m.name;
        }
        EXPECT_EQ(h.last_status(), "Files installed : 3 (" + std::to_string(63000 - damaged.content.size()) + " bytes)");

        // Without the mark the same bytes install as before checksums
        // came: the damage lands on the disk unseen.
        install_harness plain;
        plain.volumes = volumes;
        for (std::string &v : plain.volumes)
            unmark(v);
        EXPECT_EQ(plain.run(), 0);
        EXPECT_EQ(count_of(plain.status, "* * * Checksum error"), 0);
        std::string installed = plain.target_file(path);
        EXPECT_EQ(installed.size(), damaged.content.size());
        EXPECT_EQ(installed != damaged.content, c.unmarked_differs);
    }
}

TEST(extract_checksum, decoded_data_of_another_size_than_its_header_says_is_not_installed_with_or_without_checksums)
{
    for (bool checksums : {true, false}) {
        for (int delta : {-1, 1, -20000}) {
            SCOPED_TRACE(std::string(checksums ? "with" : "without") + " checksums, size " + std::to_string(delta));
            std::vector<set_member> set = members();
            set[2].content_size = static_cast<std::int32_t>(set[2].content.size()) + delta;
            volume_options options = marked();
            options.checksums = checksums;
            install_harness h;
            h.make_set(set, cuts, options);
            const std::string old_content = "the file as it was before\r\n";
            ASSERT_TRUE(write_host_file(h.target_dir + "/PACKED.TXT", old_content));
            EXPECT_EQ(h.run(), 0) << h.last_status();
            EXPECT_EQ(count_of(h.status, "* * * Checksum error"), 1);
            EXPECT_EQ(count_of(h.status, "* * * Checksum error in PACKED.TXT"), 1);
            EXPECT_EQ(h.target_file("PACKED.TXT"), old_content);
            EXPECT_EQ(temporary_files_in(h.target_dir), "");
            EXPECT_EQ(members_not_installed, 1);
            EXPECT_EQ(std::string(first_not_installed), "PACKED.TXT");
            EXPECT_EQ(h.target_file("LAST.BIN"), set[3].content);
        }
    }
}

// A stored member of many blocks goes from the volumes to the file without
// passing through the reader's buffer; its CRC is still that of every byte,
// on each volume it runs across.
TEST(extract_checksum, a_big_stored_member_across_volumes_is_checked_whole)
{
    const std::vector<set_member> big = {file_member("BIG.BIN", random_corpus(700000, 6)), file_member("NEXT", "n")};
    for (std::size_t damaged_at : {std::size_t(0), MEMBER_HEADER_SIZE + 400000}) {
        SCOPED_TRACE(damaged_at == 0 ? "whole" : "a byte changed on the second volume");
        install_harness h;
        h.make_set(big, {250001, 520000}, marked());
        if (damaged_at != 0)
            flip(h.volumes, damaged_at, 0x04);
        EXPECT_EQ(h.run(), 0) << h.last_status();
        EXPECT_EQ(h.target_file("NEXT"), "n");
        if (damaged_at == 0) {
            EXPECT_TRUE(h.target_file("BIG.BIN") == big[0].content);
            EXPECT_EQ(count_of(h.status, "* * * Checksum error"), 0);
        } else {
            struct stat st;
            EXPECT_NE(lstat((h.target_dir + "/BIG.BIN").c_str(), &st), 0) << "the damaged member stands under its name";
            EXPECT_EQ(count_of(h.status, "* * * Checksum error in BIG.BIN"), 1);
            EXPECT_EQ(members_not_installed, 1);
        }
    }
}

TEST(extract_checksum, a_later_volume_without_the_mark_ends_the_checks_and_says_so_once)
{
    // Three volumes; the second lacks the mark, and the member that starts
    // on the third carries a CRC that does not match: unchecked, it is
    // installed.
    std::vector<set_member> m = {
        file_member("A.BIN", random_corpus(40000, 1)),
        file_member("B.BIN", random_corpus(30000, 2)),
        file_member("C.BIN", random_corpus(5000, 3)),
    };
    m[2].content_crc = 0x12345678;
    install_harness h;
    h.make_set(m, {30700, 61400}, marked());
    ASSERT_EQ(h.volumes.size(), 3u);
    ASSERT_GT(header_at(m, 2), 61400u);
    unmark(h.volumes[1]);
    EXPECT_EQ(h.run(), 0) << h.last_status();
    EXPECT_EQ(count_of(h.status, "Disk 2 is not marked like disk 1: the rest is installed without checksums"), 1);
    EXPECT_EQ(count_of(h.status, "Disk 3 is not marked"), 0);
    EXPECT_EQ(count_of(h.status, "* * * Checksum error"), 0);
    for (const set_member &f : m)
        EXPECT_EQ(h.target_file(f.name), f.content) << f.name;
}

TEST(extract_checksum, a_set_without_the_mark_reads_nothing_of_the_reserved_bytes)
{
    std::vector<set_member> m = members();
    for (set_member &f : m)
        f.content_crc = 0xDEADBEEF;
    install_harness h;
    h.make_set(m, cuts, marked());
    for (std::string &v : h.volumes)
        unmark(v);
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(count_of(h.status, "* * * Checksum error"), 0);
    EXPECT_EQ(h.last_status(), "Files installed : 4 (63000 bytes)");
}

}  // namespace
