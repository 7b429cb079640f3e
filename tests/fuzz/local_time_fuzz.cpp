// The "TZ" parser and the local-time conversions on arbitrary input.
//
// Input: the "TZ" value up to the first zero byte (a first byte of 0xFF
// stands for an unset "TZ"), then 8-byte little-endian records.  Each
// record is taken as an instant (whole and as its low 32 bits, the width
// of a member's time), and as an FDATE, an FTIME and a hint.
//
// local_time is checked against a count of days of its own and the
// daylight-saving dates found by walking the calendar; utc_from_local
// against local_time: the round trip of every instant whose local year an
// FDATE holds comes back rounded down to an even second, and every local
// time it accepts is shown by the instant it gives.
#include "platform/local_time.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr std::int64_t day_seconds = 86400;
constexpr std::int64_t latest_local = 253402300799;  // 9999-12-31 23:59:59

bool leap(std::int64_t year) { return year % 4 == 0; }

int month_length(std::int64_t year, int month)
{
    static constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && leap(year) ? 29 : lengths[month];
}

// Days from 1970-01-01 to the given date (month from 0), by whole groups
// of four years where the conversion counts year by year.
std::int64_t days_before(std::int64_t year, int month, int day)
{
    std::int64_t y = year - 1968;  // 1968 starts a group of four
    std::int64_t days = y / 4 * 1461 + (y % 4 == 0 ? 0 : 366 + (y % 4 - 1) * 365) - 731;
    for (int m = 0; m < month; m++)
        days += month_length(year, m);
    return days + day - 1;
}

int weekday_of(std::int64_t days) { return static_cast<int>(((days + 4) % 7 + 7) % 7); }

// Standard local seconds at which daylight saving starts and ends in year.
void daylight_bounds(std::int64_t year, std::int64_t *start, std::int64_t *end)
{
    std::int64_t start_day;
    if (year >= 1987) {
        start_day = days_before(year, 3, 1);
        while (weekday_of(start_day) != 0)
            start_day++;
    } else {
        start_day = days_before(year, 3, 30);
        while (weekday_of(start_day) != 0)
            start_day--;
    }
    std::int64_t end_day = days_before(year, 9, 31);
    while (weekday_of(end_day) != 0)
        end_day--;
    *start = start_day * day_seconds + 2 * 3600;
    *end = end_day * day_seconds + 2 * 3600;
}

std::int64_t round_down_even(std::int64_t t) { return t - (t % 2 + 2) % 2; }

FDATE fdate_of(const local_tm &t)
{
    return FDATE{static_cast<USHORT>((t.year - 80) << 9 | (t.month + 1) << 5 | t.day)};
}

FTIME ftime_of(const local_tm &t) { return FTIME{static_cast<USHORT>(t.hour << 11 | t.minute << 5 | t.second / 2)}; }

std::string describe(std::int64_t t) { return "t=" + std::to_string(t); }

