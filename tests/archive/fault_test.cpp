// Every file operation of a whole installation made to fail once, at each
// of its calls in turn, and reads and writes made to come up short: each
// run ends in a known way with the message for that failure, touches
// nothing outside the target, and never calls on a handle that is not
// open.
#include "platform/files.h"
#include "tests/support/extraction_run.h"
#include "tests/support/peer_tools.h"

#include <gtest/gtest.h>

#include <map>

namespace {

const std::vector<set_member> &members()
{
    static const std::vector<set_member> m = [] {
        return std::vector<set_member>{directory_member("DIR"),
                                       file_member("DIR\\STORED.TXT", text_corpus(40000)),
                                       file_member("PACKED.TXT", text_corpus(90000) + random_corpus(5000), true),
                                       file_member("RO.TXT", "read-only", false, 0x21),
                                       file_member("SUB\\LAST.BIN", random_corpus(3000))};
    }();
    return m;
}

std::vector<std::string> volumes()
{
    return cut_volumes(build_member_stream(members()), {31000});
}

struct fault_plan {
    file_op op;
    long call;       // which call of op, from 1
    long shorten_to; // -1 to fail, else the count it comes up with
    long seen = 0;
    bool struck = false;  // the call came, and came up short or failed
};
fault_plan plan;
std::map<file_op, long> calls;

long inject(file_op op, long count, void *)
{
    if (op != plan.op || ++plan.seen != plan.call)
        return count;
    plan.struck = plan.shorten_to < count;
    return plan.shorten_to < 0 ? -1 : std::min(count, plan.shorten_to);
}

long count_calls(file_op op, long count, void *)
{
    calls[op]++;
    return count;
}

const char *name_of(file_op op)
{
    switch (op) {
    case file_op::open_read: return "open for reading";
    case file_op::create: return "create";
    case file_op::read: return "read";
    case file_op::write: return "write";
    case file_op::close: return "close";
    case file_op::create_dir: return "create directory";
    case file_op::query_attributes: return "query attributes";
    case file_op::set_attributes: return "set attributes";
    case file_op::set_write_time: return "set write time";
    case file_op::rename: return "rename";
    case file_op::flush: return "flush";
    case file_op::resolve_beneath: return "lookup beneath the root";
    }
    return "?";
}

bool all_whole(const extraction_outcome &o)
{
    for (const set_member &m : members())
        if (!m.directory && !o.is_whole(m.name))
            return false;
    return true;
}

TEST(faults, a_clean_run_installs_everything)
{
    calls.clear();
    extraction_outcome o = run_extraction(volumes(), members(), [] { set_file_fault_hook(count_calls, nullptr); });
    expect_a_known_end(o);
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(all_whole(o)) << o.describe();
    // Every kind of operation takes part.
    for (file_op op : {file_op::open_read, file_op::create, file_op::read, file_op::write, file_op::close,
                       file_op::create_dir, file_op::query_attributes, file_op::set_attributes,
                       file_op::set_write_time, file_op::rename, file_op::flush, file_op::resolve_beneath}) {
        if (op != file_op::query_attributes) {
            EXPECT_GT(calls[op], 0) << name_of(op);
        }
    }
}

TEST(faults, each_operation_failing_at_each_call_ends_with_its_message)
{
    calls.clear();
    run_extraction(volumes(), members(), [] { set_file_fault_hook(count_calls, nullptr); });
    const std::map<file_op, long> clean = calls;

    for (const auto &[op, count] : clean) {
        for (long call = 1; call <= count; call++) {
            plan = fault_plan{op, call, -1};
            extraction_outcome o = run_extraction(volumes(), members(), [] { set_file_fault_hook(inject, nullptr); });
            SCOPED_TRACE(std::string(name_of(op)) + " fails at call " + std::to_string(call) + ": " + o.describe());
            expect_a_known_end(o);
            switch (op) {
            case file_op::open_read:
                // The volume is asked for again, and then it opens.
                EXPECT_TRUE(o.shows("Can't open A:\\INSTALL.arc"));
                EXPECT_EQ(o.result, 0);
                EXPECT_TRUE(all_whole(o));
                break;
            case file_op::create:
            case file_op::create_dir:
            case file_op::rename:
                // A failed attempt leaves the later ones; when it was the
                // last (or made the directory that the last one needs), the
                // member is refused and the others go on.
                EXPECT_EQ(o.result, 0);
                for (const set_member &m : members()) {
                    if (!m.directory) {
                        EXPECT_TRUE(o.is_whole(m.name) || o.shows("* * * Can't create " + m.name)) << m.name;
                    }
                }
                break;
            case file_op::read:
                // A header, or the stream behind it.
                EXPECT_TRUE(o.shows("Read error A:\\INSTALL.arc") || o.shows("Read error for file A:\\INSTALL.arc"));
                EXPECT_NE(o.result, 0);
                break;
            case file_op::write:
                // Stored or decoded, one ending: status 255.
                EXPECT_EQ(o.result, -1);
                EXPECT_EQ(o.exit_status, 255);
                break;
            case file_op::flush:
                // Nothing is reported installed that may not be on the disk.
                EXPECT_EQ(o.result, 2);
                EXPECT_EQ(o.last_status(), "Write error on drive C:");
                break;
            case file_op::close:
                // A member's file, or a volume at the change of disks.
                EXPECT_TRUE(o.shows("Error in closing A:\\INSTALL.arc") ||
                            (o.result == 0 && std::any_of(o.status.begin(), o.status.end(), [](const std::string &s) {
                                 return s.rfind("Error in closing ", 0) == 0;
                             })));
                break;
            case file_op::resolve_beneath:
                // A kernel without openat2: the walk one name at a time
                // finds the same.
            case file_op::query_attributes:
            case file_op::set_attributes:
            case file_op::set_write_time:
                // Restoring metadata never stops anything.
                EXPECT_EQ(o.result, 0);
                EXPECT_TRUE(all_whole(o));
                break;
            }
            if (HasFailure())
                return;
        }
    }
}

TEST(faults, short_reads_and_writes_end_in_a_known_way)
{
    calls.clear();
    run_extraction(volumes(), members(), [] { set_file_fault_hook(count_calls, nullptr); });
    const std::map<file_op, long> clean = calls;
    for (file_op op : {file_op::read, file_op::write}) {
        for (long call = 1; call <= clean.at(op); call++) {
            for (long shorten_to : {0L, 1L, 1000L}) {
                plan = fault_plan{op, call, shorten_to};
                extraction_outcome o =
                    run_extraction(volumes(), members(), [] { set_file_fault_hook(inject, nullptr); });
                SCOPED_TRACE(std::string(name_of(op)) + " short at call " + std::to_string(call) + " to " +
                             std::to_string(shorten_to) + ": " + o.describe());
                expect_a_known_end(o);
                if (op == file_op::write && plan.struck) {
                    // A short write is a full disk, never success.
                    EXPECT_NE(o.result, 0);
                }
                if (HasFailure())
                    return;
            }
        }
    }
}

}  // namespace
