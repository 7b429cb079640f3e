// Cut and damaged sets, exhaustively: a small three-volume set cut at
// every byte of its stream, each volume file cut at every byte, and every
// byte of every member header changed.  Every run must end in one of the
// ways the installer knows, write nothing outside the target, and leave
// the members before the damage whole.  The decoder's fatal ends are
// caught through the process-end hook, so the runs stay in one process;
// each sweep is split into shards that CTest runs side by side, and an
// alarm ends a shard that hangs.
#include "archive/extract.h"
#include "platform/process.h"
#include "tests/support/install_harness.h"
#include "tests/support/peer_tools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace {

set_member file(const std::string &name, const std::string &content, bool compress = false)
{
    set_member m;
    m.name = name;
    m.content = content;
    m.compress = compress;
    m.write_time = 788832058;
    return m;
}

// A directory, stored and compressed files; volumes of 30700, 30800 and
// the rest of the stream bytes.
const std::vector<set_member> &members()
{
    static const std::vector<set_member> m = [] {
        set_member dir;
        dir.name = "DIR";
        dir.directory = true;
        dir.attributes = 0x10;
        return std::vector<set_member>{dir,
                                       file("DIR\\A.TXT", text_corpus(30000)),
                                       file("Z1.TXT", text_corpus(2500), true),
                                       file("B.BIN", random_corpus(30000, 7)),
                                       file("DIR\\Z2.BIN", random_corpus(600, 8), true),
                                       file("C.TXT", text_corpus(1500))};
    }();
    return m;
}
const std::vector<std::size_t> volume_cuts = {30700, 61500};

struct span {
    std::size_t start, data_end, end;
};

std::vector<span> member_spans()
{
    std::vector<span> spans;
    std::size_t at = 0;
    for (const set_member &m : members()) {
        std::size_t size = build_member_stream({m}).size();
        std::size_t data = m.directory ? 0 : size - MEMBER_HEADER_SIZE - MEMBER_TRAILER_SIZE;
        spans.push_back({at, at + MEMBER_HEADER_SIZE + data, at + size});
        at += size;
    }
    return spans;
}

const char *const eof_message = "* * * Unexpected EOF in A:\\INSTALL.arc";
const char *const fatal_eof = "\n* * * Unexpected EOF in A:\\INSTALL.arc\n";

// The report of a run: the result, the members installed whole, the last
// two messages, and anything found outside the target.
std::string report_of(install_harness &h, int result)
{
    std::ostringstream r;
    r << "result " << result << "\n";
    std::vector<std::string> status = h.status_so_far();
    for (std::size_t i = status.size() >= 2 ? status.size() - 2 : 0; i < status.size(); i++)
        r << "status " << status[i] << "\n";
    for (const set_member &m : members()) {
        std::string host_name = m.name;
        std::replace(host_name.begin(), host_name.end(), '\\', '/');
        if (!m.directory && h.target_file(host_name) == m.content)
            r << "whole " << m.name << "\n";
    }
    std::string outside = h.outside_target();
    if (!outside.empty())
        r << "outside " << outside << "\n";
    return r.str();
}

struct outcome {
    int exit_status = 0;  // as the process would end: 0 when extract_archive returned
    std::string standard_error;
    std::string report;
};

struct process_ended {
    int code;
};

// Runs the extraction of a set; a fatal end of the process becomes an
// exception here, with what went to standard error caught in a file.
outcome run_set(std::vector<std::string> volumes)
{
    static std::FILE *error_file = std::tmpfile();
    std::fflush(stderr);
    int saved = dup(2);
    ftruncate(fileno(error_file), 0);
    std::rewind(error_file);
    dup2(fileno(error_file), 2);

    outcome o;
    {
        install_harness h;
        h.volumes = std::move(volumes);
        int prompts = 0;
        // A volume that cannot be opened is asked for again without end; a
        // person gives up after a while.
        h.on_prompt = [&](const std::string &, int) { return ++prompts > 5 ? prompt_answer::cancel : prompt_answer::ok; };
        set_process_exit_hook([](int code) { throw process_ended{code}; });
        try {
            int result = h.run();
            o.report = report_of(h, result);
        } catch (const process_ended &e) {
            o.exit_status = e.code & 0xff;
            o.report = report_of(h, -1);
        }
        set_process_exit_hook(nullptr);
    }

    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::rewind(error_file);
    char buffer[512];
    std::size_t n = std::fread(buffer, 1, sizeof buffer, error_file);
    o.standard_error.assign(buffer, n);
    return o;
}

constexpr int shards = 8;

bool has_line(const std::string &report, const std::string &line)
{
    return ("\n" + report).find("\n" + line + "\n") != std::string::npos;
}

std::string last_status(const std::string &report)
{
    std::size_t at = report.rfind("status ");
    if (at == std::string::npos)
        return "";
    std::size_t end = report.find('\n', at);
    return report.substr(at + 7, end - at - 7);
}

