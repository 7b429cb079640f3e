// The volume reader: the counts block_refill offers, the sizes of its
// reads, and the disk changes with their prompts and messages.
#include "archive/extract.h"
#include "archive/volume_reader.h"
#include "platform/files.h"
#include "tests/support/install_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace {

// The second term shifts the pattern every 251 bytes. With i * 7 alone the bytes would repeat
// every 256, and blocks of 2048 that were swapped, lost or read twice would look alike; as it is,
// byte 0 is 0 and byte 2048 is 8.
std::string stream_bytes(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// Records the byte count of every read of a volume file.
std::vector<long> read_sizes;
// Sees the count that was asked for, not the bytes that came. Returning it unchanged lets the
// operation go on as usual; a negative value would make it fail, as the close test at the end
// does.
long record_reads(file_op op, long count, void *)
{
    if (op == file_op::read)
        read_sizes.push_back(count);
    return count;
}

// read_sizes and the hook outlive a single test, so both are reset around each one. TearDown also
// removes a hook that a test has put in place of record_reads.
struct reader_test : ::testing::Test {
    install_harness h;
    void SetUp() override
    {
        read_sizes.clear();
        set_file_fault_hook(record_reads, nullptr);
    }
    void TearDown() override { set_file_fault_hook(nullptr, nullptr); }
};

TEST_F(reader_test, one_volume_drains_to_its_exact_remainder)
{
    // One short volume marked as the last: all its bytes are offered at once though they are less
    // than a block, and after that the answer stays 0 without a prompt for another disk.
    h.volumes = cut_volumes(stream_bytes(1234), {});
    h.run_in_dialog([] {
        ASSERT_EQ(open_volume(), 0);
        EXPECT_EQ(block_refill(), 1234);
        block_consume(1234);
        EXPECT_EQ(block_refill(), 0);
        EXPECT_EQ(block_refill(), 0);
    });
    EXPECT_TRUE(h.prompts.empty());
    // The header's 80 bytes come first; the next read asks for 30640, so that it would end at
    // 30720, the 15th block boundary of the file.
    EXPECT_EQ(read_sizes, (std::vector<long>{80, 30720 - 80}));
    EXPECT_EQ(h.status, (std::vector<std::string>{"Disk number 1"}));
}

TEST_F(reader_test, draining_rounds_down_until_less_than_a_block_is_left)
{
    // The refill that reaches the end of the last volume offers all 5000 bytes. Then 4908 are
    // waiting, no read is needed, and the offer rounds down to two blocks, 4096. After 3000 more,
    // 1908 are left, less than a block, and they are offered whole.
    h.volumes = cut_volumes(stream_bytes(5000), {});
    h.run_in_dialog([] {
        ASSERT_EQ(open_volume(), 0);
        EXPECT_EQ(block_refill(), 5000);
        block_consume(92);
        EXPECT_EQ(block_refill(), 4096);
        block_consume(3000);
        EXPECT_EQ(block_refill(), 1908);
        block_consume(1908);
        EXPECT_EQ(block_refill(), 0);
    });
}

TEST_F(reader_test, reads_end_on_block_boundaries_of_the_volume_file)
{
    const std::string stream = stream_bytes(100000);
    h.volumes = cut_volumes(stream, {});
    h.run_in_dialog([&] {
        ASSERT_EQ(open_volume(), 0);
        // A new volume: 15 blocks less its header.
        EXPECT_EQ(block_refill(), 28672);
        // The buffer holds more than was offered: 30640 bytes are 14 whole blocks, 28672, and 1968
        // bytes that wait for the next refill.
        EXPECT_EQ(block_count, 30720 - 80);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(block_buffer), 100), stream.substr(0, 100));
        // 2048 or more waiting: nothing is read.
        block_consume(30640 - 2048);
        EXPECT_EQ(block_refill(), 2048);
        // 2047 waiting: 14 blocks are read, and the buffer holds 30719.
        block_consume(1);
        // With 2047 bytes waiting, 28765 of the buffer's 30812 are free, which is room for 14
        // whole blocks but not for 15.
        EXPECT_EQ(block_refill(), 28672);
        EXPECT_EQ(block_count, 30719);
        // 92 waiting: 15 blocks fill the buffer exactly.
        block_consume(30719 - 92);
        EXPECT_EQ(block_refill(), 30720);
        EXPECT_EQ(block_count, 30812);
        // The 92 bytes carried over must have moved to the front of the buffer, before the new
        // ones. They are the last of the 59312 stream bytes read so far.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(block_buffer), 92), stream.substr(30640 + 28672 - 92, 92));
    });
    // Added up, the reads end at 80, 30720, 59392 and 90112 in the file; after the header these
    // are 15, 29 and 44 blocks of 2048.
    EXPECT_EQ(read_sizes, (std::vector<long>{80, 30640, 28672, 30720}));
}

