// Local time under the old "TZ" rules, computed here rather than by the C
// library, whose daylight saving rules are not the old run time's.
#include "platform/local_time.h"

#include <atomic>
#include <cctype>
#include <climits>

namespace {

constexpr long default_offset_west = 18000;
constexpr std::int64_t seconds_per_day = 86400;
// 9999-12-31 23:59:59: beyond it the broken-down year no longer means much.
constexpr std::int64_t latest_local = 253402300799;

// Offset west in seconds times two, plus one when daylight saving is on:
// one word, so that a reader never sees the offset of one zone with the
// daylight flag of another.
std::atomic<std::int64_t> zone{default_offset_west * 2 + 1};

thread_local std::int64_t last_input = INT64_MIN;

long zone_offset() { return static_cast<long>(zone.load(std::memory_order_relaxed) >> 1); }
bool zone_daylight() { return (zone.load(std::memory_order_relaxed) & 1) != 0; }

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool parse_tz(const char *tz, long *offset_west, bool *daylight)
{
    if (tz == nullptr)
        return false;
    const char *p = tz;
    for (int i = 0; i < 3; i++, p++) {
        if (!is_alpha(*p))
            return false;
    }
    bool east = false;
    if (*p == '+' || *p == '-')
        east = *p++ == '-';
    if (!is_digit(*p))
        return false;
    long hours = *p++ - '0';
    if (is_digit(*p))
        hours = hours * 10 + (*p++ - '0');
    if (hours > 24)
        return false;
    if (*p == '\0') {
        *daylight = false;
    } else if (is_alpha(p[0]) && is_alpha(p[1]) && is_alpha(p[2])) {
        // Only the three letters are looked at: "CET-1CEST" counts too.
        *daylight = true;
    } else {
        return false;
    }
    *offset_west = (east ? -hours : hours) * 3600;
    return true;
}

// Every fourth year from 1972; the old run time knows no century rule.
bool is_leap(std::int64_t year) { return year % 4 == 0; }

int days_in_month(std::int64_t year, int month)
{
    static constexpr int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && is_leap(year) ? 29 : lengths[month];
}

// Broken-down time of local seconds since 1970-01-01 00:00 (local >= 0).
void break_down(std::int64_t local, local_tm *out)
{
    std::int64_t days = local / seconds_per_day;
    int rest = static_cast<int>(local % seconds_per_day);
    out->hour = rest / 3600;
    out->minute = rest / 60 % 60;
    out->second = rest % 60;
    out->weekday = static_cast<int>((days + 4) % 7);  // 1970-01-01 was a Thursday

    // 1970 to 1973 hold 1461 days, as every later group of four years.
    std::int64_t year = 1970 + days / 1461 * 4;
    days %= 1461;
    while (days >= (is_leap(year) ? 366 : 365)) {
        days -= is_leap(year) ? 366 : 365;
        year++;
    }
    out->year = static_cast<int>(year - 1900);
    out->year_day = static_cast<int>(days);
    int month = 0;
    while (days >= days_in_month(year, month)) {
        days -= days_in_month(year, month);
        month++;
    }
    out->month = month;
    out->day = static_cast<int>(days) + 1;
}

// Whether a standard local time lies in daylight saving: from standard
// hour 2 of the first Sunday in April (the last Sunday in April before
// 1987) to the last Sunday in October, whose standard hours 0 and 1 still
// count.
bool in_daylight_saving(const local_tm &standard)
{
    int year = standard.year + 1900;
    int leap = is_leap(year) ? 1 : 0;
    auto weekday_of = [&](int year_day) { return ((standard.weekday - (standard.year_day - year_day)) % 7 + 7) % 7; };
    int april_1 = 90 + leap;
    int april_30 = april_1 + 29;
    int october_31 = 303 + leap;
    int start = year >= 1987 ? april_1 + (7 - weekday_of(april_1)) % 7 : april_30 - weekday_of(april_30);
    int end = october_31 - weekday_of(october_31);
    int d = standard.year_day;
    bool after_start = d > start || (d == start && standard.hour >= 2);
    bool before_end = d < end || (d == end && standard.hour < 2);
    return after_start && before_end;
}

// The local time of t and the local seconds it shows, without touching the
// thread's last input.
bool convert(std::int64_t t, local_tm *out, std::int64_t *shown)
{
    long offset = zone_offset();
    // Compared without subtracting: t - offset overflows near the top of
    // the range in a zone east of UTC.
    if (t < offset || t > latest_local + offset)
        return false;
    std::int64_t local = t - offset;
    local_tm tm;
    break_down(local, &tm);
    tm.daylight = 0;
    if (zone_daylight() && in_daylight_saving(tm)) {
        local += 3600;
        break_down(local, &tm);
        tm.daylight = 1;
    }
    *out = tm;
    if (shown)
        *shown = local;
    return true;
}

std::int64_t days_from_1970(std::int64_t year, int month, int day)
{
    std::int64_t days = 0;
    for (std::int64_t y = 1970; y < year; y++)
        days += is_leap(y) ? 366 : 365;
    for (int m = 0; m < month; m++)
        days += days_in_month(year, m);
    return days + day - 1;
}

std::int64_t round_down_even(std::int64_t t) { return t - (t % 2 + 2) % 2; }

}  // namespace

void tz_set(const char *tz)
{
    long offset = default_offset_west;
    bool daylight = true;
    if (!parse_tz(tz, &offset, &daylight)) {
        offset = default_offset_west;
        daylight = true;
    }
    zone.store(static_cast<std::int64_t>(offset) * 2 + (daylight ? 1 : 0), std::memory_order_relaxed);
}

long tz_offset_west() { return zone_offset(); }

bool tz_daylight() { return zone_daylight(); }

bool local_time(std::int64_t t, local_tm *out)
{
    if (!convert(t, out, nullptr))
        return false;
    last_input = t;
    return true;
}

bool utc_from_local(FDATE date, FTIME time, std::int64_t hint, std::int64_t *out)
{
    int day = date.value & 0x1F;
    int month = (date.value >> 5 & 0x0F) - 1;
    int year = 1980 + (date.value >> 9);
    int second = (time.value & 0x1F) * 2;
    int minute = time.value >> 5 & 0x3F;
    int hour = time.value >> 11;
    if (month < 0 || month > 11 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    std::int64_t local = days_from_1970(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;

    // A local time is shown by at most two instants: one in daylight saving
    // and one in standard time.  Neither in the hour skipped in April, both
    // in the hour repeated in October.
    std::int64_t candidates[2];
    int found = 0;
    for (std::int64_t t : {local + zone_offset() - 3600, local + zone_offset()}) {
        local_tm tm;
        std::int64_t shown;
        if (convert(t, &tm, &shown) && shown == local)
            candidates[found++] = t;
    }
    if (found == 0)
        return false;
    *out = candidates[0];
    if (found == 2 && round_down_even(hint) == candidates[1])
        *out = candidates[1];
    return true;
}

std::int64_t last_local_time_input() { return last_input; }
