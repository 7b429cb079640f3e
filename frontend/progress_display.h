// How the front end shows the extraction's measure of progress: the bar
// of the setup dialog (child PROGRESS_BAR_ID, in the "Processing:" group)
// with its text, "Disk N of M" and, once the rate is steady, the time left.
#pragma once

#include "archive/progress.h"
#include "platform/window.h"

#include <string>

constexpr ULONG PROGRESS_BAR_ID = 106;

// "About 2 minutes left" and its kin, for a time left in seconds.
std::string time_left_text(long long seconds);

// The text and value of the bar for the reports of one installation, the
// time of each given in milliseconds of a steady clock.  Time spent while
// a prompt is up is not counted in the rate; the time left is given once
// at least STEADY_MS of work and 3 % of the way lie behind.
class progress_view {
public:
    static constexpr long long STEADY_MS = 5000;

    void take(const progress_report &report, long long now_ms);
    // 0 to 100, or PB_ACTIVITY without a total.
    int value() const { return value_; }
    const std::string &text() const { return text_; }

private:
    int value_ = PB_ACTIVITY;
    std::string text_;
    bool started_ = false;
    long long start_ms_ = 0;
    int start_permille_ = 0;
    long long waited_ms_ = 0;
    bool waiting_ = false;
    long long wait_start_ms_ = 0;
};

// Shows the bar of dialog for the running installation and takes the
// extraction's reports from now on; the bar's changes go to the window
// only when what it shows changes.
void show_progress_in(HWND dialog);
// The extraction's reports go nowhere from now on.
void stop_showing_progress();
// A report of the extraction, shown while the bar is shown.
void show_progress(const progress_report &report);
