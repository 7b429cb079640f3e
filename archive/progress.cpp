// The measure of an installation's progress.
#include "archive/progress.h"

#include "archive/front_end.h"

#include <algorithm>

namespace {

enum class total_kind { none, content, stream };

struct measure {
    total_kind kind = total_kind::none;
    long long total = 0;
    long long content = 0;  // content bytes + MEMBER_WEIGHT per member
    long long stream = 0;   // bytes read from the volumes
    long long reported_work = 0;  // without a total: the work at the last report
    progress_report report;
};

measure now;

constexpr long long WORK_BETWEEN_REPORTS = 1 << 20;

long long done()
{
    return now.kind == total_kind::content ? now.content : now.stream;
}

void tell()
{
    if (active_context != nullptr)
        active_context->progress(now.report);
}

// Takes the share in; tells the front end when anything it shows changed.
void update(bool changed)
{
    progress_report &r = now.report;
    if (now.kind != total_kind::none && !r.finished) {
        // A total that the work outgrows (a table of contents that says
        // less than the set holds) holds the share just short of the end.
        long long share = now.total > 0 ? done() * 1000 / now.total : 0;
        int permille = static_cast<int>(std::clamp<long long>(share, 0, 999));
        if (permille > r.permille) {
            r.permille = permille;
            r.percent = permille / 10;
            changed = true;
        }
    } else if (now.kind == total_kind::none) {
        long long work = now.content + now.stream;
        if (work - now.reported_work >= WORK_BETWEEN_REPORTS) {
            now.reported_work = work;
            changed = true;
        }
    }
    if (changed)
        tell();
}

void set_total(total_kind kind, long long total, int disks)
{
    if (total <= 0 || now.report.finished)
        return;
    now.kind = kind;
    now.total = total;
    if (disks > 0)
        now.report.disks = disks;
    if (now.report.permille < 0) {
        now.report.permille = 0;
        now.report.percent = 0;
    }
    update(true);
}

}  // namespace

void progress_reset() { now = measure{}; }

void progress_set_content_total(long long content_bytes, long long members, int disks)
{
    if (content_bytes < 0 || members < 0)
        return;
    set_total(total_kind::content, content_bytes + members * MEMBER_WEIGHT, disks);
}

void progress_set_stream_total(long long volume_bytes, int disks)
{
    // A table of contents, when there is one, knows better.
    if (now.kind == total_kind::content)
        return;
    set_total(total_kind::stream, volume_bytes, disks);
}

void progress_content(long long bytes)
{
    if (bytes <= 0)
        return;
    now.content += bytes;
    update(false);
}

void progress_member()
{
    now.content += MEMBER_WEIGHT;
    update(false);
}

void progress_stream(long long bytes)
{
    if (bytes <= 0)
        return;
    now.stream += bytes;
    update(false);
}

void progress_disk(int disk)
{
    if (disk == now.report.disk && !now.report.waiting)
        return;
    now.report.disk = disk;
    now.report.waiting = false;
    // A set that turns out longer than its count says has at least this many.
    if (now.report.disks != 0 && disk > now.report.disks)
        now.report.disks = disk;
    update(true);
}

void progress_wait(int disk)
{
    bool waiting = disk > 0;
    if (now.report.waiting == waiting && (!waiting || now.report.disk == disk))
        return;
    now.report.waiting = waiting;
    if (waiting)
        now.report.disk = disk;
    tell();
}

void progress_finish()
{
    progress_report &r = now.report;
    if (r.finished)
        return;
    r.finished = true;
    r.waiting = false;
    r.percent = 100;
    r.permille = 1000;
    tell();
}

progress_report progress_now() { return now.report; }
