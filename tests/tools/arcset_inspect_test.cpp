// arcset list and arcset verify on sets that arcset wrote, whole and
// damaged in the ways diskettes get damaged.
#include "archive/archive_format.h"
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"
#include "tests/tools/arcset_run.h"
#include "tools/set_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Splits at each newline and drops it. Empty lines are kept, which the listing test relies on, but
// text after the last newline is lost: "a\n\nb" gives "a" and "".
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// Lays volumes out as DISK1, DISK2 and so on, the counterpart of read_volumes. It writes only the
// INSTALL.ARC files, so a set put back through it has no table of contents and verify must judge
// the volumes by themselves. mkdir makes one level, so the parent of out_dir has to exist.
void write_set(const std::string &out_dir, const std::vector<std::string> &volumes)
{
    mkdir(out_dir.c_str(), 0755);
    for (std::size_t i = 0; i < volumes.size(); i++) {
        std::string dir = out_dir + "/DISK" + std::to_string(i + 1);
        mkdir(dir.c_str(), 0755);
        write_host_file(dir + "/INSTALL.ARC", volumes[i]);
    }
}

// A set of three volumes of the smallest size in s / "whole", made from s / "src";
// in stream order: A.TXT (compressed), B.BIN (stored), C.TXT (compressed).
// Returns its volumes, none when it could not be made.
std::vector<std::string> make_three_volume_set(const scratch &s)
{
    // The random bytes do not shrink, which is why B.BIN is stored. With its 40000 bytes it is
    // also longer than the 30640 stream bytes of a volume, so it runs across a disk boundary.
    make_tree(s / "src", {
                             {"A.TXT", text_corpus(50000)},
                             {"B.BIN", random_corpus(40000)},
                             {"C.TXT", text_corpus(30000)},
                         });
    if (run_arcset({"create", s / "src", s / "whole", "--volume-size", "30720"}).status != 0)
        return {};
    // Callers assert a size of three before they index, which also catches the empty result of a
    // failed create.
    return read_volumes(s / "whole");
}

