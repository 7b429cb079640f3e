/*
 * Checks how a zone string given to tz_set governs the conversion between UTC seconds and local
 * calendar fields. Tables of rows drive local_time one way and utc_from_local the other, with
 * weight on the edges: the hour skipped in April, the hour shown twice in October and times before
 * the local epoch. The zone is state shared by the tests, so each sets its own before converting
 * and the fixture puts the default back. The input that local_time remembers is kept per thread
 * and tested apart.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>

namespace {

class local_time_rules : public ::testing::Test {
protected:
    // A null zone counts as unset, which gives five hours west with daylight saving, so no row's
    // zone reaches the next test.
    void TearDown() override { tz_set(nullptr); }
};

// Packs a date into 16 bits: day from bit 0, month from bit 5, years since 1980 from bit 9.
// 1994-12-31 gives 31 | 384 | 7168 = 7583. Nothing is range checked, which lets rows build month
// 13 or day 0 for utc_from_local to refuse.
FDATE fdate(int year, int month, int day) { return FDATE{static_cast<USHORT>(day | month << 5 | (year - 1980) << 9)}; }
// Halving drops the odd second, so 19:00:59 packs to the same 38941 as 19:00:58. Hour 24 and
// minute 60 still fit their fields and arrive unaltered.
FTIME ftime(int hour, int minute, int second) { return FTIME{static_cast<USHORT>(second / 2 | minute << 5 | hour << 11)}; }

TEST_F(local_time_rules, reads_the_zone_from_tz)
{
    struct row {
        const char *tz;
        long offset_west;
        bool daylight;
    } rows[] = {
        {"EST5EDT", 18000, true},
        {"PST8PDT", 28800, true},
        {"GMT0", 0, false},
        {"CET-1", -3600, false},
        {"CET-1CEST", -3600, true},
        {"JST-9", -32400, false},
        {"EST+5", 18000, false},
        {"abc10", 36000, false},
        {"AAA12BBB", 43200, true},
        // Unset, too short or malformed: five hours west with daylight saving.
        {nullptr, 18000, true},
        {"", 18000, true},
        {"EST", 18000, true},
        {"ES5EDT", 18000, true},
        {"ESTX", 18000, true},
        {"EST-", 18000, true},
        {"EST5ED", 18000, true},
        {"EST5:30", 18000, true},
        {"EST123", 18000, true},
        {"GMT25", 18000, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.tz ? r.tz : "(unset)");
        tz_set("GMT0");  // so that a default is not left over from the row before
        tz_set(r.tz);
        EXPECT_EQ(tz_offset_west(), r.offset_west);
        EXPECT_EQ(tz_daylight(), r.daylight);
    }
}

TEST_F(local_time_rules, fills_every_field)
{
    // In the CET-1CEST rows, taking off 18000 turns the EST5EDT instant into local standard
    // seconds, and a further 3600 turns those into UTC for a zone one hour east. Both zones thus
    // switch at the same local clock time. 562136400 is midnight standard time on 1987-10-25,
    // already shown as 01:00; 7200 seconds later the clock falls back from 02:59:59 to 02:00:00.
    struct row {
        const char *tz;
        std::int64_t t;
        local_tm expected;  // second, minute, hour, day, month, year, weekday, year_day, daylight
    } rows[] = {
        {"EST5EDT", 18000, {0, 0, 0, 1, 0, 70, 4, 0, 0}},
        {"EST5EDT", 788918458, {58, 0, 19, 31, 11, 94, 6, 364, 0}},
        {"EST5EDT", 446922000, {0, 0, 12, 29, 1, 84, 3, 59, 0}},            // leap day
        {"EST5EDT", 946702799, {59, 59, 23, 31, 11, 99, 5, 364, 0}},
        {"EST5EDT", 946702800, {0, 0, 0, 1, 0, 100, 6, 0, 0}},
        {"EST5EDT", 4107603600, {0, 0, 12, 29, 1, 200, 1, 59, 0}},          // 2100 is a leap year here
        {"GMT0", 0, {0, 0, 0, 1, 0, 70, 4, 0, 0}},
        {"CET-1", 0, {0, 0, 1, 1, 0, 70, 4, 0, 0}},
        {"CET-1", -3600, {0, 0, 0, 1, 0, 70, 4, 0, 0}},                     // east of UTC: before 1970 UTC
        {"CET-1CEST", 544604399 - 18000 - 3600, {59, 59, 1, 5, 3, 87, 0, 94, 0}},
        {"CET-1CEST", 544604400 - 18000 - 3600, {0, 0, 3, 5, 3, 87, 0, 94, 1}},
        // 1986: from the last Sunday in April (the 27th), not the first (the 6th).
        {"EST5EDT", 513190800, {0, 0, 12, 6, 3, 86, 0, 95, 0}},
        {"EST5EDT", 514969199, {59, 59, 1, 27, 3, 86, 0, 116, 0}},
        {"EST5EDT", 514969200, {0, 0, 3, 27, 3, 86, 0, 116, 1}},
        // 1987: from the first Sunday in April.
        {"EST5EDT", 544604399, {59, 59, 1, 5, 3, 87, 0, 94, 0}},
        {"EST5EDT", 544604400, {0, 0, 3, 5, 3, 87, 0, 94, 1}},
        // The last Sunday in October: standard hours 0 and 1 are still
        // daylight saving, hour 2 is not.
        {"EST5EDT", 562136400 - 1, {59, 59, 0, 25, 9, 87, 0, 297, 1}},
        {"EST5EDT", 562136400, {0, 0, 1, 25, 9, 87, 0, 297, 1}},
        {"EST5EDT", 562136400 + 7199, {59, 59, 2, 25, 9, 87, 0, 297, 1}},
        {"EST5EDT", 562136400 + 7200, {0, 0, 2, 25, 9, 87, 0, 297, 0}},
        {"EST5EDT", 530686800 + 7199, {59, 59, 2, 26, 9, 86, 0, 298, 1}},
        {"EST5EDT", 530686800 + 7200, {0, 0, 2, 26, 9, 86, 0, 298, 0}},
        // Without daylight saving the summer is standard time.
        {"EST5", 544604400, {0, 0, 2, 5, 3, 87, 0, 94, 0}},
    };
    for (const row &r : rows) {
        // The zone goes into a std::string here, so a row of this table can't have a null tz.
        SCOPED_TRACE(std::string(r.tz) + " " + std::to_string(r.t));
        tz_set(r.tz);
        local_tm tm{};
        ASSERT_TRUE(local_time(r.t, &tm));
        EXPECT_EQ(tm.second, r.expected.second);
        EXPECT_EQ(tm.minute, r.expected.minute);
        EXPECT_EQ(tm.hour, r.expected.hour);
        EXPECT_EQ(tm.day, r.expected.day);
        EXPECT_EQ(tm.month, r.expected.month);
        EXPECT_EQ(tm.year, r.expected.year);
        EXPECT_EQ(tm.weekday, r.expected.weekday);
        EXPECT_EQ(tm.year_day, r.expected.year_day);
        EXPECT_EQ(tm.daylight, r.expected.daylight);
    }
}

TEST_F(local_time_rules, has_no_local_time_below_the_zone_offset)
{
    // Local seconds are t less the offset and must not be negative: EST5EDT starts at 18000, CET-1
    // at -3600. The null zone takes the five hour default, so 0 is too early for it. The upper end
    // is the last second of the year 9999 in the Gregorian calendar.
    struct row {
        const char *tz;
        std::int64_t t;
        bool exists;
    } rows[] = {
        {"EST5EDT", 17999, false}, {"EST5EDT", 18000, true}, {"CET-1", -3601, false},
        {"CET-1", -3600, true},    {"GMT0", -1, false},      {"GMT0", 0, true},
        {nullptr, 0, false},       {"GMT0", 253402300799, true}, {"GMT0", 253402300800, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.t));
        tz_set(r.tz);
        local_tm tm{};
        // A year that no conversion yields, to reveal a write by a refused one.
        tm.year = -12345;
        EXPECT_EQ(local_time(r.t, &tm), r.exists);
        if (!r.exists) {
            EXPECT_EQ(tm.year, -12345) << "left alone";
        }
    }
}

TEST_F(local_time_rules, turns_local_dates_back_into_utc)
{
    tz_set("EST5EDT");
    struct row {
        FDATE date;
        FTIME time;
        bool exists;
        std::int64_t utc;
    } rows[] = {
        {fdate(1994, 12, 31), ftime(19, 0, 58), true, 788918458},
        {fdate(1994, 12, 31), ftime(19, 0, 59), true, 788918458},  // FTIME keeps seconds / 2
        {fdate(1984, 2, 29), ftime(12, 0, 0), true, 446922000},
        {fdate(2100, 2, 29), ftime(12, 0, 0), true, 4107603600},
        {fdate(1987, 4, 5), ftime(3, 0, 0), true, 544604400},
        {fdate(1987, 4, 5), ftime(2, 30, 0), false, 0},  // skipped when daylight saving starts
        {fdate(1981, 2, 29), ftime(0, 0, 0), false, 0},
        {fdate(1980, 2, 30), ftime(0, 0, 0), false, 0},
        {fdate(1980, 0, 1), ftime(0, 0, 0), false, 0},
        {fdate(1980, 13, 1), ftime(0, 0, 0), false, 0},
        {fdate(1980, 1, 0), ftime(0, 0, 0), false, 0},
        {fdate(1980, 1, 1), ftime(24, 0, 0), false, 0},
        {fdate(1980, 1, 1), ftime(0, 60, 0), false, 0},
        {fdate(1980, 1, 1), FTIME{30}, false, 0},  // 60 seconds
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.date.value) + " " + std::to_string(r.time.value));
        std::int64_t t = -1;
        // INT64_MIN stands for no hint. None of these local times is shown twice, so a hint would
        // have nothing to decide.
        EXPECT_EQ(utc_from_local(r.date, r.time, INT64_MIN, &t), r.exists);
        if (r.exists) {
            EXPECT_EQ(t, r.utc);
        }
    }
}

TEST_F(local_time_rules, the_hint_chooses_in_the_repeated_hour)
{
    tz_set("EST5EDT");
    // 02:30 on 1987-10-25 is shown twice: in daylight saving at 06:30 UTC
    // and in standard time an hour later.
    const std::int64_t first = 562136400 + 5400;
    const std::int64_t second = first + 3600;
    for (std::int64_t t : {first, second}) {
        local_tm tm{};
        ASSERT_TRUE(local_time(t, &tm));
        EXPECT_EQ(tm.hour, 2);
        EXPECT_EQ(tm.minute, 30);
    }
    struct row {
        // A hint matches a candidate when it is equal to it or one second later, two seconds that
        // FTIME stores as the same value. So second + 1 picks second, while second + 2 matches
        // neither and falls back to first, just as no hint does.
        std::int64_t hint;
        std::int64_t expected;
    } rows[] = {
        {INT64_MIN, first}, {first, first}, {first + 1, first}, {second, second}, {second + 1, second},
        {second + 2, first},  // not a candidate: the earlier is taken
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.hint);
        std::int64_t t = 0;
        ASSERT_TRUE(utc_from_local(fdate(1987, 10, 25), ftime(2, 30, 0), r.hint, &t));
        EXPECT_EQ(t, r.expected);
    }
}

TEST_F(local_time_rules, remembers_the_last_input_per_thread)
{
    // The offset is 0 here, so -5 falls below the local epoch. The other thread's 777 depends on
    // this zone too: under the default it would be less than 18000 and refused.
    tz_set("GMT0");
    local_tm tm{};
    ASSERT_TRUE(local_time(123456, &tm));
    EXPECT_EQ(last_local_time_input(), 123456);
    EXPECT_FALSE(local_time(-5, &tm));
    EXPECT_EQ(last_local_time_input(), 123456) << "a failed conversion converted nothing";

    std::int64_t before = 0, after = 0;
    std::thread other([&] {
        before = last_local_time_input();
        local_tm mine{};
        local_time(777, &mine);
        after = last_local_time_input();
    });
    other.join();
    // A thread that has converted nothing reports INT64_MIN, the same value that utc_from_local
    // takes as no hint.
    EXPECT_EQ(before, INT64_MIN);
    EXPECT_EQ(after, 777);
    EXPECT_EQ(last_local_time_input(), 123456);
}

}  // namespace
