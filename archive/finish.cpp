// Member finishing: the last-write date and time and the attributes of an
// extracted member.
#include "archive/extract.h"

#include "archive/front_end.h"
#include "platform/files.h"
#include "platform/local_time.h"

namespace {

// The range of the packed words, in years since 1900.
constexpr int FIRST_YEAR = 80;
constexpr int LAST_YEAR = 80 + 127;

}  // namespace

// The packed words of the old file system, each value masked to its field
// so that every bit comes from the local time.  A time outside the range
// the year field holds is taken to its nearer end, so that it does not
// wrap to a date a century away.
FDATE fdate_of(const local_tm &t)
{
    if (t.year < FIRST_YEAR)
        return FDATE{static_cast<USHORT>(0 << 9 | 1 << 5 | 1)};
    if (t.year > LAST_YEAR)
        return FDATE{static_cast<USHORT>(127 << 9 | 12 << 5 | 31)};
    unsigned year = static_cast<unsigned>(t.year - 80) & 0x7f;
    unsigned month = static_cast<unsigned>(t.month + 1) & 0x0f;
    unsigned day = static_cast<unsigned>(t.day) & 0x1f;
    return FDATE{static_cast<USHORT>(year << 9 | month << 5 | day)};
}

FTIME ftime_of(const local_tm &t)
{
    if (t.year < FIRST_YEAR)
        return FTIME{0};
    if (t.year > LAST_YEAR)
        return FTIME{static_cast<USHORT>(23 << 11 | 59 << 5 | 29)};
    unsigned hours = static_cast<unsigned>(t.hour) & 0x1f;
    unsigned minutes = static_cast<unsigned>(t.minute) & 0x3f;
    unsigned twosecs = static_cast<unsigned>(t.second / 2) & 0x1f;
    return FTIME{static_cast<USHORT>(hours << 11 | minutes << 5 | twosecs)};
}

int finish_member()
{
    if (out_handle >= 0) {
        std::int32_t write_time = static_cast<std::int32_t>(get_le32(member_header + MH_WRITE_TIME));
        // Execute bits come from the member's Unix mode, as tar and unzip
        // restore them; like the date, a failure stops nothing.
        file_set_execute_bits(out_handle, get_le16(member_header + MH_MODE) & 0111);
        local_tm t;
        // A time below the zone offset has no local time; the file then
        // keeps the time of its writing, and closing and the attributes go
        // on as for any other file.
        if (local_time(write_time, &t))
            DosSetFileWriteTime(out_handle, fdate_of(t), ftime_of(t));
        put_le16(member_header + MH_ATTRIBUTES,
                 static_cast<std::uint16_t>(get_le16(member_header + MH_ATTRIBUTES) & ~FILE_ARCHIVED));
        // The attributes go on the temporary file through its handle, so
        // that the file never stands under its real name without them,
        // whenever the process may end; after the rename nothing more is
        // done to it.
        DosSetFileAttributes(out_handle, get_le16(member_header + MH_ATTRIBUTES));
        // The file waits, whole, for the flush of its batch, and takes its
        // real name then; a file that fails here leaves the old one in
        // place.
        int committed = file_commit_later(out_handle);
        out_handle = -1;
        if (committed != 0) {
            print_status(committed == -1 ? "Error in closing %s" : "* * * Can't create %s", out_path);
            mark_not_installed();
            return 1;
        }
        note_waiting_member();
        return 0;
    }
    DosSetPathAttributes(out_path, get_le16(member_header + MH_ATTRIBUTES));
    return 0;
}
