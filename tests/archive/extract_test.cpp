// Member extraction: what lands in the target directory, the messages in
// the status line, and the result, for whole, cut and damaged sets.
#include "archive/extract.h"
#include "platform/files.h"
#include "tests/support/extraction_run.h"
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"

#include <climits>
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds text of exactly n bytes from a fixed word list, stepped by a multiplicative generator
// whose unsigned arithmetic wraps. The same n and seed give the same bytes, so a test can call it
// again for the expected content instead of keeping a copy; two sizes with one seed share their
// beginning.
std::string text_of(std::size_t n, unsigned seed = 1)
{
    static const char *words[] = {"archive ", "volume ", "diskette ", "member ", "install ", "setup ", "drive ", "\n"};
    std::string s;
    // The assignment advances the seed first, then bits 16 to 18 of the new value pick one of the
    // eight words. The mask of 7 depends on the list having eight entries.
    while (s.size() < n)
        s += words[(seed = seed * 1103515245 + 12345) >> 16 & 7];
    // The loop stops at or past n, so the last word is usually cut in the middle; for n of 0 the
    // loop does not run and the result is empty.
    s.resize(n);
    return s;
}

// Uses lstat, so a symbolic link counts as present even when what it points to does not exist.
bool host_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Finds the stream offset of a member's header by building the stream of the members before it and
// taking its length. Index 0 gives 0, and an index equal to the member count gives the length of
// the whole stream.
std::size_t header_at(const std::vector<set_member> &members, std::size_t index)
{
    std::vector<set_member> before(members.begin(), members.begin() + static_cast<long>(index));
    return build_member_stream(before).size();
}

// Compares the whole status list, so an extra, missing or reordered message fails too. The names
// appear with the slashes they were given, and the total is 16 + 70000 + 0 + 5000 = 75016 bytes
// over five members, the directory counting as one of them.
TEST(extract, recreates_directories_stored_and_compressed_files)
{
    install_harness h;
    std::vector<set_member> members = {
        directory_member("DOC"),
        file_member("DOC\\README.TXT", "Read me first.\r\n"),
        file_member("BIN/TOOL.EXE", text_of(70000), true),  // a parent that no member creates
        file_member("EMPTY.DAT", ""),
        file_member("LICENSE", text_of(5000, 7)),
    };
    h.make_set(members);
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.target_file("DOC/README.TXT"), "Read me first.\r\n");
    EXPECT_EQ(h.target_file("BIN/TOOL.EXE"), text_of(70000));
    EXPECT_TRUE(host_exists(h.target_dir + "/EMPTY.DAT"));
    EXPECT_EQ(h.target_file("EMPTY.DAT"), "");
    EXPECT_EQ(h.target_file("LICENSE"), text_of(5000, 7));
    EXPECT_EQ(h.status, (std::vector<std::string>{
                            "Disk number 1",
                            "Installing DOC (0)",
                            "Installing DOC\\README.TXT (16)",
                            "Installing BIN/TOOL.EXE (70000)",
                            "Installing EMPTY.DAT (0)",
                            "Installing LICENSE (5000)",
                            "Files installed : 5 (75016 bytes)",
                        }));
    EXPECT_TRUE(h.prompts.empty());
}

TEST(extract, an_empty_stream_installs_nothing_and_succeeds)
{
    install_harness h;
    h.make_set({});
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.last_status(), "Files installed : 0 (0 bytes)");
}

// The directory adds one to the count and nothing to the bytes: 10 + 20 + 30 = 60 over four
// members.
TEST(extract, summary_counts_every_member_and_its_content_size)
{
    install_harness h;
    h.make_set({file_member("A", std::string(10, 'a')), file_member("B", std::string(20, 'b')), directory_member("D"),
                file_member("C", std::string(30, 'c'))});
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.last_status(), "Files installed : 4 (60 bytes)");
}

// If the 5000 bytes claimed here were believed, the header of D\F would be passed over as data and
// the file would not appear. Its arrival shows that the next header is read straight after the
// directory's own.
TEST(extract, a_directory_member_takes_no_data_and_no_trailer_whatever_its_header_says)
{
    install_harness h;
    set_member d = directory_member("D");
    d.stored_length = 5000;
    d.compressed_flag = 'Y';
    h.make_set({d, file_member("D\\F", "after")});
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.target_file("D/F"), "after");
}

