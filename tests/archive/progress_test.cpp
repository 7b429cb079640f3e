// The measure of progress as the extraction keeps it: the share never goes
// back, holds while a disk prompt is up, and reaches 100 only with the
// outcome.
#include "archive/extract.h"
#include "archive/front_end.h"
#include "archive/progress.h"
#include "platform/disk_changer.h"
#include "platform/window.h"
#include "tests/support/install_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sys/stat.h>

namespace {

struct seen_report {
    progress_report report;
    std::size_t statuses;  // texts of the status line when it came
};

std::vector<seen_report> reports;
const install_harness *watched = nullptr;

void listen(const progress_report &r) { reports.push_back({r, watched ? watched->status_so_far().size() : 0}); }

// Members of both kinds and sizes, compressible and not, in three volumes.
std::vector<set_member> sample_members()
{
    std::mt19937 noise(7);
    std::vector<set_member> members{directory_member("DOC")};
    for (int i = 0; i < 6; i++) {
        std::string content(30000 + i * 7000, '\0');
        for (char &c : content)
            c = i % 2 ? static_cast<char>(noise()) : static_cast<char>('a' + (noise() % 4));
        members.push_back(file_member("DOC\\F" + std::to_string(i), content, i % 2 == 0));
    }
    for (int i = 0; i < 40; i++)
        members.push_back(file_member("DOC\\S" + std::to_string(i), std::string(50 + i, 'x')));
    return members;
}

// The rules every sequence keeps; total says whether it had a share.
void expect_trustworthy(const std::vector<seen_report> &seen, const std::vector<std::string> &status, bool total)
{
    ASSERT_FALSE(seen.empty());
    const seen_report &last = seen.back();
    EXPECT_TRUE(last.report.finished);
    EXPECT_EQ(last.report.percent, 100);
    // 100 comes with the outcome: the summary is the next text.
    ASSERT_LT(last.statuses, status.size());
    EXPECT_EQ(status[last.statuses].rfind("Files installed : ", 0), 0u) << status[last.statuses];
    int before = -1;
    for (std::size_t i = 0; i + 1 < seen.size(); i++) {
        const progress_report &r = seen[i].report;
        EXPECT_FALSE(r.finished) << i;
        EXPECT_LT(r.percent, 100) << i;
        if (total) {
            EXPECT_GE(r.permille, before) << "went back at report " << i;
            before = r.permille;
        } else {
            EXPECT_EQ(r.percent, -1) << i;
        }
        if (r.waiting) {
            EXPECT_EQ(r.permille, i > 0 ? seen[i - 1].report.permille : -1) << "moved while waiting, report " << i;
        }
    }
    // No jump to the end: all the work was counted before the outcome.
    if (total) {
        EXPECT_GE(seen[seen.size() - 2].report.percent, 99);
    }
}

struct changer_case {
    const char *what;
    bool all_media;         // the changer holds every volume from the start
    bool disk_2_goes_away;  // its folder is taken away once disk 1 is in
    bool total;
    int prompts;
};

class progress_through_a_set : public ::testing::TestWithParam<changer_case> {};

TEST_P(progress_through_a_set, never_goes_back_holds_at_a_prompt_and_is_full_only_at_the_outcome)
{
    const changer_case &c = GetParam();
    install_harness h;
    h.make_set(sample_members(), {70000, 140000});
    ASSERT_EQ(h.volumes.size(), 3u);
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < h.volumes.size(); i++) {
        std::string folder = h.root + "/DISK" + std::to_string(i + 1);
        mkdir(folder.c_str(), 0755);
        if (i == 0 || c.all_media)
            write_host_file(folder + "/INSTALL.ARC", h.volumes[i]);
        folders.push_back(folder);
    }
    ASSERT_EQ(disk_changer_init(c.all_media ? folders : std::vector<std::string>{folders[0]}, nullptr, "INSTALL.ARC"),
              0);
    std::string hidden = h.root + "/AWAY";
    bool taken = false;