TEST(arcset_list, shows_each_member_then_the_totals_and_the_volumes)
{
    scratch s;
    // The times are UTC seconds. 788832058 is 00:00:58 on 31 December 1994, shown five hours
    // earlier as 19:00:58 on the 30th. 562141800 is 06:30 on 25 October 1987 and is expected as
    // 02:30, only four hours earlier, so daylight time must still hold at that moment.
    make_tree(s / "src", {
                             {"DOC/README.TXT", "Read me first.\r\n", 788832058},
                             {"DOC/MANUAL.TXT", text_corpus(70000), 788832058},
                             {"RO.BIN", random_corpus(40000), 544600800, true},
                             {"\xC3\xA9T\xC3\xA9.TXT", "summer\n", 562141800},  // été
                         });
    ASSERT_EQ(run_arcset({"create", s / "src", s / "out", "--volume-size", "30720", "--set-name", "Listed"}).status, 0);
    std::vector<std::string> volumes = read_volumes(s / "out");
    ASSERT_EQ(volumes.size(), 3u);
    // The compressed size depends on the compressor, so it is read from the set and not written
    // into the test.
    std::uint32_t manual_stored = 0;
    {
        // The compressed member's stored size, from its header (the second member).
        const unsigned char *h = reinterpret_cast<const unsigned char *>(volumes[0].data()) + VOLUME_HEADER_SIZE +
                                 MEMBER_HEADER_SIZE;
        // The pointer skips one member header only, because the directory DOC comes first and has
        // no data. The name confirms that the layout still holds before the size is used.
        ASSERT_STREQ(reinterpret_cast<const char *>(h), "DOC\\MANUAL.TXT");
        manual_stored = get_le32(h + MH_STORED_LENGTH);
    }
    char manual_line[120];
    std::snprintf(manual_line, sizeof manual_line,
                  "file       70000  %10u  LZW     1994-12-30  19:00:58  ----A  DOC\\MANUAL.TXT", manual_stored);

    // Given the directory or one of its volume files, with the old run
    // time's zone rules.
    for (const std::string &set : {s / "out", s / "out/DISK2/INSTALL.ARC"}) {
        // A single volume file, even one from the middle, must lead to the listing of the whole
        // set, so both turns expect the same text.
        SCOPED_TRACE(set);
        arcset_result r = run_arcset({"list", set}, "", {{"TZ", "EST5EDT"}});
        ASSERT_EQ(r.status, 0) << r.err;
        // The sums follow from the members: 16 + 70000 + 40000 + 7 is 110023 bytes of content.
        // Without MANUAL.TXT, 40023 bytes are stored as they are, and its compressed size is
        // added. The last volume's length varies, so it is padded to the ten columns of its field
        // by hand.
        std::vector<std::string> expected = {
            "Type        Size      Stored  Method  Date        Time      Attr   Name",
            "dir            0           0  -       1994-12-30  19:00:00  ---D-  DOC",
            manual_line,
            "file          16          16  stored  1994-12-30  19:00:58  ----A  DOC\\README.TXT",
            "file       40000       40000  stored  1987-04-05  01:00:00  R---A  RO.BIN",
            "file           7           7  stored  1987-10-25  02:30:00  ----A  \xC3\xA9T\xC3\xA9.TXT",
            "",
            "5 members: 4 files (1 compressed), 1 directory; 110023 bytes of content, " +
                std::to_string(40023 + manual_stored) + " stored",
            "Checksums: CRC-32 of every volume and every member",
            "",
            "Disk       Bytes  Last  File                  Set name",
            "   1       30720  no    DISK1/INSTALL.ARC     Listed",
            "   2       30720  no    DISK2/INSTALL.ARC     Listed",
            "   3  " + std::string(10 - std::to_string(volumes[2].size()).size(), ' ') +
                std::to_string(volumes[2].size()) + "  yes   DISK3/INSTALL.ARC     Listed",
        };
        // Whole lines are compared, so a change in column width or order fails here as well.
        EXPECT_EQ(lines_of(r.out), expected);
    }

    ASSERT_EQ(run_arcset({"create", "--no-checksums", s / "src", s / "plain", "--volume-size", "30720"}).status, 0);
    arcset_result plain = run_arcset({"list", s / "plain"});
    EXPECT_NE(plain.out.find("\nChecksums: none (verify can check only the structure)\n"), std::string::npos)
        << plain.out;
}