void check_instant(std::int64_t t)
{
    const long offset = tz_offset_west();
    local_tm tm;
    std::memset(&tm, 0x55, sizeof tm);
    const bool converted = local_time(t, &tm);
    // The instant's standard local seconds, wide enough for any t.
    const __int128 standard = static_cast<__int128>(t) - offset;
    const bool expected = t >= offset && standard <= latest_local;
    if (converted != expected)
        fuzz_fail(converted ? "a local time where there is none" : "no local time where there is one", describe(t));
    if (!converted)
        return;

    if (tm.second < 0 || tm.second > 59 || tm.minute < 0 || tm.minute > 59 || tm.hour < 0 || tm.hour > 23 ||
        tm.month < 0 || tm.month > 11 || tm.year < 70 || tm.day < 1 || tm.day > month_length(tm.year + 1900, tm.month) ||
        (tm.daylight != 0 && tm.daylight != 1))
        fuzz_fail("a field out of range", describe(t));
    const std::int64_t days = days_before(tm.year + 1900, tm.month, tm.day);
    const std::int64_t shown = days * day_seconds + tm.hour * 3600 + tm.minute * 60 + tm.second;
    if (shown != static_cast<std::int64_t>(standard) + (tm.daylight ? 3600 : 0))
        fuzz_fail("the fields do not show the instant", describe(t));
    if (tm.weekday != weekday_of(days) || tm.year_day != days - days_before(tm.year + 1900, 0, 1))
        fuzz_fail("the weekday or the day of the year is wrong", describe(t));

    bool in_daylight = false;
    if (tz_daylight()) {
        std::int64_t s = static_cast<std::int64_t>(standard), start, end;
        std::int64_t year = 1970 + s / day_seconds / 1461 * 4;
        while (days_before(year + 1, 0, 1) * day_seconds <= s)
            year++;
        daylight_bounds(year, &start, &end);
        in_daylight = s >= start && s < end;
    }
    if ((tm.daylight != 0) != in_daylight)
        fuzz_fail("daylight saving wrongly in force or not", describe(t));

    if (tm.year < 80 || tm.year > 207)
        return;
    const FDATE date = fdate_of(tm);
    const FTIME time = ftime_of(tm);
    std::int64_t back = 0;
    if (!utc_from_local(date, time, t, &back) || back != round_down_even(t))
        fuzz_fail("the round trip through FDATE and FTIME does not come back", describe(t));
}

bool shows(std::int64_t t, FDATE date, FTIME time)
{
    local_tm tm;
    return local_time(t, &tm) && tm.year >= 80 && tm.year <= 207 && fdate_of(tm).value == date.value &&
           ftime_of(tm).value == time.value;
}

void check_words(FDATE date, FTIME time, std::int64_t hint)
{
    std::int64_t t = 0;
    if (utc_from_local(date, time, hint, &t)) {
        if (!shows(t, date, time))
            fuzz_fail("utc_from_local gave an instant that shows another time", describe(t));
        // Of the two instants of the repeated hour the hint chooses; without
        // it the earlier is taken.
        if (shows(t - 3600, date, time) && round_down_even(hint) != t)
            fuzz_fail("the later instant of the repeated hour without the hint", describe(t));
        if (shows(t + 3600, date, time) && round_down_even(hint) == t + 3600)
            fuzz_fail("the hint was not followed", describe(t));
        return;
    }
    int day = date.value & 0x1F, month = (date.value >> 5 & 0x0F) - 1, year = 1980 + (date.value >> 9);
    int second = (time.value & 0x1F) * 2, minute = time.value >> 5 & 0x3F, hour = time.value >> 11;
    if (month < 0 || month > 11 || day < 1 || day > month_length(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return;
    std::int64_t local = days_before(year, month, day) * day_seconds + hour * 3600 + minute * 60 + second;
    for (std::int64_t candidate : {local + tz_offset_west(), local + tz_offset_west() - 3600})
        if (shows(candidate, date, time))
            fuzz_fail("utc_from_local refused a local time that an instant shows", describe(candidate));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::size_t tz_length = 0;
    while (tz_length < size && data[tz_length] != 0)
        tz_length++;
    if (size > 0 && data[0] == 0xFF) {
        tz_set(nullptr);
    } else {
        std::string tz(reinterpret_cast<const char *>(data), tz_length);
        tz_set(tz.c_str());
    }
    const long offset = tz_offset_west();
    if (offset % 3600 != 0 || offset < -24 * 3600 || offset > 24 * 3600)
        fuzz_fail("a zone offset that is not whole hours within a day", std::to_string(offset));

    std::size_t at = tz_length < size ? tz_length + 1 : size;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t v = 0;
        for (int k = 0; k < 8; k++)
            v |= static_cast<std::uint64_t>(data[at + k]) << (8 * k);
        check_instant(static_cast<std::int64_t>(v));
        check_instant(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        check_words(FDATE{static_cast<USHORT>(v)}, FTIME{static_cast<USHORT>(v >> 16)},
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32)));
    }
    return 0;
}
