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

TEST(finish, a_local_year_before_1980_wraps_to_the_top_of_the_date_field)
{
    tz_restore restore;
    tz_set("GMT0");
    install_harness h;
    h.make_set({timed("OLD", 296956800)});  // 1979-05-31
    ASSERT_EQ(h.run(), 0);
    // The file's time is what the old rules make of 2107-05-31, in which
    // every fourth year is a leap year, 2100 included.
    local_tm t{};
    ASSERT_TRUE(local_time(host_stat(h.target_dir + "/OLD").st_mtim.tv_sec, &t));
    EXPECT_EQ(t.year + 1900, 1980 + 127);
    EXPECT_EQ(t.month, 4);
    EXPECT_EQ(t.day, 31);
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
