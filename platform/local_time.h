// Local time under the old "TZ" rules.  The C library's localtime is not
// used: its rules for daylight saving differ from the old run time's.
//
// "TZ" has three letters, an optional sign, whole hours west of UTC, and
// optionally three more letters that switch daylight saving on ("EST5EDT",
// "CET-1", "GMT0").  Absent, shorter than 4 characters or malformed: 18000
// seconds west with daylight saving.  Daylight saving adds an hour from
// standard hour 2 of the first Sunday in April (the last Sunday in April
// before 1987) to the last Sunday in October, whose standard hours 0 and 1
// still count.
#pragma once

#include "platform/os_types.h"

#include <cstdint>

struct local_tm {
    int second;     // 0-59
    int minute;     // 0-59
    int hour;       // 0-23
    int day;        // 1-31
    int month;      // 0-11
    int year;       // years since 1900
    int weekday;    // 0 = Sunday
    int year_day;   // from 0
    int daylight;   // 1 while daylight saving is in force
};

// Reads the zone from a "TZ" value (null when unset).  The start-up calls
// it once with the environment's value; until then the rules of an unset
// "TZ" hold.
void tz_set(const char *tz);

// Offset west of UTC in seconds, and whether daylight saving is on.
long tz_offset_west();
bool tz_daylight();

// Converts seconds since 1970 UTC to local broken-down time.  Returns
// false, leaving *out alone, when t lies below the zone offset (the old run
// time has no local time there) or past the year 9999.
bool local_time(std::int64_t t, local_tm *out);

// Turns a local date and time back into seconds since 1970 UTC, by the
// same rules.  A local time in the hour that is repeated when daylight
// saving ends is ambiguous: hint, when it is one of the two candidates
// (rounded down to an even second as FTIME holds it), chooses; otherwise
// the earlier one is taken.  Returns false for a date that does not exist
// and for a local time that no instant shows (the hour skipped when
// daylight saving starts, a time below the zone offset).
bool utc_from_local(FDATE date, FTIME time, std::int64_t hint, std::int64_t *out);

// The instant that local_time last converted on the calling thread, the
// hint DosSetFileWriteTime passes to utc_from_local; INT64_MIN before the
// first conversion.
std::int64_t last_local_time_input();