// The ways a run may end, whatever the damage.
void expect_a_known_end(const outcome &o)
{
    EXPECT_EQ(o.report.find("outside "), std::string::npos) << o.report;
    if (o.exit_status != 0) {
        ASSERT_EQ(o.exit_status, 1) << o.standard_error;
        static const char *const fatal[] = {fatal_eof, "file not in compressed format\n", "corrupt input\n"};
        bool known = o.standard_error.rfind("file compressed with ", 0) == 0;
        for (const char *m : fatal)
            known = known || o.standard_error == m;
        EXPECT_TRUE(known) << o.standard_error;
        return;
    }
    std::string last = last_status(o.report);
    bool summary = last.rfind("Files installed : ", 0) == 0;
    if (has_line(o.report, "result 0")) {
        EXPECT_TRUE(summary) << o.report;
    } else if (has_line(o.report, "result 1")) {
        EXPECT_TRUE(summary || last == eof_message || last == "* * * Damaged member header in A:\\INSTALL.arc")
            << o.report;
    } else {
        EXPECT_TRUE(has_line(o.report, "result 2")) << o.report;
        EXPECT_TRUE(last == eof_message || last.rfind("Write error for file ", 0) == 0) << o.report;
    }
}

class damage : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { alarm(600); }
    void TearDown() override { alarm(0); }
};

TEST_P(damage, a_stream_cut_at_every_byte_ends_as_the_place_of_the_cut_says)
{
    const std::string stream = build_member_stream(members());
    const std::vector<span> spans = member_spans();
    for (std::size_t k = static_cast<std::size_t>(GetParam()); k <= stream.size(); k += shards) {
        std::vector<std::size_t> cuts;
        for (std::size_t c : volume_cuts)
            if (c < k)
                cuts.push_back(c);
        const outcome o = run_set(cut_volumes(stream.substr(0, k), cuts));
        SCOPED_TRACE("cut at " + std::to_string(k) + ": " + o.report + o.standard_error);
        expect_a_known_end(o);
        // Where the cut lies: before which member, and in which part of it.
        std::size_t m = 0;
        while (m < spans.size() && spans[m].end <= k)
            m++;
        for (std::size_t before = 0; before < m; before++) {
            if (!members()[before].directory) {
                EXPECT_TRUE(has_line(o.report, "whole " + members()[before].name));
            }
        }
        if (m == spans.size() || k == spans[m].start) {
            EXPECT_TRUE(has_line(o.report, "result 0"));
        } else if (k - spans[m].start < MEMBER_HEADER_SIZE) {
            EXPECT_TRUE(has_line(o.report, "result 1"));
            EXPECT_EQ(last_status(o.report), eof_message);
        } else if (k < spans[m].data_end && members()[m].compress) {
            EXPECT_EQ(o.exit_status, 1);
            EXPECT_EQ(o.standard_error, fatal_eof);
        } else if (k < spans[m].data_end) {
            EXPECT_TRUE(has_line(o.report, "result 2"));
            EXPECT_TRUE(has_line(o.report, std::string("status ") + eof_message));
            EXPECT_EQ(last_status(o.report), eof_message);
        } else {
            EXPECT_TRUE(has_line(o.report, "result 2"));
            EXPECT_EQ(last_status(o.report), eof_message);
        }
        if (HasFailure())
            break;
    }
}

TEST_P(damage, a_volume_file_cut_at_every_byte_ends_in_a_known_way)
{
    const std::vector<std::string> whole = cut_volumes(build_member_stream(members()), volume_cuts);
    std::size_t run = 0;
    for (std::size_t v = 0; v < whole.size(); v++) {
        for (std::size_t length = 0; length < whole[v].size(); length++) {
            if (run++ % shards != static_cast<std::size_t>(GetParam()))
                continue;
            std::vector<std::string> volumes = whole;
            volumes[v].resize(length);
            const outcome o = run_set(volumes);
            SCOPED_TRACE("volume " + std::to_string(v + 1) + " cut to " + std::to_string(length) + ": " + o.report +
                         o.standard_error);
            expect_a_known_end(o);
            // A volume that is not the last and falls short of its first
            // read is known to be cut: 15 blocks less the header for the
            // first volume, at least 14 less the header after a change.
            // Past that the format cannot tell a cut volume from a short
            // one: it records no lengths.
            const std::size_t first_read = v == 0 ? 15 * 2048 : 14 * 2048;
            if (v + 1 < whole.size() && length < first_read) {
                EXPECT_FALSE(o.exit_status == 0 && has_line(o.report, "result 0"));
            }
            if (HasFailure())
                return;
        }
    }
}

TEST_P(damage, every_byte_of_every_member_header_changed_ends_in_a_known_way)
{
    const std::string stream = build_member_stream(members());
    std::size_t run = 0;
    for (const span &header : member_spans()) {
        for (std::size_t i = 0; i < MEMBER_HEADER_SIZE; i++) {
            // Every bit flipped, and the high bit alone: a large and a small change.
            for (int flip : {0xff, 0x80}) {
                if (run++ % shards != static_cast<std::size_t>(GetParam()))
                    continue;
                std::string damaged = stream;
                damaged[header.start + i] = static_cast<char>(damaged[header.start + i] ^ flip);
                const outcome o = run_set(cut_volumes(damaged, volume_cuts));
                SCOPED_TRACE("header byte at " + std::to_string(header.start + i) + ": " + o.report +
                             o.standard_error);
                expect_a_known_end(o);
                if (HasFailure())
                    return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(shard, damage, ::testing::Range(0, shards));

}  // namespace