// The old content of OLD.TXT is longer than the new, so writing over it without shortening the
// file would leave a tail and fail the comparison. RO.TXT has no write permission on the host,
// which must not stop the replacement.
TEST(extract, existing_files_are_overwritten_even_when_read_only)
{
    install_harness h;
    write_host_file(h.target_dir + "/OLD.TXT", "old contents, longer than the new");
    write_host_file(h.target_dir + "/RO.TXT", "old");
    chmod((h.target_dir + "/RO.TXT").c_str(), 0444);
    h.make_set({file_member("OLD.TXT", "new"), file_member("RO.TXT", "replaced")});
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.target_file("OLD.TXT"), "new");
    EXPECT_EQ(h.target_file("RO.TXT"), "replaced");
}

TEST(extract, a_file_that_cannot_be_created_is_skipped_and_not_counted)
{
    install_harness h;
    // PLAIN is a file, so nothing can be created below it; the data of the
    // compressed member is skipped as plain bytes.
    h.make_set({file_member("PLAIN", "x"), file_member("PLAIN\\INNER.TXT", text_of(40000), true), file_member("NEXT", "next")});
    // A member that cannot be created does not change the result, which stays 0; the failure is
    // told through the status line and the two globals checked below.
    EXPECT_EQ(h.run(), 0);
    // NEXT arrives intact only if the skip passed over exactly the stored length and the trailer
    // of the failed member.
    EXPECT_EQ(h.target_file("NEXT"), "next");
    EXPECT_NE(std::find(h.status.begin(), h.status.end(), "* * * Can't create PLAIN\\INNER.TXT"), h.status.end());
    // The 40000 bytes of the failed member are left out: 1 byte for PLAIN and 4 for NEXT.
    EXPECT_EQ(h.last_status(), "Files installed : 2 (5 bytes)");
    EXPECT_EQ(members_not_installed, 1);
    EXPECT_STREQ(first_not_installed, "PLAIN\\INNER.TXT");
}

