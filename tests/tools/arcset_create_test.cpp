// arcset create, judged by the installer: the sets it writes are extracted
// by the real extraction, and what it refuses leaves nothing behind.
#include "archive/archive_format.h"
#include "archive/checksum.h"
#include "archive/set_toc.h"
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"
#include "tests/tools/arcset_run.h"
#include "tools/set_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The member headers of a set's stream, in order.
std::vector<member_fields> members_of(const std::vector<std::string> &volumes)
{
    // A member may run from one volume into the next, so the volumes are joined without their
    // headers before parsing; at counts bytes in that joined stream.
    std::string stream;
    for (const std::string &v : volumes)
        stream += v.substr(VOLUME_HEADER_SIZE);
    std::vector<member_fields> members;
    std::size_t at = 0;
    while (at + MEMBER_HEADER_SIZE <= stream.size()) {
        member_fields f = unpack_member_header(reinterpret_cast<const unsigned char *>(stream.data() + at));
        members.push_back(f);
        at += MEMBER_HEADER_SIZE;
        // A file is followed by its stored bytes and a trailer; a directory is a header alone, so
        // the next header starts at once.
        if (!(f.mode & MEMBER_MODE_DIRECTORY))
            at += static_cast<std::size_t>(f.stored_length) + MEMBER_TRAILER_SIZE;
    }
    // Leftover bytes, or a last length that runs past the end, leave at different from the stream
    // size. EXPECT is used because ASSERT works only in functions returning void.
    EXPECT_EQ(at, stream.size());
    return members;
}

// The result points into members, so the vector has to outlive it; nullptr means no member has
// that name. Names are compared as the set stores them, with backslashes and code page 437 bytes.
const member_fields *find_member(const std::vector<member_fields> &members, const std::string &name)
{
    for (const member_fields &f : members)
        if (name == f.name)
            return &f;
    return nullptr;
}

// Ten files and one empty directory that reach different paths: text and zeros that compress,
// random bytes that do not, an empty file, an odd time, read-only and executable alone and
// together, deep nesting, and a name outside ASCII. After path and content an entry gives
// modification time, read-only and executable; a trailing slash marks a directory. Tests below
// rely on these names and counts, so a new entry needs their expected values changed too.
std::vector<tree_file> sample_tree()
{
    return {
        {"DOC/README.TXT", "Read me first.\r\n", 788832058},
        {"DOC/MANUAL.TXT", text_corpus(200000), 788832059},   // an odd second
        {"BIN/TOOL.BIN", random_corpus(50000, 7), 951782400},
        {"ZEROS.DAT", std::string(100000, '\0'), 631152000},
        {"EMPTY.DAT", "", 788832058},
        {"RO.TXT", "cannot be changed\n", 788832058, true},
        {"A/B/C/DEEP.TXT", "deep\n", 788832058},
        {"BIN/RUN.SH", "#!/bin/sh\necho run\n", 788832058, false, true},
        {"BIN/RO.SH", "#!/bin/sh\n", 788832058, true, true},
        {"CAF\xC3\x89.TXT", "accented\n", 788832058},  // É, 0x90 in code page 437
        {"EMPTY.DIR/", ""},
    };
}

