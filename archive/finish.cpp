// Member finishing: the last-write date and time and the attributes of an
// extracted member.
#include "archive/extract.h"

#include "frontend/status_line.h"
#include "platform/files.h"
#include "platform/local_time.h"

namespace {

// The packed words of the old file system, each value masked to its field
// so that every bit comes from the local time.
FDATE make_fdate(const local_tm &t)
{
    unsigned year = static_cast<unsigned>(t.year - 80) & 0x7f;
    unsigned month = static_cast<unsigned>(t.month + 1) & 0x0f;
    unsigned day = static_cast<unsigned>(t.day) & 0x1f;
    return FDATE{static_cast<USHORT>(year << 9 | month << 5 | day)};
}

FTIME make_ftime(const local_tm &t)
{
    unsigned hours = static_cast<unsigned>(t.hour) & 0x1f;
    unsigned minutes = static_cast<unsigned>(t.minute) & 0x3f;
    unsigned twosecs = static_cast<unsigned>(t.second / 2) & 0x1f;
    return FTIME{static_cast<USHORT>(hours << 11 | minutes << 5 | twosecs)};
}

}  // namespace

int finish_member()
{
    if (out_handle >= 0) {
        std::int32_t write_time = static_cast<std::int32_t>(get_le32(member_header + MH_WRITE_TIME));
        local_tm t;
        // A time below the zone offset has no local time; the file then
        // keeps the time of its writing, and closing and the attributes go
        // on as for any other file.
        if (local_time(write_time, &t))
            DosSetFileWriteTime(out_handle, make_fdate(t), make_ftime(t));
        int closed = file_close(out_handle);
        out_handle = -1;
        if (closed != 0) {
            print_status("Error in closing %s", out_path);
            return 1;
        }
        put_le16(member_header + MH_ATTRIBUTES,
                 static_cast<std::uint16_t>(get_le16(member_header + MH_ATTRIBUTES) & ~FILE_ARCHIVED));
    }
    DosSetPathAttributes(out_path, get_le16(member_header + MH_ATTRIBUTES));
    return 0;
}
