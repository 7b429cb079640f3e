// The run's log file.
#include "frontend/run_log.h"

#include "platform/codepage.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

int log_fd = -1;  // set once, before the worker starts
// The end line is the last: a signal's end is written while the worker
// may still be telling its status.
std::mutex log_mutex;
bool log_ended = false;

void write_line(const char *kind, const char *text);

std::string local_time_now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[40];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    std::snprintf(stamp + n, sizeof stamp - n, ".%03ld%c%02ld:%02ld", now.tv_nsec / 1'000'000, sign, offset / 60,
                  offset % 60);
    return stamp;
}

}  // namespace

bool run_log_open(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return false;
    log_fd = fd;
    return true;
}

void run_log(const char *kind, const char *text)
{
    if (log_fd < 0)
        return;
    std::lock_guard<std::mutex> lock(log_mutex);
    if (!log_ended)
        write_line(kind, text);
}

namespace {

void write_line(const char *kind, const char *text)
{
    std::string line = local_time_now() + " " + kind + ": ";
    for (char c : cp437_to_utf8(text != nullptr ? text : "")) {
        // A member's name is outside input: no control character of it
        // reaches the terminal of whoever reads the log.
        if (c == '\n')
            line += " / ";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            line += '?';
        else
            line += c;
    }
    line += '\n';
    // One write for the whole line: with O_APPEND it lands after every
    // line written before it, by this process or another.
    ssize_t written;
    do {
        written = write(log_fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
}

}  // namespace

const char *exit_status_words(int status)
{
    switch (status) {
    case 0:
        return "the installation is complete";
    case 1:
        return "a damaged compressed member";
    case 2:
        return "a wrong use";
    case 3:
        return "the installation is incomplete: members were not installed";
    case 4:
        return "stopped by a failure";
    case 5:
        return "cancelled";
    case 6:
        return "a disk that no loaded medium holds";
    case 255:
        return "the disk is full or cannot be written";
    }
    return nullptr;
}

void run_log_end(int status, const char *how)
{
    if (log_fd < 0)
        return;
    std::string text = "exit status " + std::to_string(status & 0xff) + ": " + (how != nullptr ? how : "");
    std::lock_guard<std::mutex> lock(log_mutex);
    if (log_ended)
        return;
    log_ended = true;
    write_line("end", text.c_str());
}