// Goes through the real installer first, then looks at the raw member headers. The installed files
// show that content, times and modes survive; the headers show order, compression choice and
// attributes, which an extraction alone would not prove.
TEST(arcset_create, the_installer_extracts_every_file_byte_for_byte_with_its_time_and_mode_bits)
{
    scratch s;
    std::vector<tree_file> tree = sample_tree();
    // Even, so no rounding applies, and far in the past, so a directory still carrying the moment
    // a file was put in it fails the check.
    const std::int64_t dir_time = 788832000;
    make_tree(s / "src", tree, dir_time);
    // umask can be read only by setting it, so it is cleared for a moment and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    arcset_result r = run_arcset({"create", s / "src", s / "out"});
    ASSERT_EQ(r.status, 0) << r.err;

    install_harness h;
    h.volumes = read_volumes(s / "out");
    ASSERT_EQ(h.volumes.size(), 1u);
    EXPECT_EQ(h.run(), 0) << h.last_status();
    EXPECT_TRUE(h.prompts.empty());
    for (const tree_file &f : tree) {
        SCOPED_TRACE(f.path);
        std::string path = h.target_dir + "/" + f.path;
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (f.path.back() == '/') {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            continue;
        }
        EXPECT_EQ(h.target_file(f.path), f.content);
        // Times come back rounded down to an even second: DOC/MANUAL.TXT goes in as 788832059 and
        // is expected as 788832058.
        EXPECT_EQ(st.st_mtim.tv_sec, f.mtime - (f.mtime & 1));
        EXPECT_EQ((st.st_mode & 0222) == 0, f.read_only);
        // Execute bits follow the umask: with 022 an executable file gets 0111, with 077 it gets
        // 0100. Other files must have none.
        EXPECT_EQ(st.st_mode & 0111, f.executable ? 0111 & ~mask : 0u);
    }
    // Every directory has its source's time, though files were put in it
    // after it was made, the deepest as well as the outer ones.
    for (const char *dir : {"A", "A/B", "A/B/C", "BIN", "DOC", "EMPTY.DIR"}) {
        SCOPED_TRACE(dir);
        struct stat st{};
        ASSERT_EQ(stat((h.target_dir + "/" + dir).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, dir_time);
    }

    // Directories come before what they hold, names sorted bytewise.
    std::vector<member_fields> members = members_of(h.volumes);
    std::vector<std::string> names;
    for (const member_fields &f : members)
        names.push_back(f.name);
    // Sixteen members: the ten files and six directories, of which only EMPTY.DIR is an entry of
    // its own in the tree. BIN\RO.SH precedes BIN\RUN.SH because 'O' sorts before 'U', and the
    // accented name holds the single byte 0x90 in place of the source's two UTF-8 bytes.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "A\\B", "A\\B\\C", "A\\B\\C\\DEEP.TXT", "BIN", "BIN\\RO.SH",
                                               "BIN\\RUN.SH", "BIN\\TOOL.BIN",
                                               "CAF\x90.TXT", "DOC", "DOC\\MANUAL.TXT", "DOC\\README.TXT", "EMPTY.DAT",
                                               "EMPTY.DIR", "RO.TXT", "ZEROS.DAT"}));
    // Compression is expected where it gains: random bytes, the empty file and the 18 bytes of
    // RO.TXT are stored as they are. The read-only file adds attribute bit 0x01 to the 0x20 of the
    // other files, and a directory has 0x10 alone.
    struct { const char *name; char compressed; std::uint16_t attributes; } expected[] = {
        {"DOC\\MANUAL.TXT", 'Y', 0x20}, {"ZEROS.DAT", 'Y', 0x20}, {"BIN\\TOOL.BIN", 'N', 0x20},
        {"EMPTY.DAT", 'N', 0x20},       {"RO.TXT", 'N', 0x21},    {"DOC", 'N', 0x10},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.name);
        const member_fields *f = find_member(members, e.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->compressed_flag, e.compressed);
        EXPECT_EQ(f->attributes, e.attributes);
    }
    // The loop above asserted that this member exists, so the pointer can be followed.
    EXPECT_LT(find_member(members, "DOC\\MANUAL.TXT")->stored_length, 200000 / 2);
}

TEST(arcset_create, a_multi_volume_set_fills_each_volume_and_is_installed_across_the_prompts)
{
    scratch s;
    // 90000 random bytes do not shrink and so need about three volumes of 30720 by themselves; the
    // text pushes the set to at least four. LAST.TXT shows that a member after the split ones is
    // still found.
    std::vector<tree_file> tree = {
        {"DATA/RANDOM.BIN", random_corpus(90000, 3)},
        {"DATA/TEXT.TXT", text_corpus(150000)},
        {"LAST.TXT", "the end\n"},
    };
    make_tree(s / "src", tree);
    arcset_result r = run_arcset({"create", s / "src", s / "out", "--volume-size", "30720", "--set-name", "Test Set"});
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> volumes = read_volumes(s / "out");
    ASSERT_GE(volumes.size(), 4u);
    for (std::size_t i = 0; i < volumes.size(); i++) {
        SCOPED_TRACE(i);
        const unsigned char *h = reinterpret_cast<const unsigned char *>(volumes[i].data());
        bool last = i + 1 == volumes.size();
        // Volumes before the last must be full to the byte; the last holds what remains and has
        // just the upper limit.
        if (!last) {
            EXPECT_EQ(volumes[i].size(), 30720u);
        }
        EXPECT_LE(volumes[i].size(), 30720u);
        EXPECT_EQ(get_le16(h + VH_FORMAT_VERSION), 2);
        EXPECT_EQ(get_le16(h + VH_DISK_NUMBER), i + 1);
        EXPECT_EQ(h[VH_LAST_VOLUME], last ? 'Y' : 'N');
        EXPECT_STREQ(reinterpret_cast<const char *>(h + VH_SET_NAME), "Test Set");
    }

    install_harness h;
    h.volumes = volumes;
    EXPECT_EQ(h.run(), 0) << h.last_status();
    // The first volume is in place at the start, so a set of n volumes asks n - 1 times.
    EXPECT_EQ(h.prompts.size(), volumes.size() - 1);
    // The harness was given nothing but the volumes, so the set name in this line must have come
    // out of them.
    EXPECT_NE(std::find(h.status.begin(), h.status.end(), "Disk 2 of Test Set"), h.status.end());
    for (const tree_file &f : tree)
        EXPECT_EQ(h.target_file(f.path), f.content) << f.path;
}

