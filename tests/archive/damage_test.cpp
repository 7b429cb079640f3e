// Cut and damaged sets, exhaustively: a small three-volume set cut at
// every byte of its stream, each volume file cut at every byte, and every
// byte of every member header changed.  Every run must end in one of the
// ways the installer knows, write nothing outside the target, and leave
// the members before the damage whole.  The decoder's fatal ends are
// caught through the process-end hook, so the runs stay in one process;
// each sweep is split into shards that CTest runs side by side, and an
// alarm ends a shard that hangs.
#include "archive/extract.h"
#include "tests/support/extraction_run.h"
#include "tests/support/peer_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace {

// A directory, stored and compressed files; volumes of 30700, 30800 and
// the rest of the stream bytes.
const std::vector<set_member> &members()
{
    static const std::vector<set_member> m = [] {
        return std::vector<set_member>{directory_member("DIR"),
                                       file_member("DIR\\A.TXT", text_corpus(30000)),
                                       file_member("Z1.TXT", text_corpus(2500), true),
                                       file_member("B.BIN", random_corpus(30000, 7)),
                                       file_member("DIR\\Z2.BIN", random_corpus(600, 8), true),
                                       file_member("C.TXT", text_corpus(1500))};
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

constexpr int shards = 8;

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
        const extraction_outcome o = run_extraction(cut_volumes(stream.substr(0, k), cuts), members());
        SCOPED_TRACE("cut at " + std::to_string(k) + ": " + o.describe());
        expect_a_known_end(o);
        // Where the cut lies: before which member, and in which part of it.
        std::size_t m = 0;
        while (m < spans.size() && spans[m].end <= k)
            m++;
        for (std::size_t before = 0; before < m; before++) {
            if (!members()[before].directory) {
                EXPECT_TRUE(o.is_whole(members()[before].name)) << members()[before].name;
            }
        }
        if (m == spans.size() || k == spans[m].start) {
            EXPECT_EQ(o.result, 0);
        } else if (k - spans[m].start < MEMBER_HEADER_SIZE) {
            EXPECT_EQ(o.result, 1);
            EXPECT_EQ(o.last_status(), unexpected_eof_message);
        } else if (k < spans[m].data_end && members()[m].compress) {
            EXPECT_EQ(o.exit_status, 1);
            EXPECT_EQ(o.standard_error, fatal_unexpected_eof);
        } else if (k < spans[m].data_end) {
            // Once from the copy, once where the trailer should be.
            EXPECT_EQ(o.result, 2);
            ASSERT_GE(o.status.size(), 2u);
            EXPECT_EQ(o.status[o.status.size() - 2], unexpected_eof_message);
            EXPECT_EQ(o.last_status(), unexpected_eof_message);
        } else {
            EXPECT_EQ(o.result, 2);
            EXPECT_EQ(o.last_status(), unexpected_eof_message);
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
            const extraction_outcome o = run_extraction(volumes, members());
            SCOPED_TRACE("volume " + std::to_string(v + 1) + " cut to " + std::to_string(length) + ": " + o.describe());
            expect_a_known_end(o);
            // A volume that is not the last and falls short of its first
            // read is known to be cut: 15 blocks less the header for the
            // first volume, at least 14 less the header after a change.
            // Past that the format cannot tell a cut volume from a short
            // one: it records no lengths.
            const std::size_t first_read = v == 0 ? 15 * 2048 : 14 * 2048;
            if (v + 1 < whole.size() && length < first_read) {
                EXPECT_NE(o.result, 0);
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
                const extraction_outcome o = run_extraction(cut_volumes(damaged, volume_cuts), members());
                SCOPED_TRACE("header byte at " + std::to_string(header.start + i) + ": " + o.describe());
                expect_a_known_end(o);
                if (HasFailure())
                    return;
            }
        }
    }
}

// A set with checksums, one byte changed: every 29th byte of the stream,
// and every byte near the places where a fault of the checks would hide
// (the ends of each member's data, the cuts between volumes, the reader's
// 2048-byte blocks).  Whatever the change, no file member is left under
// its name with bytes other than its own, and a change in a stored
// member's data or in the CRC of a member header is told as a checksum
// error of that member.
TEST_P(damage, a_changed_byte_of_a_set_with_checksums_never_leaves_a_damaged_file)
{
    volume_options marked;
    marked.checksums = true;
    const std::string stream = build_member_stream(members(), true);
    const std::vector<span> spans = member_spans();
    std::vector<std::size_t> near;
    for (const span &m : spans)
        for (std::size_t edge : {m.start + MEMBER_HEADER_SIZE, m.data_end})
            near.push_back(edge);
    for (std::size_t cut : volume_cuts)
        near.push_back(cut);
    for (std::size_t volume_start = 0, v = 0; v <= volume_cuts.size(); v++) {
        std::size_t volume_end = v < volume_cuts.size() ? volume_cuts[v] : stream.size();
        // Stream positions of the block boundaries of the volume file,
        // whose first block holds the 80-byte header.
        for (std::size_t block = 2048; block - VOLUME_HEADER_SIZE < volume_end - volume_start; block += 2048)
            near.push_back(volume_start + block - VOLUME_HEADER_SIZE);
        volume_start = volume_end;
    }
    auto is_near = [&](std::size_t k) {
        return std::any_of(near.begin(), near.end(), [&](std::size_t e) { return k + 3 >= e && k < e + 3; });
    };
    std::size_t run = 0;
    for (std::size_t k = 0; k < stream.size(); k++) {
        if ((k % 29 != 0 && !is_near(k)) || run++ % shards != static_cast<std::size_t>(GetParam()))
            continue;
        std::string damaged = stream;
        damaged[k] = static_cast<char>(damaged[k] ^ 0x10);
        const extraction_outcome o = run_extraction(cut_volumes(damaged, volume_cuts, marked), members());
        SCOPED_TRACE("stream byte " + std::to_string(k) + ": " + o.describe());
        expect_a_known_end(o);
        EXPECT_EQ(o.damaged, std::vector<std::string>{});
        std::size_t m = 0;
        while (spans[m].end <= k)
            m++;
        const set_member &member = members()[m];
        bool in_stored_data = !member.directory && !member.compress && k >= spans[m].start + MEMBER_HEADER_SIZE &&
                              k < spans[m].data_end;
        bool in_crc = !member.directory && k >= spans[m].start + MH_CONTENT_CRC &&
                      k < spans[m].start + MH_CONTENT_CRC + 4;
        if (in_stored_data || in_crc) {
            EXPECT_TRUE(o.shows("* * * Checksum error in " + member.name));
            EXPECT_FALSE(o.is_whole(member.name));
        }
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(shard, damage, ::testing::Range(0, shards));

}  // namespace