    reports.clear();
    watched = &h;
    std::vector<progress_report> at_prompt;
    h.on_prompt = [&](const std::string &, int) {
        at_prompt.push_back(progress_now());
        // The person finds the disk: the folder is back, or its volume is
        // copied over the one in the drive as on the old machines.
        if (c.disk_2_goes_away)
            std::rename(hidden.c_str(), folders[1].c_str());
        else
            write_host_file(folders[0] + "/INSTALL.ARC", h.volumes[at_prompt.size()]);
        return prompt_answer::ok_as_is;
    };
    // Disk 2's folder goes once the share has begun to move.
    auto take_away = [&] {
        if (c.disk_2_goes_away && !taken && !reports.empty() && reports.back().report.disk == 1 &&
            reports.back().report.permille > 0)
            taken = std::rename(folders[1].c_str(), hidden.c_str()) == 0;
    };
    h.on_progress = [&](const progress_report &r) {
        listen(r);
        take_away();
    };

    ASSERT_EQ(h.run(), 0) << h.last_status();
    watched = nullptr;

    EXPECT_EQ(static_cast<int>(at_prompt.size()), c.prompts);
    expect_trustworthy(reports, h.status, c.total);
    bool had_total = false;
    for (const seen_report &s : reports)
        had_total = had_total || s.report.disks == 3;
    EXPECT_EQ(had_total, c.total);
    // While the prompt was up the measure said it waited for that disk.
    for (std::size_t i = 0; i < at_prompt.size(); i++) {
        EXPECT_TRUE(at_prompt[i].waiting);
        EXPECT_EQ(at_prompt[i].disk, static_cast<int>(i) + 2);
    }
    // Every disk was announced in order.
    int disk = 0;
    for (const seen_report &s : reports) {
        EXPECT_GE(s.report.disk, disk);
        disk = s.report.disk;
    }
    EXPECT_EQ(disk, 3);
}

INSTANTIATE_TEST_SUITE_P(
    sets, progress_through_a_set,
    ::testing::Values(changer_case{"every_volume_loaded", true, false, true, 0},
                      changer_case{"disk_2_taken_away_and_brought_back", true, true, true, 1},
                      changer_case{"only_disk_1_loaded", false, false, false, 2}),
    [](const ::testing::TestParamInfo<changer_case> &info) { return std::string(info.param.what); });

// The measure's own rules, with the set's sizes from its contents: a
// total that the work outgrows holds short of the end, waiting holds, and
// only the outcome gives 100.
TEST(progress_measure, with_a_content_total_is_weighted_by_members_and_held_short_of_the_end)
{
    progress_reset();
    // A front end that keeps the reports and nothing else.
    struct keeping_front_end final : extraction_front_end {
        std::vector<progress_report> seen;
        void show_status(const char *) override {}
        void shown_status(char *text, int size) override { std::snprintf(text, static_cast<std::size_t>(size), "%s", ""); }
        int disk_prompt(const char *) override { return DID_CANCEL; }
        void progress(const progress_report &report) override { seen.push_back(report); }
        void fatal_end(const char *message, int) override
        {
            ADD_FAILURE() << message;
            std::abort();
        }
    } front_end;
    std::strcpy(front_end.drive_text, "C:");
    extraction_front_end *before_test = active_context;
    active_context = &front_end;
    const std::vector<progress_report> &seen = front_end.seen;
    progress_set_content_total(6000, 10, 4);  // 6000 + 10 * MEMBER_WEIGHT units
    long long total = 6000 + 10 * MEMBER_WEIGHT;
    EXPECT_EQ(progress_now().percent, 0);
    EXPECT_EQ(progress_now().disks, 4);
    progress_disk(1);
    for (int i = 0; i < 5; i++)
        progress_member();  // empty files move the bar too
    EXPECT_EQ(progress_now().permille, 5 * MEMBER_WEIGHT * 1000 / total);
    int held = progress_now().permille;
    progress_wait(2);
    EXPECT_TRUE(progress_now().waiting);
    EXPECT_EQ(progress_now().disk, 2);
    EXPECT_EQ(progress_now().permille, held);
    progress_disk(2);
    EXPECT_FALSE(progress_now().waiting);
    // A stream total does not replace the contents' total.
    progress_set_stream_total(1, 9);
    EXPECT_EQ(progress_now().disks, 4);
    progress_content(6000 * 10);  // far more than the table said
    progress_disk(5);             // and a disk more
    EXPECT_EQ(progress_now().percent, 99);
    EXPECT_EQ(progress_now().disks, 5);
    progress_finish();
    EXPECT_EQ(progress_now().percent, 100);
    EXPECT_TRUE(seen.back().finished);
    int before = -1;
    for (const progress_report &r : seen) {
        EXPECT_GE(r.permille, before);
        before = r.permille;
    }
    active_context = before_test;
}

}  // namespace