// The undamaged set is verified first, so that the failures which follow can be put down to the
// damage. Each case then changes a fresh copy of the volumes in memory and writes it to its own
// directory.
TEST(arcset_verify, a_whole_set_passes_and_each_damage_is_reported_with_volume_offset_and_member)
{
    scratch s;
    const std::vector<std::string> whole = make_three_volume_set(s);
    ASSERT_EQ(whole.size(), 3u);
    {
        arcset_result r = run_arcset({"verify", s / "whole"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("whole: 3 volumes, 3 members"), std::string::npos) << r.out;
    }

    const unsigned char *first = reinterpret_cast<const unsigned char *>(whole[0].data()) + VOLUME_HEADER_SIZE;
    const std::uint32_t a_stored = get_le32(first + MH_STORED_LENGTH);
    // Two of the cases below alter compressed data or its content size and mean nothing if A.TXT
    // was stored.
    ASSERT_EQ(first[MH_COMPRESSED], 'Y');
    // Offsets in DISK1's file.
    const std::size_t a_header = VOLUME_HEADER_SIZE;
    // A.TXT opens the stream, so its header follows the volume header directly and its data
    // follows that.
    const std::size_t a_data = a_header + MEMBER_HEADER_SIZE;

    struct damage {
        const char *name;
        // Works on a copy of all volumes, so a case can swap or shorten them as well as change
        // bytes.
        std::function<void(std::vector<std::string> &)> apply;
        std::vector<std::string> expected;  // texts the report holds
    };
    // The expected numbers come from the 80-byte volume header. A full volume of 30720 bytes holds
    // 30640 stream bytes, and one cut to 20000 holds 19920. A fault found in A.TXT as a whole is
    // reported at its header, offset 80, while a cut is reported where the file now ends.
    std::vector<damage> cases = {
        {"the last volume cut short",
         [](std::vector<std::string> &v) { v[2].resize(v[2].size() - 100); },
         {"volume 3 (DISK3/INSTALL.ARC) offset " + std::to_string(whole[2].size() - 100) + ", member C.TXT: the set ends"}},
        {"volumes out of order",
         [](std::vector<std::string> &v) { std::swap(v[1], v[2]); },
         {"volume 2 (DISK2/INSTALL.ARC) offset 2: disk number 3 in the place of disk 2"}},
        {"a volume before the last cut short",
         [](std::vector<std::string> &v) { v[0].resize(20000); },
         {"volume 1 (DISK1/INSTALL.ARC) offset 20000: holds 19920 stream bytes; every volume but the last needs 30640"}},
        {"a compressed member's content size changed",
         [&](std::vector<std::string> &v) {
             // Only the declared size changes and the data stays whole, so the decoder still
             // yields 50000 bytes and the mismatch lies in the header field.
             auto *h = reinterpret_cast<unsigned char *>(v[0].data()) + a_header;
             put_le32(h + MH_CONTENT_SIZE, 50001);
         },
         {"volume 1 (DISK1/INSTALL.ARC) offset 80, member A.TXT: decodes to 50000 bytes; its content size is 50001"}},
        {"a code of a compressed member changed",
         [&](std::vector<std::string> &v) { v[0][a_data + 3 + 9 * 40 + 2] ^= 0x5A; },
         {"member A.TXT: "}},
        {"a volume header of another format",
         [](std::vector<std::string> &v) { v[1][VH_FORMAT_VERSION] = 3; },
         {"volume 2 (DISK2/INSTALL.ARC) offset 0: format version 3"}},
    };
    // The changed code lies at a_data + 365, from 3 + 9 * 40 + 2. This keeps it inside the data of
    // A.TXT, where the report must name that member. The bound leaves out the member header, so it
    // is a little stricter than needed.
    ASSERT_LT(a_data + 400, a_header + a_stored);

    int run = 0;
    for (const damage &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> volumes = whole;
        c.apply(volumes);
        // A directory for each case keeps volumes of an earlier one from being read as part of
        // this set.
        std::string out = s / ("damaged" + std::to_string(run++));
        write_set(out, volumes);
        arcset_result r = run_arcset({"verify", out});
        EXPECT_EQ(r.status, 1);
        for (const std::string &text : c.expected)
            EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(": damaged: "), std::string::npos) << r.out;
    }
}

TEST(arcset_verify, a_byte_changed_anywhere_after_a_volume_header_names_that_diskette)
{
    scratch s;
    const std::vector<std::string> whole = make_three_volume_set(s);
    ASSERT_EQ(whole.size(), 3u);

    // The first and last byte of each slice (a member header, a member's
    // data or a trailer) and one in the middle: wherever it falls, the
    // volume's checksum finds it, and the member's where it is content.
    int run = 0;
    // Nine runs, three for each volume. On a full volume of 30720 bytes the offsets are 80, 15360
    // and 30719. The header itself is left out, since a change there is reported in other words.
    for (std::size_t volume = 0; volume < whole.size(); volume++) {
        for (std::size_t offset : {VOLUME_HEADER_SIZE, whole[volume].size() / 2, whole[volume].size() - 1}) {
            std::string disk = "DISK" + std::to_string(volume + 1);
            SCOPED_TRACE(disk + " offset " + std::to_string(offset));
            std::vector<std::string> volumes = whole;
            // Flipping a single bit is the smallest change possible, and XOR ensures that the byte
            // really differs.
            volumes[volume][offset] ^= 0x01;
            std::string out = s / ("damaged" + std::to_string(run++));
            write_set(out, volumes);
            arcset_result r = run_arcset({"verify", out});
            EXPECT_EQ(r.status, 1);
            // The offset is 80 wherever the changed byte lies: a checksum over the volume tells
            // that its stream bytes differ, not which of them.
            EXPECT_NE(r.out.find(disk + " is damaged: volume " + std::to_string(volume + 1) + " (" + disk +
                                 "/INSTALL.ARC) offset 80: its "),
                      std::string::npos)
                << r.out;
            // A member can run across disks, so one bad byte may also spoil a check that ends on a
            // later disk. No line may blame that other disk. rfind with position 0 tests whether
            // the line starts with the text.
            for (const std::string &line : lines_of(r.out)) {
                if (line.find(" is damaged: ") != std::string::npos) {
                    EXPECT_EQ(line.rfind(disk + " is damaged: ", 0), 0u) << line;
                }
            }
        }
    }

    // A stored member's content: the member is named as well.
    const auto *first = reinterpret_cast<const unsigned char *>(whole[0].data()) + VOLUME_HEADER_SIZE;
    // Steps over the whole of A.TXT: its header, its stored data and the checksum trailer, which
    // is there because this set was made with checksums.
    const std::size_t b_header = VOLUME_HEADER_SIZE + MEMBER_HEADER_SIZE + get_le32(first + MH_STORED_LENGTH) +
                                 MEMBER_TRAILER_SIZE;
    // The byte to change must lie on disk 1, or the index below would run past the end of the
    // volume.
    ASSERT_LT(b_header + MEMBER_HEADER_SIZE + 100, whole[0].size());
    std::vector<std::string> volumes = whole;
    volumes[0][b_header + MEMBER_HEADER_SIZE + 100] ^= 0x40;
    write_set(s / "stored", volumes);
    arcset_result r = run_arcset({"verify", s / "stored"});
    // The reported offset is that of B.BIN's header, not of the changed byte 100 bytes into its
    // data, since the checksum covers the content as a whole.
    EXPECT_NE(r.out.find("DISK1 is damaged: volume 1 (DISK1/INSTALL.ARC) offset " + std::to_string(b_header) +
                         ", member B.BIN: its content does not match its checksum"),
              std::string::npos)
        << r.out;
}

