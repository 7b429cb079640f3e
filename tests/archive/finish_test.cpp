// Member finishing: the last-write time through FDATE and FTIME under the
// zone rules, and the attributes after the file is closed.
#include "archive/extract.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "tests/support/install_harness.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sys/stat.h>

namespace {

struct stat host_stat(const std::string &path)
{
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

set_member timed(const std::string &name, std::int32_t write_time, std::uint16_t attributes = 0x20)
{
    set_member m;
    m.name = name;
    m.content = "content of " + name;
    m.write_time = write_time;
    m.attributes = attributes;
    return m;
}

struct tz_restore {
    ~tz_restore() { tz_set(nullptr); }
};

TEST(finish, files_keep_their_write_time_to_the_even_second_in_every_zone)
{
    tz_restore restore;
    const std::int32_t times[] = {
        315619200,   // 1980-01-02 00:00:00 UTC: early in the date field in every zone
        788832058,   // 1994-12-31 00:00:58
        788832059,   // an odd second
        514965600,   // 1986-04-27 06:00 UTC: the old April start of daylight saving
        544600800,   // 1987-04-05 06:00 UTC
        562141800,   // 1987-10-25 06:30 UTC: 02:30 in the repeated hour, the first time (EST5EDT)
        562145400,   // 1987-10-25 07:30 UTC: 02:30 again, the second time
        951782400,   // 2000-02-29
        2147483647,  // the last second of 32-bit time
    };
    for (const char *tz : {"EST5EDT", "PST8PDT", "CET-1CES", "GMT0", "JST-9", "bad"}) {
        SCOPED_TRACE(tz);
        tz_set(tz);
        install_harness h;
        std::vector<set_member> members;
        for (std::int32_t t : times)
            members.push_back(timed("T" + std::to_string(t), t));
        h.make_set(members);
        ASSERT_EQ(h.run(), 0);
        for (std::int32_t t : times) {
            SCOPED_TRACE(t);
            struct stat st = host_stat(h.target_dir + "/T" + std::to_string(t));
            EXPECT_EQ(st.st_mtim.tv_sec, t - (t & 1));
        }
    }
}

// The words hold 1980-01-01 00:00:00 to 2107-12-31 23:59:58; a time
// outside is held at the nearer end instead of wrapping a century away.
TEST(finish, a_time_outside_the_range_of_the_date_field_is_held_at_its_end)
{
    tz_restore restore;
    tz_set("GMT0");
    install_harness h;
    h.make_set({timed("OLD", 297086400)});  // 1979-06-01 12:00
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(host_stat(h.target_dir + "/OLD").st_mtim.tv_sec, 315532800);  // 1980-01-01 00:00:00

    // A 32-bit write time ends in 2038; the far end is met by the words
    // alone.
    struct { const char *what; local_tm t; USHORT fdate, ftime; } cases[] = {
        {"1979-06-01 12:30:10", {10, 30, 12, 1, 5, 79, 5, 151, 0}, 0 << 9 | 1 << 5 | 1, 0},
        {"1979-12-31 23:59:59", {59, 59, 23, 31, 11, 79, 1, 364, 0}, 0 << 9 | 1 << 5 | 1, 0},
        {"1980-01-01 00:00:01", {1, 0, 0, 1, 0, 80, 2, 0, 0}, 0 << 9 | 1 << 5 | 1, 0},
        {"2107-12-31 23:59:59", {59, 59, 23, 31, 11, 207, 6, 364, 0}, 127 << 9 | 12 << 5 | 31, 23 << 11 | 59 << 5 | 29},
        {"2108-01-01 00:00:00", {0, 0, 0, 1, 0, 208, 0, 0, 0}, 127 << 9 | 12 << 5 | 31, 23 << 11 | 59 << 5 | 29},
        {"2300-07-04 10:00:00", {0, 0, 10, 4, 6, 400, 0, 184, 0}, 127 << 9 | 12 << 5 | 31, 23 << 11 | 59 << 5 | 29},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fdate_of(c.t).value, c.fdate);
        EXPECT_EQ(ftime_of(c.t).value, c.ftime);
    }
}

TEST(finish, a_time_without_local_time_leaves_the_file_its_time_of_writing)
{
    tz_restore restore;
    tz_set("EST5EDT");
    install_harness h;
    set_member m = timed("EARLY", 100, 0x21);
    h.make_set({m, timed("NEXT", 788832058)});
    std::time_t before = std::time(nullptr);
    ASSERT_EQ(h.run(), 0);
    struct stat st = host_stat(h.target_dir + "/EARLY");
    EXPECT_GE(st.st_mtim.tv_sec, before - 1);
    EXPECT_EQ(st.st_mode & 0222, 0u);  // closed and made read-only all the same
    EXPECT_EQ(host_stat(h.target_dir + "/NEXT").st_mtim.tv_sec, 788832058);
}

TEST(finish, attributes_are_set_after_the_close_and_files_lose_the_archive_bit)
{
    install_harness h;
    set_member dir;
    dir.name = "DIR";
    dir.directory = true;
    dir.attributes = 0x30;
    set_member hidden = timed("HIDDEN", 788832058, 0x22);
    h.make_set({timed("RO", 788832058, 0x21), timed("PLAIN", 788832058, 0x20), dir, hidden});
    ASSERT_EQ(h.run(), 0);

    struct { const char *name; ULONG expected; } cases[] = {
        {"C:\\TARGET\\RO", FILE_READONLY},
        {"C:\\TARGET\\PLAIN", 0},
        {"C:\\TARGET\\DIR", FILE_DIRECTORY | FILE_ARCHIVED},
        {"C:\\TARGET\\HIDDEN", FILE_HIDDEN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ULONG attributes = 0xffff;
        ASSERT_EQ(DosQueryPathAttributes(c.name, &attributes), NO_ERROR);
        // Hidden, system and archived live in an extended attribute, which a
        // file system may lack; read-only and the directory bit never do.
        ULONG kept = FILE_READONLY | FILE_DIRECTORY;
        if ((c.expected & ~kept) != 0 && (attributes & ~kept) == 0)
            GTEST_SKIP() << "no user extended attributes here";
        EXPECT_EQ(attributes, c.expected);
    }
    // The read-only file got its date before it became read-only.
    EXPECT_EQ(host_stat(h.target_dir + "/RO").st_mtim.tv_sec, 788832058);
    EXPECT_EQ(host_stat(h.target_dir + "/RO").st_mode & 0222, 0u);
}

}  // namespace