TEST(block_consume_test, keeps_the_order_of_what_remains_and_empties_on_large_counts)
{
    // block_count and block_buffer are globals, so the test fills them by hand and needs no open
    // volume. A count above what is held must leave 0, never a negative count.
    block_count = 10;
    for (int i = 0; i < 10; i++)
        block_buffer[i] = static_cast<unsigned char>('a' + i);
    block_consume(3);
    EXPECT_EQ(block_count, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(block_buffer), 7), "defghij");
    block_consume(7);
    EXPECT_EQ(block_count, 0);
    block_count = 5;
    block_consume(500);
    EXPECT_EQ(block_count, 0);
}

TEST_F(reader_test, volumes_join_into_one_stream_with_prompts_and_announcements)
{
    // Three volumes; the first ends exactly where its first read ends, so
    // the read after it finds no bytes and changes disks.
    const std::string stream = stream_bytes(30640 + 40000 + 5000);
    // The cuts are offsets in the stream, so the volumes carry 30640, 40000 and 5000 bytes.
    h.volumes = cut_volumes(stream, {30640, 70640}, volume_options{"Sample Product 1.0"});
    std::string got;
    h.run_in_dialog([&] {
        // The reader names the file being extracted from out_path when it goes on to a new disk,
        // so it has to be set before the first change.
        std::strcpy(out_path, "dir\\file.dat");
        ASSERT_EQ(open_volume(), 0);
        // The first pass leaves 1968 bytes in the buffer when disk 1 runs out. They must stay in
        // front of disk 2's bytes, or got would differ from the stream.
        for (int n; (n = block_refill()) > 0;) {
            got.append(reinterpret_cast<char *>(block_buffer), static_cast<std::size_t>(n));
            block_consume(n);
        }
    });
    EXPECT_EQ(got, stream);
    EXPECT_EQ(h.prompts, (std::vector<std::string>{"Please place  disk 2 in drive A", "Please place  disk 3 in drive A"}));
    EXPECT_EQ(h.status, (std::vector<std::string>{"Disk number 1", "Disk 2 of Sample Product 1.0",
                                                  "dir\\file.dat continued.", "Disk 3 of Sample Product 1.0",
                                                  "dir\\file.dat continued."}));
}

TEST_F(reader_test, later_volumes_without_a_set_name_are_announced_by_number)
{
    h.volumes = cut_volumes(stream_bytes(30640 + 100), {30640});
    h.run_in_dialog([] {
        ASSERT_EQ(open_volume(), 0);
        while (int n = block_refill())
            block_consume(n);
    });
    // out_path is empty here, so the continued line begins with its space.
    EXPECT_EQ(h.status, (std::vector<std::string>{"Disk number 1", "Disk number 2", " continued."}));
}