// The second member differs from the directory in case alone, so it must meet the same directory
// although the host may tell the two names apart. Both failures are counted, but
// first_not_installed keeps the first name.
TEST(extract, a_file_member_named_like_an_existing_directory_is_not_installed)
{
    install_harness h;
    ASSERT_EQ(mkdir((h.target_dir + "/SUB").c_str(), 0755), 0);
    ASSERT_EQ(DosSetPathAttributes("C:\\TARGET\\SUB", FILE_DIRECTORY | FILE_READONLY), NO_ERROR);
    h.make_set({file_member("SUB", "a file"), file_member("sub", "another")});
    EXPECT_EQ(h.run(), 0);
    EXPECT_NE(std::find(h.status.begin(), h.status.end(), "* * * Can't create SUB"), h.status.end());
    EXPECT_NE(std::find(h.status.begin(), h.status.end(), "* * * Can't create sub"), h.status.end());
    struct stat st;
    // The directory itself must survive: neither removed to make room for the file nor replaced by
    // it.
    ASSERT_EQ(lstat((h.target_dir + "/SUB").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(members_not_installed, 2);
    EXPECT_STREQ(first_not_installed, "SUB");
    EXPECT_EQ(h.temporaries(), "");
}

// One place to cut the stream and what must follow. The cut counts stream bytes, without the
// volume header; summary tells whether the last status text is the "Files installed" line.
struct cut_case {
    const char *name;
    std::size_t cut;          // stream bytes kept
    std::int16_t result;
    int eof_messages;
    bool summary;
};

// Holds no state of its own; it exists to carry the cut_case parameter.
class cut_stream_test : public ::testing::TestWithParam<cut_case> {};

// Members: "ONE" (10 bytes), "TWO" (100 stored bytes), "SUB" (directory).
const std::vector<set_member> &cut_members()
{
    static const std::vector<set_member> members = {file_member("ONE", std::string(10, '1')), file_member("TWO", text_of(100)),
                                                    directory_member("SUB")};
    return members;
}

// Every cut lies behind the end of ONE, so ONE must be whole in each case, however the run ends.
TEST_P(cut_stream_test, ends_with_the_message_and_result_for_the_place)
{
    const cut_case &c = GetParam();
    install_harness h;
    std::string stream = build_member_stream(cut_members()).substr(0, c.cut);
    // With no cut positions the shortened stream makes a single volume, so its end is the end of
    // the set.
    h.volumes = cut_volumes(stream, {});
    EXPECT_EQ(h.run(), c.result);
    EXPECT_EQ(std::count(h.status.begin(), h.status.end(), "* * * Unexpected EOF in A:\\INSTALL.arc"),
              c.eof_messages);
    EXPECT_EQ(h.last_status().rfind("Files installed", 0) == 0, c.summary);
    EXPECT_EQ(h.target_file("ONE"), std::string(10, '1'));
}

// ONE takes a 92-byte header, 10 bytes of data and a 2-byte trailer, which puts TWO's header at
// 104.
const std::size_t two = 92 + 10 + 2;  // where TWO's header begins

// The set ends at 154, 236, 296, 297 and 298. At 236, 40 of TWO's 100 data bytes are there, and
// the message comes twice: from the copy and again where the trailer is due. At 298 TWO is
// complete and SUB's header is missing altogether, which counts as the normal end of a stream, so
// the result is 0 with a summary.
INSTANTIATE_TEST_SUITE_P(
    cases, cut_stream_test,
    ::testing::Values(cut_case{"inside_a_header", two + 50, 1, 1, false},
                      cut_case{"inside_stored_data", two + 92 + 40, 2, 2, false},
                      cut_case{"before_the_trailer", two + 92 + 100, 2, 1, false},
                      cut_case{"inside_the_trailer", two + 92 + 101, 2, 1, false},
                      cut_case{"at_a_member_boundary", two + 92 + 102, 0, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Moves the two volume cuts through each kind of place a member has, so that every piece is at
// some point read in two halves. The random tail of PACKED.TXT keeps its compressed form large.
TEST(extract, a_three_volume_set_cut_anywhere_installs_byte_for_byte)
{
    std::vector<set_member> members = {
        file_member("FIRST.BIN", text_of(31000, 3)),
        file_member("PACKED.TXT", text_of(60000, 4) + random_corpus(40000), true),
        file_member("STORED.BIN", text_of(40000, 5)),
        directory_member("LAST"),
        file_member("LAST\\TAIL.TXT", "tail"),
    };
    const std::string stream = build_member_stream(members);
    const std::size_t packed = header_at(members, 1);
    const std::size_t stored = header_at(members, 2);
    const std::size_t tail = header_at(members, 4);
    // The first case puts its second cut 30700 bytes into the compressed data; were that data
    // shorter, the cut would fall in a later part of the stream and the case would test something
    // else.
    ASSERT_GT(stored - packed, 92u + 30700 + 2) << "the compressed member must outgrow a volume";
    // Cuts: inside a member header, inside compressed data, inside stored
    // data, inside a trailer; each volume keeps at least the first read.
    struct { const char *where; std::size_t first, second; } cuts[] = {
        {"header, compressed data", packed + 40, packed + 92 + 30700},
        {"compressed data, stored data", packed + 92 + 5000, stored + 92 + 30000},
        {"stored data, trailer", stored + 92 + 100, stored + 92 + 40000 + 1},
        {"trailer, header of the last", stored - 1, tail + 91},
    };
    for (const auto &cut : cuts) {
        SCOPED_TRACE(cut.where);
        install_harness h;
        // Both checks concern the volumes that are followed by another, since one shorter than
        // this would be taken for a damaged disk. The last volume has no such minimum and may be
        // tiny.
        ASSERT_GE(cut.first, MIN_VOLUME_STREAM_BYTES);
        ASSERT_GE(cut.second - cut.first, MIN_VOLUME_STREAM_BYTES);
        h.volumes = cut_volumes(stream, {cut.first, cut.second}, volume_options{"Test Set"});
        EXPECT_EQ(h.run(), 0);
        // Three volumes need two disk changes, and each must prompt once.
        EXPECT_EQ(h.prompts.size(), 2u);
        // Compared inside EXPECT_TRUE so that a failure does not print tens of thousands of bytes.
        EXPECT_TRUE(h.target_file("FIRST.BIN") == text_of(31000, 3));
        EXPECT_TRUE(h.target_file("PACKED.TXT") == text_of(60000, 4) + random_corpus(40000));
        EXPECT_TRUE(h.target_file("STORED.BIN") == text_of(40000, 5));
        EXPECT_EQ(h.target_file("LAST/TAIL.TXT"), "tail");
        // 31000 + 100000 + 40000 + 0 + 4 bytes; the directory is the fifth member.
        EXPECT_EQ(h.last_status(), "Files installed : 5 (171004 bytes)");
    }
}

// The cut at 31000 falls inside the data of the only member. After the change its name is shown as
// continued rather than as a second "Installing" line, and the member is counted once.
TEST(extract, the_member_being_read_is_named_after_a_disk_change)
{
    install_harness h;
    std::vector<set_member> members = {file_member("BIG.BIN", text_of(60000))};
    h.volumes = cut_volumes(build_member_stream(members), {31000}, volume_options{"Test Set"});
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.status, (std::vector<std::string>{"Disk number 1", "Installing BIG.BIN (60000)",
                                                  "Disk 2 of Test Set", "BIG.BIN continued.",
                                                  "Files installed : 1 (60000 bytes)"}));
}

// A.BIN ends 2046 bytes before the end of the first volume's first read:
// its data and trailer lie in the bytes the reader offers before it needs
// the next volume, and the change comes where the next header begins.
const std::vector<set_member> &two_members()
{
    static const std::vector<set_member> members = {file_member("A.BIN", text_of(28500)), file_member("B.BIN", text_of(40000, 9))};
    return members;
}
// Fifteen blocks of 2048 bytes are 30720; less the 80-byte volume header, that leaves 30640 stream
// bytes.
const std::size_t end_of_first_read = 30640;

// Cancel gives result 1 at both places, and the summary is still the last text. The difference is
// the message: a stored member broken off in its data reports the unexpected end, while a stop
// between members has nothing to report.
TEST(extract, cancel_at_a_prompt_ends_the_installation_with_its_summary)
{
    const std::string stream = build_member_stream(two_members());
    struct { const char *where; std::size_t cut; int eof_messages; } cases[] = {
        {"inside stored data", end_of_first_read + 28672 + 5000, 1},
        {"between members", end_of_first_read, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        install_harness h;
        h.volumes = cut_volumes(stream, {c.cut});
        h.on_prompt = [](const std::string &, int) { return prompt_answer::cancel; };
        EXPECT_EQ(h.run(), 1);
        EXPECT_EQ(std::count(h.status.begin(), h.status.end(), "* * * Unexpected EOF in A:\\INSTALL.arc"),
                  c.eof_messages);
        EXPECT_EQ(h.last_status().rfind("Files installed : ", 0), 0u);
    }
}

// The first volume is one byte short of its 80-byte header, the second carries a header with
// another version number. The status must hold the message alone: no disk number and no summary,
// because nothing was started.
TEST(extract, a_refused_first_volume_installs_nothing_and_fails)
{
    struct { const char *name; std::string volume; const char *message; } cases[] = {
        {"short header", std::string(79, '\2'), "Read error for file A:\\INSTALL.arc"},
        {"other version", cut_volumes("", {}, volume_options{"", 1})[0], "This disk was created with version 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        install_harness h;
        h.volumes = {c.volume};
        EXPECT_EQ(h.run(), 1);
        EXPECT_EQ(h.status, (std::vector<std::string>{c.message}));
    }
}

// The end of a stream between members normally means success. Here the change fails exactly where
// the next header is due, so the result must tell a failed change from a finished set, while
// A.BIN, already complete, stays installed.
TEST(extract, a_failed_volume_change_between_members_is_not_success)
{
    install_harness h;
    h.volumes = cut_volumes(build_member_stream(two_members()), {end_of_first_read});
    h.volumes[1][0] = 9;  // another format version
    EXPECT_EQ(h.run(), 1);
    EXPECT_TRUE(h.target_file("A.BIN") == text_of(28500));
    EXPECT_FALSE(host_exists(h.target_dir + "/B.BIN"));
    EXPECT_EQ(h.last_status(), "This disk was created with version 9");
}

// One header has a name of 54 letters without a terminator, the other a stored length of -5. With
// a header like that the start of the next member cannot be relied on, so the run stops there:
// GOOD stays, LATER is not reached.
TEST(extract, damaged_member_headers_end_the_extraction)
{
    set_member unterminated = file_member("", "data");
    unterminated.raw_name = std::string(54, 'N');
    set_member negative = file_member("NEG", "data");
    negative.stored_length = -5;
    for (const set_member &bad : {unterminated, negative}) {
        SCOPED_TRACE(bad.name);
        install_harness h;
        h.make_set({file_member("GOOD", "good"), bad, file_member("LATER", "later")});
        EXPECT_EQ(h.run(), 1);
        EXPECT_EQ(h.target_file("GOOD"), "good");
        EXPECT_EQ(h.last_status(), "* * * Damaged member header in A:\\INSTALL.arc");
        EXPECT_FALSE(host_exists(h.target_dir + "/LATER"));
    }
}

// Makes writes to the target come up short once *full_disk_budget bytes
// have been written, as a full disk does; and a hook that makes the
// second call of one operation fail: the second member's.
long *full_disk_budget;
// Called for each file operation; what it returns takes the place of the byte count. With 1004
// left, a write of 4 passes whole, a following one of 2048 gets 1000, and the next gets 0.
// Operations other than writes pass unchanged. The budget must be set before the hook is
// installed.
long full_disk_of_budget(file_op op, long count, void *)
{
    if (op != file_op::write)
        return count;
    long allowed = std::min(count, *full_disk_budget);
    *full_disk_budget -= allowed;
    return allowed;
}
file_op *failing_op;
int failing_calls;
// The counter moves only for the chosen operation, because the comparison comes first. Call 2
// fails and call 3 succeeds again, so the failure hits a single member. Reset failing_calls before
// each use, or the count carries on from the previous run.
long fail_the_second(file_op op, long count, void *)
{
    return op == *failing_op && ++failing_calls == 2 ? -1 : count;
}

// A full disk, in stored data or in decoded data, is one ending: the
// message once on standard error, status 255, nothing under the member's
// name and no temporary file.  The stored member spans two volumes.
TEST(extract, a_full_disk_ends_the_process_with_255_and_one_message)
{
    struct full_disk_case {
        const char *what;
        std::vector<set_member> members;
        std::vector<std::size_t> cuts;
        // Bytes that fit before the disk is full. 4 + 1000 lets FITS through and stops BIG.BIN
        // after 1000 bytes; 300000 is reached on the second volume, since the first holds 249909
        // bytes of the member's data.
        long budget;
    } cases[] = {
        {"stored data", {file_member("FITS", "fits"), file_member("BIG.BIN", text_of(50000)), file_member("NEXT", "n")},
         {40000}, 4 + 1000},
        {"stored data of many writes", {file_member("BIG.BIN", random_corpus(700000, 6)), file_member("NEXT", "n")},
         {250001, 520000}, 300000},
        {"decoded data", {file_member("FITS", "fits"), file_member("BIG.BIN", text_of(100000), true), file_member("NEXT", "n")},
         {}, 4 + 30720},
    };
    // Static, because the hook is a plain function that reaches the budget through a global
    // pointer. A case leaves it used up, so every case fills it again before installing the hook.
    static long budget;
    full_disk_budget = &budget;
    for (const full_disk_case &c : cases) {
        SCOPED_TRACE(c.what);
        extraction_outcome o = run_extraction(cut_volumes(build_member_stream(c.members), c.cuts), c.members, [&] {
            budget = c.budget;
            set_file_fault_hook(full_disk_of_budget, nullptr);
        });
        // A result of -1 means extract_archive did not return; the process end was caught and its
        // status is in exit_status.
        EXPECT_EQ(o.result, -1) << o.describe();
        EXPECT_EQ(o.exit_status, 255) << o.describe();
        // Comparing the whole of standard error proves that the message came once and that nothing
        // else was written there; the loop after it proves that the status line stayed free of it.
        EXPECT_EQ(o.standard_error, "Write error for file BIG.BIN\n");
        for (const std::string &text : o.status)
            EXPECT_EQ(text.find("Write error"), std::string::npos) << text;
        // One of the cases has no FITS member, and the second half of the condition lets that case
        // pass.
        EXPECT_TRUE(o.is_whole("FITS") || c.members[0].name != "FITS");
        EXPECT_FALSE(o.is_whole("BIG.BIN"));
        EXPECT_TRUE(o.damaged.empty()) << "a part of the member stands under its name";
        EXPECT_FALSE(o.is_whole("NEXT"));
        EXPECT_EQ(o.temporaries, "");
    }
}

// Stored data goes to the file in writes larger than a read of the
// volume: a member of several writes, across volumes, comes back whole.
TEST(extract, a_stored_member_of_many_writes_installs_whole)
{
    const std::string big = random_corpus(700000, 6);
    install_harness h;
    h.volumes = cut_volumes(build_member_stream({file_member("BIG.BIN", big), file_member("NEXT", "n")}), {250001, 520000});
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.prompts.size(), 2u);
    EXPECT_TRUE(h.target_file("BIG.BIN") == big);
    EXPECT_EQ(h.target_file("NEXT"), "n");
}

// The old rule stands: a later member of a name (compared without regard
// to case) replaces the earlier; the status line names the one replaced.
TEST(extract, a_later_member_of_the_same_name_replaces_the_earlier_and_says_so)
{
    install_harness h;
    h.make_set({file_member("Index.html", "first"), file_member("a.html", "a"), directory_member("DOC"),
                directory_member("doc"), file_member("doc/index.html", "inner"), file_member("index.html", "second"),
                file_member("DOC\\INDEX.HTML", "inner again"), file_member("INDEX.HTML", "third")});
    EXPECT_EQ(h.run(), 0);
    std::vector<std::string> replaced;
    for (const std::string &text : h.status)
        if (text.find(" replaces ") != std::string::npos)
            replaced.push_back(text);
    // The third top-level file names index.html, the member it really replaces, and not the
    // Index.html that came first, so the remembered name must move on with each replacement.
    EXPECT_EQ(replaced, (std::vector<std::string>{"index.html replaces Index.html, installed before it",
                                                   "DOC\\INDEX.HTML replaces doc/index.html, installed before it",
                                                   "INDEX.HTML replaces index.html, installed before it"}));
    EXPECT_EQ(h.target_file("Index.html"), "third");
    EXPECT_EQ(h.target_file("DOC/index.html"), "inner again");
    EXPECT_EQ(h.target_file("a.html"), "a");
    EXPECT_EQ(members_not_installed, 0);
}

TEST(extract, a_file_that_cannot_be_closed_is_reported_and_not_installed)
{
    install_harness h;
    set_member ro = file_member("RO.TXT", "read-only");
    ro.attributes = 0x21;
    h.make_set({ro, file_member("NEXT", "next")});
    static int closes;
    // Set apart from the declaration because a static is initialised once: when the test is
    // repeated in one process, the count would otherwise go on from the last run and no close
    // would fail.
    closes = 0;
    // The volume is closed only by the process end, so the first close is
    // the member's.
    set_file_fault_hook([](file_op op, long count, void *) { return op == file_op::close && closes++ == 0 ? -1L : count; },
                        nullptr);
    std::int16_t result = h.run();
    // The hook is global, so it is taken out before the checks and before any other test can meet
    // it.
    set_file_fault_hook(nullptr, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_NE(std::find(h.status.begin(), h.status.end(), "Error in closing RO.TXT"), h.status.end());
    EXPECT_EQ(h.last_status(), "Files installed : 1 (4 bytes)");
    EXPECT_FALSE(host_exists(h.target_dir + "/RO.TXT")) << "data that may not be whole took the real name";
    EXPECT_EQ(h.temporaries(), "");
    EXPECT_EQ(members_not_installed, 1);
    EXPECT_STREQ(first_not_installed, "RO.TXT");
}

// Every way a member can fail on its way in, with a file of its name
// already there: the old file keeps its content and attributes, and no
// temporary file is left, whether the extraction goes on, stops, or ends
// the process.
TEST(extract, a_member_that_fails_leaves_the_file_it_would_replace_as_it_was)
{
    const std::string old_content = "the old content\r\n";
    const std::string big = text_of(50000, 3);
    const std::vector<set_member> stored = {file_member("FIRST", "first"), file_member("OLD.TXT", big)};
    set_member packed = file_member("OLD.TXT", big, true);
    set_member damaged = packed;
    // Keeps a 3-byte stream header and follows it with bytes that do not decode, so the failure
    // comes from the decoder, which ends the process with status 1 instead of returning.
    damaged.stored_data = std::string("\x1f\x9d\x8c") + std::string(20000, '\xff');
    const std::string stream = build_member_stream(stored);
    // FIRST takes 92 + 5 + 2 = 99 bytes, so the data of OLD.TXT begins at 191. The compressed
    // variants can use the same offset, because FIRST comes before them unchanged.
    const std::size_t data = build_member_stream({stored[0]}).size() + 92;

    static long budget;
    static file_op failing;
    struct failure {
        const char *what;
        std::vector<std::string> volumes;
        // Empty for the cases where the volumes alone bring about the failure; it is tested before
        // the call, since calling an empty std::function throws.
        std::function<void()> hook;
        int result;       // extract_archive's, or -1 when the process ended
        int exit_status;  // then
        // Null where the ending is judged by result and exit status alone.
        const char *message;
    } cases[] = {
        {"the set cut inside its data", cut_volumes(stream.substr(0, data + 5000), {}), {}, 2, 0,
         "* * * Unexpected EOF in A:\\INSTALL.arc"},
        {"Cancel at the prompt inside its data", {cut_volumes(stream, {data + 31000})[0]}, {}, 1, 0, nullptr},
        {"Cancel at the prompt inside its compressed data",
         {cut_volumes(build_member_stream({stored[0], file_member("OLD.TXT", random_corpus(60000), true)}),
                      {data + 31000})[0]},
         {}, 1, 0, nullptr},
        {"a full disk", cut_volumes(stream, {}),
         [] {
             // FIRST uses 5 bytes of the budget, so OLD.TXT fails after 1000 of its 50000.
             budget = 5 + 1000;
             set_file_fault_hook(full_disk_of_budget, nullptr);
         },
         -1, 255, nullptr},
        {"a full disk while decoding", cut_volumes(build_member_stream({stored[0], packed}), {}),
         [] {
             budget = 5 + 1000;
             set_file_fault_hook(full_disk_of_budget, nullptr);
         },
         -1, 255, nullptr},
        {"a decoder error", cut_volumes(build_member_stream({stored[0], damaged}), {}), {}, -1, 1, nullptr},
        {"the close fails", cut_volumes(stream, {}),
         [] {
             // FIRST's close is call 1 and succeeds; OLD.TXT's is call 2 and fails.
             failing = file_op::close;
             failing_calls = 0;
             set_file_fault_hook(fail_the_second, nullptr);
         },
         0, 0, "Error in closing OLD.TXT"},
        {"the rename fails", cut_volumes(stream, {}),
         [] {
             // The content is complete by the time of the rename, so this case shows that a
             // failure at the very last step still spares the old file.
             failing = file_op::rename;
             failing_calls = 0;
             set_file_fault_hook(fail_the_second, nullptr);
         },
         0, 0, "* * * Can't create OLD.TXT"},
    };
    full_disk_budget = &budget;
    failing_op = &failing;
    for (const failure &c : cases) {
        SCOPED_TRACE(c.what);
        std::string content;
        ULONG attributes = 0;
        extraction_outcome o = run_extraction(
            c.volumes, stored,
            [&] {
                // The old file is made before the fault hook goes in. The other way round, its 17
                // bytes would come out of the disk budget and its close would count as the first,
                // moving the failure from OLD.TXT to FIRST.
                int h = file_create("C:\\TARGET\\OLD.TXT");
                ASSERT_GE(h, 0);
                file_write(h, old_content.data(), static_cast<long>(old_content.size()));
                file_close(h);
                ASSERT_EQ(DosSetPathAttributes("C:\\TARGET\\OLD.TXT", FILE_READONLY | FILE_HIDDEN), NO_ERROR);
                if (c.hook)
                    c.hook();
            },
            [&] {
                // Reads the file back while the target still exists. A failed open or read leaves
                // content empty, and a file holding the new data fills the buffer with 100 other
                // bytes; both fail the comparison with the 17 old ones.
                int h = file_open_read("C:\\TARGET\\OLD.TXT");
                char buffer[100];
                long n = h >= 0 ? file_read(h, buffer, sizeof buffer) : -1;
                content.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
                file_close(h);
                DosQueryPathAttributes("C:\\TARGET\\OLD.TXT", &attributes);
            });
        EXPECT_EQ(o.result, c.result) << o.describe();
        EXPECT_EQ(o.exit_status, c.exit_status) << o.describe();
        if (c.message) {
            EXPECT_TRUE(o.shows(c.message)) << o.describe();
        }
        EXPECT_TRUE(o.is_whole("FIRST"));
        EXPECT_EQ(content, old_content);
        // The attributes start at 0, so a query that fails shows up here as a lost read-only bit.
        EXPECT_EQ(attributes & FILE_READONLY, FILE_READONLY);
        EXPECT_EQ(o.temporaries, "");
        // Checked for the cases in which the extraction goes on to the end and reports its
        // omissions.
        if (c.result == 0) {
            EXPECT_EQ(members_not_installed, 1);
            EXPECT_STREQ(first_not_installed, "OLD.TXT");
        }
    }
}

// Cancel at the prompt for the disk on which a compressed member goes on
// ends as a Cancel between members does: the set is not damaged, so the
// decoder says nothing, and the member is dropped whole.
TEST(extract, cancel_while_compressed_data_continues_ends_like_a_cancel_elsewhere)
{
    // The first volume ends where its first read does, and the reader
    // offers its first 14 blocks before the prompt.  After a short FIRST
    // the decoder has most of PACKED's data when the prompt comes; after a
    // long one PACKED's data begins at the end of those blocks, and the
    // decoder has not even the 3-byte header of its stream.
    for (std::size_t first_size : {std::size_t{5}, std::size_t{14 * 2048 - 92 - 2 - 92}}) {
        SCOPED_TRACE(first_size);
        const std::vector<set_member> members = {file_member("FIRST", std::string(first_size, 'f')),
                                                 file_member("PACKED", random_corpus(60000), true),
                                                 file_member("AFTER", "after")};
        // Only the first of these volumes is handed to the run below, so the prompt for the second
        // disk cannot be met and ends in Cancel.
        std::vector<std::string> volumes = cut_volumes(build_member_stream(members), {MIN_VOLUME_STREAM_BYTES});
        extraction_outcome o = run_extraction({volumes[0]}, members);
        // Status 0 and an empty standard error together show that the decoder did not treat the
        // missing data as a fatal end; the result of 1 comes back through the normal return.
        EXPECT_EQ(o.exit_status, 0) << o.describe();
        EXPECT_EQ(o.result, 1) << o.describe();
        EXPECT_EQ(o.standard_error, "");
        EXPECT_EQ(o.temporaries, "");
        EXPECT_TRUE(o.is_whole("FIRST")) << o.describe();
        EXPECT_FALSE(o.is_whole("PACKED"));
        EXPECT_FALSE(o.is_whole("AFTER"));
        // The summary still comes, counting FIRST alone. For the long case that is 28672 - 186 =
        // 28486 bytes, which puts the start of PACKED's data at stream byte 28672.
        EXPECT_EQ(o.last_status(), "Files installed : 1 (" + std::to_string(first_size) + " bytes)");
    }
}

}  // namespace
