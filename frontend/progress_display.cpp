// The bar of the setup dialog.
#include "frontend/progress_display.h"

#include <chrono>
#include <cstdio>

// Turns the extraction's reports into the bar's value and text. show_progress_in must come first:
// it finds the bar and clears the state. After that, show_progress stamps each report with a
// steady clock, lets progress_view work out value and text, and sends on whichever differs from
// what was last shown.
std::string time_left_text(long long seconds)
{
    char text[64];
    if (seconds < 60) {
        // In steps of five seconds, never "0 seconds".
        long long shown = (seconds + 4) / 5 * 5;
        std::snprintf(text, sizeof text, "About %lld seconds left", shown < 5 ? 5 : shown);
    } else if (seconds < 90) {
        std::snprintf(text, sizeof text, "About 1 minute left");
    } else if (seconds < 90 * 60) {
        // Rounded to the nearest minute: 90 seconds give 2, which is why the one-minute text ends
        // there.
        std::snprintf(text, sizeof text, "About %lld minutes left", (seconds + 30) / 60);
    } else {
        long long hours = (seconds + 1800) / 3600;
        std::snprintf(text, sizeof text, "About %lld hour%s left", hours, hours == 1 ? "" : "s");
    }
    return text;
}

void progress_view::take(const progress_report &r, long long now_ms)
{
    // Only the change to waiting starts this clock; repeated waiting reports leave it running.
    if (r.waiting && !waiting_)
        wait_start_ms_ = now_ms;
    if (!r.waiting && waiting_)
        waited_ms_ += now_ms - wait_start_ms_;
    waiting_ = r.waiting;
    if (r.permille >= 0 && !started_) {
        started_ = true;
        start_ms_ = now_ms;
        // The rate counts from the first report with a total, not from zero.
        start_permille_ = r.permille;
    }
    value_ = r.percent < 0 ? PB_ACTIVITY : r.percent;

    char disk[64];
    if (r.disks > 0)
        std::snprintf(disk, sizeof disk, "%d of %d", r.disk, r.disks);
    else
        std::snprintf(disk, sizeof disk, "%d", r.disk);
    if (r.waiting) {
        text_ = std::string("Waiting for disk ") + disk;
        return;
    }
    text_ = std::string("Disk ") + disk;
    if (r.finished || !started_)
        return;
    long long worked = now_ms - start_ms_ - waited_ms_;
    int moved = r.permille - start_permille_;
    if (worked >= STEADY_MS && moved >= 30) {
        // From 100 to 400 permille in 6000 ms: 6000 * 600 / 300 = 12000 ms left, shown as "about
        // 15 seconds left". The test for 30 permille also keeps the divisor above zero.
        long long left_ms = worked * (1000 - r.permille) / moved;
        std::string left = time_left_text((left_ms + 999) / 1000);
        left[0] = 'a';  // in the middle of the text
        text_ += ", " + left;
    }
}

namespace {

HWND bar = NULLHANDLE;
bool showing = false;
progress_view view;
// Outside 0 to 100, so the first percentage is sent.
int shown_value = -2;
std::string shown_text;

long long steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void show_progress(const progress_report &report)
{
    if (!showing)
        return;
    view.take(report, steady_ms());
    if (view.value() != shown_value) {
        shown_value = view.value();
        WinSendMsg(bar, PBM_SETVALUE, MPFROMSHORT(static_cast<USHORT>(static_cast<SHORT>(shown_value))), nullptr);
    }
    if (view.text() != shown_text) {
        shown_text = view.text();
        WinSetWindowText(bar, shown_text.c_str());
    }
}

void show_progress_in(HWND dialog)
{
    bar = WinWindowFromID(dialog, PROGRESS_BAR_ID);
    // A fresh view drops the start and waiting times of an earlier run.
    view = progress_view{};
    shown_value = -2;
    shown_text.clear();
    WinSendMsg(bar, PBM_SETVALUE, MPFROMSHORT(static_cast<USHORT>(PB_ACTIVITY)), nullptr);
    WinSendMsg(bar, PBM_SHOW, MPFROMSHORT(TRUE), nullptr);
    // Set last, as show_progress uses bar once this is true.
    showing = true;
}

void stop_showing_progress() { showing = false; }