TEST_F(reader_test, a_missing_volume_or_a_wrong_disk_is_asked_for_again)
{
    h.volumes = cut_volumes(stream_bytes(30640 * 2 + 10), {30640, 30640 * 2});
    const std::string first = h.volumes[0];
    std::size_t total = 0;
    h.run_in_dialog([&] {
        // Must be done inside the dialog, when disk 1 is already in place, so that the first open
        // finds no file.
        unlink((h.source_dir + "/INSTALL.ARC").c_str());
        // n counts the prompts from 1, so entry 0 of the table is unused. The values are indexes
        // into h.volumes: 2 is disk 3, put in where disk 2 was wanted.
        h.on_prompt = [&](const std::string &, int n) {
            // 1: disk 1 again after "Can't open"; 2: disk 3 for disk 2;
            // 3: disk 2; 4: disk 3.
            static const int volume_for_prompt[] = {0, 0, 2, 1, 2};
            if (volume_for_prompt[n] == 0)
                write_host_file(h.source_dir + "/INSTALL.ARC", first);
            else
                h.insert_volume(static_cast<std::size_t>(volume_for_prompt[n]));
            return prompt_answer::ok_as_is;
        };
        ASSERT_EQ(open_volume(), 0);
        while (int n = block_refill()) {
            total += static_cast<std::size_t>(n);
            block_consume(n);
        }
    });
    // The exact total shows that nothing from the wrongly inserted disk 3 came into the stream,
    // and that the disk was still read in full at its own turn.
    EXPECT_EQ(total, 30640u * 2 + 10);
    ASSERT_EQ(h.prompts.size(), 4u);
    EXPECT_EQ(h.prompts[0], "Please place  disk 1 in drive A");
    EXPECT_EQ(h.prompts[1], "Please place  disk 2 in drive A");
    EXPECT_EQ(h.prompts[2], "Please place  disk 2 in drive A");
    EXPECT_EQ(h.prompts[3], "Please place  disk 3 in drive A");
    // Asked again, the prompt says why: the status line it covers.
    EXPECT_EQ(h.prompt_notes[0], "Can't open A:\\INSTALL.arc");
    EXPECT_EQ(h.prompt_notes[2], "Disk 3 was inserted instead of Disk 2");
    EXPECT_EQ(h.status.at(0), "Can't open A:\\INSTALL.arc");
    EXPECT_EQ(h.status.at(1), "Disk number 1");
    EXPECT_EQ(h.status.at(2), "Disk 3 was inserted instead of Disk 2");
    EXPECT_EQ(h.status.at(3), "Disk number 2");
}

// A volume of another set would join its stream to this one's: it is
// refused like a wrong disk, and the prompt says which set it is of.  A
// set whose disk 1 has no name takes a disk of any name.
TEST(reader_set_name, a_disk_of_another_set_is_asked_for_again_unless_disk_1_has_no_name)
{
    // Just one change of disk, so a second prompt can only mean that the inserted disk was
    // refused.
    const std::string stream = stream_bytes(30640 + 100);
    struct row {
        const char *first_name, *inserted_name;
        const char *refusal;  // the prompt's note after the inserted disk 2, or null when it is taken
    } rows[] = {
        {"ALPHA", "BETA", "Disk 2 of BETA was inserted instead of Disk 2 of ALPHA"},
        {"ALPHA", "", "Disk 2 without a set name was inserted instead of Disk 2 of ALPHA"},
        {"ALPHA", "ALPHA 2", "Disk 2 of ALPHA 2 was inserted instead of Disk 2 of ALPHA"},
        {"E\x1b[2J", "BETA", "Disk 2 of BETA was inserted instead of Disk 2 of E^[[2J"},
        {"", "BETA", nullptr},
        {"ALPHA", "ALPHA", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.first_name) + " / " + r.inserted_name);
        install_harness h;
        h.volumes = cut_volumes(stream, {30640}, volume_options{r.first_name});
        // Cut from the same stream, so the name is all that differs. A disk wrongly taken would
        // still give the right bytes; the number of prompts is what tells the cases apart.
        const std::string inserted = cut_volumes(stream, {30640}, volume_options{r.inserted_name})[1];
        std::string got;
        h.run_in_dialog([&] {
            h.on_prompt = [&](const std::string &, int n) {
                // 1: disk 2 of the other set; 2: this set's disk 2.
                if (n == 1)
                    write_host_file(h.source_dir + "/INSTALL.ARC", inserted);
                else
                    h.insert_volume(1);
                return prompt_answer::ok_as_is;
            };
            ASSERT_EQ(open_volume(), 0);
            for (int n; (n = block_refill()) > 0;) {
                got.append(reinterpret_cast<char *>(block_buffer), static_cast<std::size_t>(n));
                block_consume(n);
            }
        });
        EXPECT_EQ(got, stream);
        if (r.refusal) {
            ASSERT_EQ(h.prompts.size(), 2u);
            EXPECT_EQ(h.prompts[1], "Please place  disk 2 in drive A");
            EXPECT_EQ(h.prompt_notes[1], r.refusal);
        } else {
            EXPECT_EQ(h.prompts.size(), 1u);
        }
        // Names come from the disk and are shown on the screen, so control bytes must be made
        // visible first: the escape byte appears as ^[.
        for (const std::string &status : h.status)
            EXPECT_EQ(status.find('\x1b'), std::string::npos) << status;
    }
}

