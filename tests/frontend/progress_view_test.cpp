// The bar's text: the disk, the wait, and the time left once the rate is
// steady, with the time spent at a prompt not counted.
#include "frontend/progress_display.h"

#include <gtest/gtest.h>

namespace {

TEST(time_left_text, reads_as_copy_dialogs_say_it)
{
    const struct {
        long long seconds;
        const char *text;
    } cases[] = {
        {0, "About 5 seconds left"},     {12, "About 15 seconds left"},  {59, "About 60 seconds left"},
        {60, "About 1 minute left"},     {95, "About 2 minutes left"},   {44 * 60, "About 44 minutes left"},
        {90 * 60, "About 2 hours left"}, {3 * 3600, "About 3 hours left"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(time_left_text(c.seconds), c.text) << c.seconds;
}

progress_report at(int permille, int disk, bool waiting = false)
{
    progress_report r;
    r.permille = permille;
    r.percent = permille / 10;
    r.disk = disk;
    r.disks = 5;
    r.waiting = waiting;
    return r;
}

TEST(progress_view, gives_the_time_left_once_steady_and_leaves_the_wait_out_of_the_rate)
{
    progress_view v;
    v.take(at(0, 1), 0);
    EXPECT_EQ(v.text(), "Disk 1 of 5");
    v.take(at(100, 1), 2000);  // fast but not yet steady
    EXPECT_EQ(v.text(), "Disk 1 of 5");
    v.take(at(200, 2, true), 10000);
    EXPECT_EQ(v.text(), "Waiting for disk 2 of 5");
    EXPECT_EQ(v.value(), 20);
    // Ten minutes at the prompt: 20 % took 10 s of work, 80 % take 40 s.
    v.take(at(200, 2), 610000);
    EXPECT_EQ(v.text(), "Disk 2 of 5, about 40 seconds left");
    v.take(at(600, 3), 630000);
    EXPECT_EQ(v.text(), "Disk 3 of 5, about 20 seconds left");
    progress_report none;
    none.disk = 4;
    progress_view without;
    without.take(none, 0);
    EXPECT_EQ(without.value(), PB_ACTIVITY);
    EXPECT_EQ(without.text(), "Disk 4");
}

}  // namespace