TEST(arcset_verify, the_mark_on_each_volume_must_be_the_first_ones)
{
    scratch s;
    make_tree(s / "src", {{"A.BIN", random_corpus(70000)}});
    ASSERT_EQ(run_arcset({"create", s / "src", s / "whole", "--volume-size", "30720"}).status, 0);
    const std::vector<std::string> whole = read_volumes(s / "whole");
    // 70000 bytes that do not compress need three volumes of 30640 stream bytes, so there is a
    // later disk to hold against the first.
    ASSERT_EQ(whole.size(), 3u);
    struct mark_case {
        std::size_t volume;
        const char *expected;
    };
    // Disk 1 sets the rule, so both cases report disk 2. With the mark changed on disk 2, that
    // disk lacks it. With the mark changed on disk 1, the untouched disk 2 is the one that carries
    // a mark too many.
    for (const mark_case &c : {mark_case{1, "volume 2 (DISK2/INSTALL.ARC) offset 9: the volume header carries no "
                                            "checksum mark, though DISK1's does"},
                               mark_case{0, "volume 2 (DISK2/INSTALL.ARC) offset 9: the volume header carries the "
                                            "checksum mark, though DISK1's does not"}}) {
        SCOPED_TRACE(c.expected);
        std::vector<std::string> volumes = whole;
        // One differing byte within the mark is enough for it to count as absent.
        volumes[c.volume][VH_CHECKSUM_MARK + 4] = 0x02;  // another revision of the layout
        std::string out = s / ("mark" + std::to_string(c.volume));
        write_set(out, volumes);
        arcset_result r = run_arcset({"verify", out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
}

TEST(arcset_verify, a_set_without_checksums_is_checked_for_its_structure_only)
{
    scratch s;
    make_tree(s / "src", {{"A.BIN", random_corpus(5000)}});
    ASSERT_EQ(run_arcset({"create", "--no-checksums", s / "src", s / "plain"}).status, 0);
    std::vector<std::string> volumes = read_volumes(s / "plain");
    ASSERT_EQ(volumes.size(), 1u);
    // The member is stored, so any byte value is valid content and no length or header is
    // affected. That leaves nothing for a check of the structure to find, and verify has to pass
    // the set but say how little it could check.
    volumes[0][VOLUME_HEADER_SIZE + MEMBER_HEADER_SIZE + 10] ^= 0x01;  // a byte of the stored file
    // The rewritten set has no table of contents either, which could otherwise reveal the change.
    write_set(s / "changed", volumes);
    arcset_result r = run_arcset({"verify", s / "changed"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("whole: 1 volume, 1 member, 5000 bytes of content; the set carries no checksums, so only its "
                         "structure could be checked"),
              std::string::npos)
        << r.out;
}

TEST(arcset_verify, a_volume_that_differs_from_the_table_of_contents_is_named_and_list_shows_the_table)
{
    scratch s;
    // Stored members without checksums: only the table can find a
    // changed byte of their data.
    make_tree(s / "src", {{"A.BIN", random_corpus(50000, 1)}, {"B.BIN", random_corpus(60000, 2)}});
    // --store keeps the sizes exact, so the listing can be checked against fixed numbers: 50000 +
    // 60000 gives 110000 for both content and stored bytes.
    ASSERT_EQ(run_arcset({"create", "--no-checksums", "--store", "--volume-size", "40000", s / "src", s / "set"}).status,
              0);
    arcset_result whole = run_arcset({"verify", s / "set"});
    EXPECT_EQ(whole.status, 0) << whole.out;
    EXPECT_NE(whole.out.find("; every volume matches the table of contents\n"), std::string::npos) << whole.out;

    arcset_result list = run_arcset({"list", s / "set"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("\nTable of contents DISK1/INSTALL.TOC: set identity "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("3 volumes, 2 members: 2 files, 0 directories; 110000 bytes of content, 110000 stored; "
                            "without checksums"),
              std::string::npos)
        << list.out;
    // B.BIN's header starts on disk 2: 50094 stream bytes after A.BIN's
    // header, of which disk 1 (38976 bytes, a cluster left for the
    // table) holds 38896.
    EXPECT_NE(list.out.find("   2       11278  stored       60000       60000  -         B.BIN\n"), std::string::npos)
        << list.out;

    struct damage {
        const char *what;
        std::string file;
        // For the first case this is 30100, well past B.BIN's header at 11278 and so within its
        // data. The file of 40000 bytes is a single piece to the table, hence the reported range 0
        // to 39999.
        std::size_t offset;
        std::string said;
    } cases[] = {
        {"a byte of a stored member on disk 2", "DISK2/INSTALL.ARC", 70000 - 40000 + 100,
         "DISK2 is damaged: volume 2 (DISK2/INSTALL.ARC) offset 0: its bytes 0 to 39999 differ from the table of "
         "contents (SHA-256 of piece 1)"},
        {"a byte of the table", "DISK1/INSTALL.TOC", 200,
         "the table of contents DISK1/INSTALL.TOC cannot be read: it is damaged"},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.what);
        // The old copy has to go first: cp -r into an existing directory would place the set
        // inside it, and the damage of the previous case would remain.
        remove_tree(s / "copy");
        // Copies the whole directory where write_set would write the volumes alone, because these
        // cases need INSTALL.TOC beside them.
        ASSERT_EQ(system(("cp -r '" + s / "set" + "' '" + s / "copy" + "'").c_str()), 0);
        std::string bytes = read_host_file(s / ("copy/" + c.file));
        bytes[c.offset] = static_cast<char>(bytes[c.offset] ^ 0x10);
        ASSERT_TRUE(write_host_file(s / ("copy/" + c.file), bytes));
        arcset_result r = run_arcset({"verify", s / "copy"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
}

TEST(arcset_verify, names_the_installer_would_refuse_are_damage)
{
    struct row {
        const char *name, *shown;
    } rows[] = {
        {"..\\ESCAPE.TXT", "..\\ESCAPE.TXT"},
        {"E\x1b[31mSC.TXT", "E^[[31mSC.TXT"},
        {"TAB\tAND\x7f", "TAB^IAND^?"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.shown);
        scratch s;
        std::vector<std::string> volumes = cut_volumes(
            build_member_stream({file_member(c.name, "out of the target\n"), file_member("GOOD.TXT", "fine\n")}), {});
        write_set(s / "set", volumes);
        arcset_result r = run_arcset({"verify", s / "set"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(std::string("offset 80, member ") + c.shown + ": the installer refuses this name"),
                  std::string::npos)
            << r.out;
        // The second member is sound, so naming it would mean that one bad name spoils the verdict
        // on its neighbours.
        EXPECT_EQ(r.out.find("GOOD.TXT"), std::string::npos) << r.out;
        // The listing shows the name too, escaped like every message.
        arcset_result listed = run_arcset({"list", s / "set"});
        EXPECT_NE(listed.out.find(std::string("  ") + c.shown + "\n"), std::string::npos) << listed.out;
        // No output of either command may carry a raw control character to the terminal, apart
        // from newlines. Bytes of 0x80 and above pass whether char is signed or not: they are
        // either negative or greater than 0x20.
        for (const std::string &text : {r.out, r.err, listed.out, listed.err}) {
            for (char ch : text)
                EXPECT_FALSE((ch > 0 && ch < 0x20 && ch != '\n') || ch == 0x7f) << text;
        }
    }
}

// The installer takes a later volume only when it carries disk 1's set
// name; a set whose disk 1 has none takes any.
TEST(arcset_verify, a_volume_of_another_set_is_damage_where_disk_1_has_a_name)
{
    const std::string stream = build_member_stream({file_member("DATA.BIN", random_corpus(40000))});
    struct row {
        const char *first, *second;
        // An empty name on disk 2 still differs from ALPHA and is damage. With the empty name on
        // disk 1, the same kind of difference gives only a warning and exit status 0.
        int status;
        const char *said;
    } rows[] = {
        {"ALPHA", "BETA", 1,
         "volume 2 (DISK2/INSTALL.ARC) offset 14: names the set \"BETA\", DISK1/INSTALL.ARC \"ALPHA\": the installer "
         "refuses a volume of another set"},
        {"ALPHA", "", 1, "names the set \"\", DISK1/INSTALL.ARC \"ALPHA\""},
        {"", "BETA", 0, "warning: DISK2/INSTALL.ARC names the set \"BETA\", DISK1/INSTALL.ARC \"\""},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        scratch s;
        std::vector<std::string> volumes = cut_volumes(stream, {MIN_VOLUME_STREAM_BYTES}, volume_options{c.first});
        // Both cuts use the same stream and sizes, so the second volume taken from the other cut
        // fits in disk number and data, and only its set name is foreign.
        volumes[1] = cut_volumes(stream, {MIN_VOLUME_STREAM_BYTES}, volume_options{c.second})[1];
        write_set(s / "set", volumes);
        arcset_result r = run_arcset({"verify", s / "set"});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
}

}  // namespace

namespace {

// Names the installer puts in one place, far apart in the set's order: a
// file written twice, a file and a directory of one name.  Two directories
// of one name are one directory and no damage.
TEST(arcset_verify, names_that_are_the_same_without_regard_to_case_are_damage)
{
    scratch s;
    // The clashing names differ in case and, for doc/index.html and DOC\Index.HTML, in the
    // separator too, so both separators must count as one. The last pair has the directory before
    // the file.
    std::vector<std::string> volumes = cut_volumes(
        build_member_stream({file_member("Index.html", "first\n"), directory_member("DOC"), file_member("a.html", "a\n"),
                             directory_member("doc"), file_member("doc/index.html", "inner\n"),
                             file_member("index.html", "second\n"), file_member("DOC\\Index.HTML", "again\n"),
                             directory_member("z.html"), file_member("Z.HTML", "z\n")}),
        {});
    write_set(s / "set", volumes);
    arcset_result r = run_arcset({"verify", s / "set"});
    EXPECT_EQ(r.status, 1);
    // The later member is the one reported, and it refers back to the one that came first in the
    // stream.
    for (const char *pair : {"member index.html: the same name as member Index.html without regard to case",
                             "member DOC\\Index.HTML: the same name as member doc/index.html without regard to case",
                             "member Z.HTML: the same name as member z.html without regard to case"})
        EXPECT_NE(r.out.find(pair), std::string::npos) << pair << "\n" << r.out;
    // The colon and space matter: "member doc" alone also occurs in the expected report about
    // doc/index.html.
    EXPECT_EQ(r.out.find("member doc: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("member a.html"), std::string::npos) << r.out;
}

}  // namespace