// Builds the same set with and without checksums and compares the two byte by byte. A map of bytes
// that may differ is filled in two steps, volume header fields directly and member CRC fields by
// way of the joined stream; a difference anywhere else fails.
TEST(arcset_create, checksums_go_only_into_header_bytes_the_installer_does_not_read)
{
    scratch s;
    std::vector<tree_file> tree = sample_tree();
    make_tree(s / "src", tree);
    ASSERT_EQ(run_arcset({"create", s / "src", s / "marked", "--volume-size", "40000"}).status, 0);
    ASSERT_EQ(run_arcset({"create", "--no-checksums", s / "src", s / "plain", "--volume-size", "40000"}).status, 0);
    const std::vector<std::string> marked = read_volumes(s / "marked"), plain = read_volumes(s / "plain");
    ASSERT_GT(marked.size(), 1u);
    ASSERT_EQ(marked.size(), plain.size());

    // Runs from the given offset to the end: VOLUME_HEADER_SIZE leaves a volume's header out, 0
    // takes in a whole file.
    auto crc_of = [](const std::string &bytes, std::size_t from) {
        return crc32_zlib(0, reinterpret_cast<const unsigned char *>(bytes.data()) + from, bytes.size() - from);
    };
    // Where the two sets may differ: the slice CRC and the mark of each
    // volume header, the content CRC of each member header.
    std::vector<std::vector<bool>> may_differ;
    for (std::size_t i = 0; i < marked.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(marked[i].size(), plain[i].size());
        const auto *m = reinterpret_cast<const unsigned char *>(marked[i].data());
        const auto *p = reinterpret_cast<const unsigned char *>(plain[i].data());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(m + VH_CHECKSUM_MARK), 5), std::string("CK32\x01", 5));
        EXPECT_EQ(get_le32(m + VH_SLICE_CRC), crc_of(marked[i], VOLUME_HEADER_SIZE));
        // Without checksums, bytes 4 to 7 and 9 to 13 of the volume header have to be zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p + 4), 4), std::string(4, '\0'));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p + 9), 5), std::string(5, '\0'));
        may_differ.emplace_back(marked[i].size(), false);
        for (std::size_t k = 0; k < 4; k++)
            may_differ[i][VH_SLICE_CRC + k] = true;
        for (std::size_t k = 0; k < 5; k++)
            may_differ[i][VH_CHECKSUM_MARK + k] = true;
    }

    // Walk the plain stream as a reader that knows nothing of checksums;
    // each member's CRC in the marked set is its file's, and 0 in the plain.
    std::string plain_stream, marked_stream;
    for (std::size_t i = 0; i < plain.size(); i++) {
        plain_stream += plain[i].substr(VOLUME_HEADER_SIZE);
        marked_stream += marked[i].substr(VOLUME_HEADER_SIZE);
    }
    // A member header can straddle two volumes, so its CRC bytes are marked at stream offsets
    // first and carried over to volume offsets afterwards.
    std::vector<bool> stream_may_differ(plain_stream.size(), false);
    std::size_t at = 0, files = 0;
    while (at + MEMBER_HEADER_SIZE <= plain_stream.size()) {
        // One offset serves both streams and the lengths are taken from the plain one, because
        // checksums must not move or resize a member.
        member_fields f = unpack_member_header(reinterpret_cast<const unsigned char *>(plain_stream.data() + at));
        member_fields g = unpack_member_header(reinterpret_cast<const unsigned char *>(marked_stream.data() + at));
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.content_crc, 0u);
        bool directory = f.mode & MEMBER_MODE_DIRECTORY;
        if (directory) {
            EXPECT_EQ(g.content_crc, 0u);
        } else {
            files++;
            // The set's names have backslashes and code page 437 bytes, so tree names are
            // converted before comparing; the accented one alone needs more than the slash change.
            // EMPTY.DAT keeps the empty content, whose CRC-32 is 0, so a 0 there does not mean a
            // missing checksum.
            std::string content;
            for (const tree_file &t : tree) {
                std::string name = t.path;
                std::replace(name.begin(), name.end(), '/', '\\');
                if (name == "CAF\xC3\x89.TXT")
                    name = "CAF\x90.TXT";
                if (name == f.name)
                    content = t.content;
            }
            EXPECT_EQ(g.content_crc, crc_of(content, 0));
        }
        for (std::size_t k = 0; k < 4; k++)
            stream_may_differ[at + MH_CONTENT_CRC + k] = true;
        at += MEMBER_HEADER_SIZE + (directory ? 0 : static_cast<std::size_t>(f.stored_length) + MEMBER_TRAILER_SIZE);
    }
    EXPECT_EQ(at, plain_stream.size());
    // The number of files in sample_tree, which guards against a walk that skipped some.
    EXPECT_EQ(files, 10u);
    // start is the stream offset of the first byte after volume i's header, so byte k of the
    // volume is stream byte start + k - VOLUME_HEADER_SIZE. The inner loop begins past the header
    // and leaves the marks set there alone.
    for (std::size_t i = 0, start = 0; i < plain.size(); start += plain[i].size() - VOLUME_HEADER_SIZE, i++)
        for (std::size_t k = VOLUME_HEADER_SIZE; k < plain[i].size(); k++)
            may_differ[i][k] = stream_may_differ[start + k - VOLUME_HEADER_SIZE];
    for (std::size_t i = 0; i < plain.size(); i++) {
        for (std::size_t k = 0; k < plain[i].size(); k++) {
            if (!may_differ[i][k]) {
                // ASSERT stops at the first unexpected byte, since a shifted stream would
                // otherwise report thousands.
                ASSERT_EQ(marked[i][k], plain[i][k]) << "volume " << i + 1 << " offset " << k;
            }
        }
    }

    // The marked set installs byte for byte, every member checked.
    install_harness h;
    h.volumes = marked;
    EXPECT_EQ(h.run(), 0) << h.last_status();
    for (const tree_file &f : tree) {
        if (f.path.back() != '/') {
            EXPECT_EQ(h.target_file(f.path), f.content) << f.path;
        }
    }
    EXPECT_EQ(std::count_if(h.status.begin(), h.status.end(),
                            [](const std::string &t) { return t.find("Checksum") != std::string::npos; }),
              0);
}