TEST_F(reader_test, cancel_at_a_prompt_ends_the_stream_for_good)
{
    h.volumes = cut_volumes(stream_bytes(30640 + 3000), {30640});
    h.on_prompt = [](const std::string &, int) { return prompt_answer::cancel; };
    std::size_t total = 0;
    h.run_in_dialog([&] {
        ASSERT_EQ(open_volume(), 0);
        while (int n = block_refill()) {
            total += static_cast<std::size_t>(n);
            block_consume(n);
        }
        // Cancel raises install_aborted, and a further refill must answer 0 and not ask again.
        EXPECT_EQ(install_aborted, 1);
        EXPECT_EQ(block_refill(), 0);
    });
    // Only whole blocks of the first volume were offered; the partly used
    // last block went with the cancelled change.
    EXPECT_EQ(total, 28672u);
}

// tail_messages are the last status lines expected; those before them, such as the one for disk 1,
// are not compared.
struct bad_volume_case {
    const char *name;
    std::string second_volume;
    std::vector<std::string> tail_messages;
};

class failed_change_test : public reader_test, public ::testing::WithParamInterface<bad_volume_case> {};

TEST_P(failed_change_test, leaves_block_refill_returning_zero)
{
    const bad_volume_case &c = GetParam();
    // Disk 1 is a good volume that says more will follow, so the reader has to change to the bad
    // one. Its last 1968 bytes are waiting at that moment and are lost with the failed change:
    // 30640 - 28672.
    h.volumes = {cut_volumes(stream_bytes(30640 + 4000), {30640})[0], c.second_volume};
    std::size_t total = 0;
    h.run_in_dialog([&] {
        ASSERT_EQ(open_volume(), 0);
        while (int n = block_refill()) {
            total += static_cast<std::size_t>(n);
            block_consume(n);
        }
        EXPECT_EQ(block_refill(), 0);
    });
    EXPECT_EQ(total, 28672u);
    // Has to stop the test when there are too few lines, because the subtraction below would
    // otherwise step before the start of the vector.
    ASSERT_GE(h.status.size(), c.tail_messages.size());
    EXPECT_EQ(std::vector<std::string>(h.status.end() - static_cast<long>(c.tail_messages.size()), h.status.end()),
              c.tail_messages);
}

// Packs the header directly, so that version, disk number and last mark can be set to values that
// do not fit the stream behind them.
std::string volume_of(std::int16_t version, std::int16_t disk, bool last, std::size_t stream_size)
{
    unsigned char header[VOLUME_HEADER_SIZE];
    pack_volume_header(header, version, disk, last, "");
    return std::string(reinterpret_cast<char *>(header), sizeof header) + stream_bytes(stream_size);
}

INSTANTIATE_TEST_SUITE_P(
    cases, failed_change_test,
    ::testing::Values(
        bad_volume_case{"short_header", std::string(40, '\2'), {"Read error for file A:\\INSTALL.arc"}},
        bad_volume_case{"other_version", volume_of(3, 2, true, 100), {"This disk was created with version 3"}},
        // A volume that is not the last must fill the first read.
        bad_volume_case{"short_middle_volume",
                        volume_of(2, 2, false, 100),
                        {"Disk number 2", " continued.", "Read error A:\\INSTALL.arc"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(reader_test, a_volume_that_cannot_be_closed_stops_the_reader)
{
    h.volumes = cut_volumes(stream_bytes(30640 + 100), {30640});
    // Makes each close fail and lets the other operations through. The first close comes when disk
    // 1 is used up, before the prompt for disk 2, which is why no prompt is expected below.
    set_file_fault_hook([](file_op op, long count, void *) { return op == file_op::close ? -1L : count; }, nullptr);
    std::size_t total = 0;
    h.run_in_dialog([&] {
        ASSERT_EQ(open_volume(), 0);
        while (int n = block_refill()) {
            total += static_cast<std::size_t>(n);
            block_consume(n);
        }
    });
    EXPECT_EQ(total, 28672u);
    EXPECT_EQ(h.last_status(), "Error in closing A:\\INSTALL.arc");
    EXPECT_TRUE(h.prompts.empty());
}

}  // namespace