TEST(arcset_create, the_same_source_gives_the_same_bytes_whatever_order_it_was_made_in)
{
    scratch s;
    std::vector<tree_file> tree = sample_tree();
    make_tree(s / "one", tree);
    // The second source is created in the opposite order, which can change the order a directory
    // listing returns; create has to sort that away.
    std::reverse(tree.begin(), tree.end());
    make_tree(s / "two", tree);
    for (const char *source : {"one", "two"}) {
        arcset_result r = run_arcset({"create", s / source, s / (std::string("out-") + source), "--volume-size", "40000"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> one = read_volumes(s / "out-one");
    // More than one volume, so the places where the stream is split are compared too.
    EXPECT_GT(one.size(), 1u);
    EXPECT_EQ(one, read_volumes(s / "out-two"));
    std::string table = read_host_file(s / "out-one/DISK1/INSTALL.TOC");
    EXPECT_FALSE(table.empty());
    // The tables match as well, so they cannot depend on the source or output path, which differ
    // between the runs.
    EXPECT_EQ(table, read_host_file(s / "out-two/DISK1/INSTALL.TOC"));
}

TEST(arcset_create, the_table_of_contents_says_what_the_set_holds_and_no_toc_leaves_it_out)
{
    // Reads the table back and checks its claims against the volumes themselves: sizes, digests,
    // member list and offsets. Both rounds, with and without checksums, write to the same output
    // directory, which is why --force is among the arguments.
    scratch s;
    make_tree(s / "src", sample_tree());
    for (bool checksums : {true, false}) {
        SCOPED_TRACE(checksums ? "with checksums" : "without");
        std::vector<std::string> args = {"create", s / "src", s / "out", "--volume-size", "40000", "--set-name",
                                         "Listed", "--force"};
        if (!checksums)
            args.push_back("--no-checksums");
        ASSERT_EQ(run_arcset(args).status, 0);
        std::vector<std::string> volumes = read_volumes(s / "out");
        ASSERT_GT(volumes.size(), 2u);
        // The table's length enters the expected size of the first volume below: 1500 bytes, for
        // instance, would take (1500 + 1023) / 1024 = 2 clusters and leave 40000 - 2048 = 37952
        // for the volume.
        std::string bytes = read_host_file(s / "out/DISK1/INSTALL.TOC");
        set_toc toc;
        std::string why;
        ASSERT_TRUE(toc_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &toc, &why)) << why;
        EXPECT_EQ(toc.set_name, "Listed");
        EXPECT_EQ(toc.checksums, checksums);
        // DISK1 keeps the table's clusters of 1024 bytes; the others are
        // full.
        EXPECT_EQ(volumes[0].size(), 40000u - (bytes.size() + 1023) / 1024 * 1024);
        EXPECT_EQ(volumes[1].size(), 40000u);
        ASSERT_EQ(toc.volumes.size(), volumes.size());
        for (std::size_t i = 0; i < volumes.size(); i++) {
            SCOPED_TRACE(i + 1);
            EXPECT_EQ(toc.volumes[i].size, volumes[i].size());
            unsigned char digest[SHA256_SIZE];
            sha256(volumes[i].data(), volumes[i].size(), digest);
            EXPECT_EQ(hex_digest(toc.volumes[i].digest.data(), SHA256_SIZE), hex_digest(digest, SHA256_SIZE));
            // The first piece is piece_size bytes long, or the whole volume if that is shorter.
            sha256(volumes[i].data(), std::min<std::size_t>(volumes[i].size(), toc.piece_size), digest);
            EXPECT_EQ(hex_digest(toc.volumes[i].pieces[0].data(), SHA256_SIZE), hex_digest(digest, SHA256_SIZE));
        }
        // Every member as its header says, found where the table puts it.
        std::vector<member_fields> members = members_of(volumes);
        ASSERT_EQ(toc.members.size(), members.size());
        std::uint64_t content = 0;
        for (std::size_t i = 0; i < members.size(); i++) {
            const toc_member &t = toc.members[i];
            const member_fields &f = members[i];
            SCOPED_TRACE(f.name);
            bool directory = (f.mode & MEMBER_MODE_DIRECTORY) != 0;
            EXPECT_EQ(t.name, f.name);
            // The directory test comes first, because a directory's header has a compressed flag
            // too, 'N', which would otherwise read as 'S'.
            EXPECT_EQ(t.kind, directory ? 'D' : f.compressed_flag == 'Y' ? 'Z' : 'S');
            EXPECT_EQ(t.content_size, static_cast<std::uint32_t>(f.content_size));
            EXPECT_EQ(t.stored_length, directory ? 0u : static_cast<std::uint32_t>(f.stored_length));
            EXPECT_EQ(t.crc, checksums ? f.content_crc : 0u);
            // start_disk counts from 1. at() throws on a disk outside the set, which fails the
            // test instead of reading past the vector.
            const std::string &volume = volumes.at(t.start_disk - 1u);
            ASSERT_LT(t.header_offset + 4u, volume.size());
            // The header may run on to the next disk; its name's first
            // bytes are where the table says.
            std::string start = std::string(f.name).substr(0, 4);
            // The header begins with the name, so header_offset is where the name starts. A name
            // under four characters is compared at its own length, one byte for A.
            EXPECT_EQ(volume.compare(t.header_offset, start.size(), start), 0);
            content += t.content_size;
        }
        EXPECT_EQ(toc.content_bytes, content);

        // Without a table nothing is reserved on DISK1, so its volume is full at 40000. The first
        // round adds --store here and the second --no-checksums, so the rule is seen with both.
        ASSERT_EQ(run_arcset({"create", s / "src", s / "plain", "--volume-size", "40000", "--set-name", "Listed",
                              "--force", "--no-toc", checksums ? "--store" : "--no-checksums"})
                      .status,
                  0);
        EXPECT_FALSE(host_exists(s / "plain/DISK1/INSTALL.TOC"));
        EXPECT_EQ(read_volumes(s / "plain").front().size(), 40000u);
    }
    // --force with --no-toc takes away the table of the set it replaces.
    ASSERT_EQ(run_arcset({"create", s / "src", s / "out", "--volume-size", "40000", "--force", "--no-toc"}).status, 0);
    EXPECT_FALSE(host_exists(s / "out/DISK1/INSTALL.TOC"));
}

TEST(arcset_create, options_shape_the_members_and_the_volume_files)
{
    scratch s;
    make_tree(s / "src", {{"TEXT.TXT", text_corpus(60000)}, {"ZEROS.DAT", std::string(5000, '\0')}});
    std::string installer = s / "installer-program";
    write_host_file(installer, random_corpus(5000, 9));

    // flags is the code width plus 0x80 for block mode: no options gives 0x8C, so 12 bits with
    // block mode is the default, 9 bits gives 0x89, and 10 bits without block mode 0x0A. The 0 of
    // --store is not compared, as there is no compressed data to look at.
    struct {
        std::vector<std::string> options;
        std::string volume_name;
        char compressed;
        int flags;  // the compressed members' header flags byte
    } cases[] = {
        {{}, "INSTALL.ARC", 'Y', 0x8C},
        {{"--bits", "9"}, "INSTALL.ARC", 'Y', 0x89},
        {{"--bits", "10", "--no-block"}, "INSTALL.ARC", 'Y', 0x0A},
        {{"--store"}, "INSTALL.ARC", 'N', 0},
        {{"--name", "PRODUCT.ARC", "--installer", installer}, "PRODUCT.ARC", 'Y', 0x8C},
    };
    int run = 0;
    for (const auto &c : cases) {
        // Numbered by case; the last one, with --installer, is out4 and is looked at again after
        // the loop.
        std::string out = s / ("out" + std::to_string(run++));
        SCOPED_TRACE(out);
        std::vector<std::string> args = {"create", s / "src", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        arcset_result r = run_arcset(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> volumes = read_volumes(out, c.volume_name);
        ASSERT_EQ(volumes.size(), 1u);
        std::string stream = volumes[0].substr(VOLUME_HEADER_SIZE);
        for (const member_fields &f : members_of(volumes)) {
            EXPECT_EQ(f.compressed_flag, c.compressed) << f.name;
        }
        // Two signature bytes open compressed data, so the flags byte is at index 2. TEXT.TXT
        // sorts first and has no directory above it, so its header opens the stream.
        if (c.compressed == 'Y') {
            // The first member's data begins right after its header.
            EXPECT_EQ(static_cast<unsigned char>(stream[MEMBER_HEADER_SIZE + 2]), c.flags);
        }

        install_harness h;
        h.volumes = volumes;
        EXPECT_EQ(h.run(), 0);
        EXPECT_EQ(h.target_file("TEXT.TXT"), text_corpus(60000));
        EXPECT_EQ(h.target_file("ZEROS.DAT"), std::string(5000, '\0'));
    }

    // The installer opens its own name with .ARC appended.
    std::string copied = s / "out4/DISK1/PRODUCT";
    // Under --name PRODUCT.ARC the copy of the installer is called PRODUCT; its content is
    // unchanged and it can be executed.
    EXPECT_EQ(read_host_file(copied), read_host_file(installer));
    EXPECT_EQ(access(copied.c_str(), X_OK), 0);
}

TEST(arcset_create, the_installer_copy_leaves_room_on_the_first_diskette)
{
    // The installer, and its window module beside it as a build or an
    // installation holds it (lib/.../installer/ is covered by the program
    // tests' lookup).
    struct copy {
        // room is what the copies and the table take from DISK1 in whole clusters: 40000 bytes
        // become 40960 and 9000 become 9216. With the table's 1024 that leaves 100000 - 41984 =
        // 58016, or 100000 - 51200 = 48800 with the window module, the figures in the reports.
        const char *what;
        std::vector<std::string> options;
        std::uint64_t room;   // taken on DISK1
        const char *report;   // what arcset says of it
    } copies[] = {
        // The table of contents takes one cluster beside them.
        {"the installer alone", {}, 40960 + 1024,
         "DISK1: INSTALL takes 40960 bytes, INSTALL.TOC 1024 bytes; the volume beside them at most 58016 bytes"},
        {"with its window module", {"--installer-windows"}, 40960 + 9216 + 1024,
         "DISK1: INSTALL takes 40960 bytes, libinstaller-qt.so 9216 bytes, INSTALL.TOC 1024 bytes; the volume beside "
         "them at most 48800 bytes"},
    };
    for (const copy &c : copies) {
        SCOPED_TRACE(c.what);
        scratch s;
        // Random data does not compress, so the number of volumes can be foretold: 200000 bytes
        // and a few headers fill the rest of DISK1, one whole volume and part of a third.
        make_tree(s / "src", {{"RANDOM.BIN", random_corpus(200000, 5)}});
        make_tree(s / "bin", {{"install", random_corpus(40000, 6)}, {"libinstaller-qt.so", random_corpus(9000, 7)}});
        std::vector<std::string> args = {"create", s / "src", s / "out", "--volume-size", "100000", "--installer",
                                         s / "bin/install"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        arcset_result r = run_arcset(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string(c.report) + "\n"), std::string::npos) << r.out;
        std::vector<std::string> volumes = read_volumes(s / "out");
        ASSERT_EQ(volumes.size(), 3u);
        // 40000 bytes take 40 clusters of 1024, 9000 bytes 9.
        EXPECT_EQ(volumes[0].size(), 100000u - c.room);
        EXPECT_EQ(volumes[1].size(), 100000u);
        // The module lies beside the installer in both cases; the option alone decides whether it
        // is copied.
        EXPECT_EQ(host_exists(s / "out/DISK1/libinstaller-qt.so"), !c.options.empty());
        if (!c.options.empty()) {
            EXPECT_EQ(read_host_file(s / "out/DISK1/libinstaller-qt.so"), random_corpus(9000, 7));
        }
        install_harness h;
        h.volumes = volumes;
        EXPECT_EQ(h.run(), 0);
        EXPECT_EQ(h.target_file("RANDOM.BIN"), random_corpus(200000, 5));
    }
}

TEST(arcset_create, force_replaces_a_set_and_takes_away_its_surplus_volumes)
{
    scratch s;
    make_tree(s / "big", {{"RANDOM.BIN", random_corpus(100000, 1)}});
    make_tree(s / "small", {{"SMALL.TXT", "small\n"}});
    // 100000 random bytes at 30720 a volume need at least four, so DISK2 and DISK3 exist here and
    // become surplus once the small set fits on one.
    ASSERT_EQ(run_arcset({"create", s / "big", s / "out", "--volume-size", "30720"}).status, 0);
    ASSERT_GT(read_volumes(s / "out").size(), 2u);
    // A foreign file has to keep DISK2 in place, while DISK3, which holds nothing else, goes.
    write_host_file(s / "out/DISK2/NOTES", "kept: not part of a set");

    arcset_result r = run_arcset({"create", s / "small", s / "out", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> volumes = read_volumes(s / "out");
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_FALSE(host_exists(s / "out/DISK3"));
    EXPECT_EQ(read_host_file(s / "out/DISK2/NOTES"), "kept: not part of a set");
    install_harness h;
    h.volumes = volumes;
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.target_file("SMALL.TXT"), "small\n");
    EXPECT_FALSE(host_exists(h.target_dir + "/RANDOM.BIN"));
}

TEST(arcset_create, refusals_write_nothing_and_say_why)
{
    // setup builds the source in a fresh scratch directory for its case; source names what is
    // passed to create, "src" unless a case sets another.
    struct refusal {
        const char *name;
        std::function<void(const scratch &)> setup;
        std::vector<std::string> options;
        std::string message;
        const char *source = "src";
    };
    // The first case puts the 4 characters of DIR/ before 50 of these, which makes 54: the limit
    // of 53 counts the whole path, not its last part.
    std::string long_name(54, 'N');
    std::vector<refusal> cases = {
        {"name of 54 characters", [&](const scratch &s) { make_tree(s / "src", {{"DIR/" + long_name.substr(4), "x"}}); },
         {}, "longer than 53"},
        {"name outside code page 437", [](const scratch &s) { make_tree(s / "src", {{"\xE6\x97\xA5.TXT", "x"}}); }, {},
         "code page 437"},
        {"name with a backslash", [](const scratch &s) { make_tree(s / "src", {{"A\\B", "x"}}); }, {}, "'\\'"},
        {"name with ESC, shown escaped", [](const scratch &s) { make_tree(s / "src", {{"E\x1b[2JSC", "x"}}); }, {},
         "'E^[[2JSC': its name holds a control character"},
        {"name with DEL", [](const scratch &s) { make_tree(s / "src", {{"D\x7f", "x"}}); }, {}, "control character"},
        {"file of 2 GiB",
         [](const scratch &s) {
             make_tree(s / "src", {{"SMALL.TXT", "x"}});
             // ftruncate extends the file without writing data, so 2^31 bytes cost next to no disk
             // where sparse files are supported. That is one more than 2147483647, the largest
             // signed 32-bit value.
             int fd = open((s / "src/HUGE.BIN").c_str(), O_WRONLY | O_CREAT, 0644);
             ASSERT_EQ(ftruncate(fd, std::int64_t{1} << 31), 0);
             close(fd);
         },
         {}, "2 GiB or more"},
        {"set name of 66 characters", [](const scratch &s) { make_tree(s / "src", {{"A.TXT", "x"}}); },
         {"--set-name", std::string(66, 'S')}, "at most 65"},
        {"source that is a file", [](const scratch &s) { write_host_file(s / "file", "x"); }, {}, "is not a directory",
         "file"},
        {"source that does not exist", [](const scratch &) {}, {}, "No such file", "missing"},
        {"volume size too small", [](const scratch &s) { make_tree(s / "src", {{"A.TXT", "x"}}); },
         {"--volume-size", "30719"}, "too small"},
        {"installer too large for the first diskette",
         [](const scratch &s) {
             make_tree(s / "src", {{"A.TXT", "x"}});
             write_host_file(s / "install", std::string(40000, 'i'));
         },
         {"--volume-size", "60000", "--installer", "INSTALLER"}, "too little room"},
        {"installer and window module together too large",
         [](const scratch &s) {
             // Either file takes 20 clusters, 20480 bytes. One of them would leave 39520 of the
             // 60000, both together leave 19040.
             make_tree(s / "src", {{"A.TXT", "x"}});
             write_host_file(s / "install", std::string(20000, 'i'));
             write_host_file(s / "libinstaller-qt.so", std::string(20000, 'm'));
         },
         {"--volume-size", "60000", "--installer", "INSTALLER", "--installer-windows"},
         "INSTALL takes 20480 bytes, libinstaller-qt.so 20480 bytes: that leaves too little room"},
        {"window module not found",
         [](const scratch &s) {
             make_tree(s / "src", {{"A.TXT", "x"}});
             write_host_file(s / "install", "i");
         },
         {"--installer", "INSTALLER", "--installer-windows"}, "libinstaller-qt.so is neither beside the program"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        c.setup(s);
        std::vector<std::string> args = {"create", s / c.source, s / "out"};
        // INSTALLER stands for a path that is not known until the case has its scratch directory.
        for (const std::string &o : c.options)
            args.push_back(o == "INSTALLER" ? s / "install" : o);
        arcset_result r = run_arcset(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Control characters in names have to be shown in visible form, so that a raw ESC does not
        // reach the terminal.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
        EXPECT_TRUE(r.out.empty());
        // Not even the output directory may be left behind.
        EXPECT_FALSE(host_exists(s / "out"));
    }
}

// Names that the installer would write to one place are refused wherever
// they stand in the sort order and in the tree, each of them, and every
// refusal is listed unless --max-refusals says otherwise.
TEST(arcset_create, names_the_same_without_regard_to_case_are_all_refused_and_every_refusal_listed)
{
    scratch s;
    // Bytewise, capitals sort before small letters, so INDEX.HTML comes before Index.html, and
    // a.html stands between that and index.html. The equal names are therefore not all neighbours,
    // yet both later ones are reported against the first. Doc and doc collide as directories and
    // again through the file in them.
    std::vector<tree_file> tree = {{"Index.html", "I"}, {"a.html", "a"}, {"index.html", "i"}, {"z.html", "z"},
                                   {"INDEX.HTML", "II"}, {"Doc/x.txt", "x"}, {"doc/X.TXT", "X"}};
    // The 5 characters of MANY/, 50 of n and one or two digits make 56 or 57, over the limit of
    // 53.
    for (int i = 0; i < 25; i++)
        tree.push_back({"MANY/" + std::string(50, 'n') + std::to_string(i), "n"});
    make_tree(s / "src", tree);
    arcset_result r = run_arcset({"create", s / "src", s / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(host_exists(s / "out"));
    for (const char *line : {"arcset: 'index.html': the same name as 'INDEX.HTML' without regard to case",
                             "arcset: 'Index.html': the same name as 'INDEX.HTML' without regard to case",
                             "arcset: 'doc': the same name as 'Doc' without regard to case",
                             "arcset: 'doc/X.TXT': the same name as 'Doc/x.txt' without regard to case"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(r.err.find("'a.html'"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("'z.html'"), std::string::npos) << r.err;
    // 4 pairs and 25 names too long: every one listed.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4 + 25 + 1) << r.err;
    // This summary is the one line beyond the 29 refusals.
    EXPECT_NE(r.err.find("nothing written: 29 entries of"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("more"), std::string::npos) << r.err;

    arcset_result few = run_arcset({"create", s / "src", s / "out", "--max-refusals", "3"});
    EXPECT_EQ(few.status, 1);
    // Three refusals, a line for the other 29 - 3 = 26, and the summary.
    EXPECT_EQ(std::count(few.err.begin(), few.err.end(), '\n'), 3 + 2) << few.err;
    EXPECT_NE(few.err.find("arcset: and 26 more\n"), std::string::npos) << few.err;
}

TEST(arcset_create, an_existing_set_is_kept_without_force)
{
    scratch s;
    make_tree(s / "src", {{"A.TXT", "first\n"}});
    ASSERT_EQ(run_arcset({"create", s / "src", s / "out"}).status, 0);
    std::vector<std::string> before = read_volumes(s / "out");
    // B.TXT joins A.TXT in the source, so a set written over the old one would have other bytes
    // and the last comparison would show it.
    make_tree(s / "src", {{"B.TXT", "second\n"}});
    arcset_result r = run_arcset({"create", s / "src", s / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already holds a set"), std::string::npos) << r.err;
    EXPECT_EQ(read_volumes(s / "out"), before);
}

TEST(arcset_create, an_output_directory_inside_the_source_is_left_out)
{
    scratch s;
    // The output directory exists before the run, so a walk of the source meets it; taken in, the
    // set would hold its own output directory as a member.
    make_tree(s / "src", {{"A.TXT", "a\n"}, {"out/", ""}});
    arcset_result r = run_arcset({"create", s / "src", s / "src/out"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> volumes = read_volumes(s / "src/out");
    ASSERT_EQ(volumes.size(), 1u);
    std::vector<member_fields> members = members_of(volumes);
    // out is absent even as an empty directory, though empty directories elsewhere in a source are
    // kept as members.
    ASSERT_EQ(members.size(), 1u);
    EXPECT_STREQ(members[0].name, "A.TXT");
}

}  // namespace
