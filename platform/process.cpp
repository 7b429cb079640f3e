// Threads, process end and error output over POSIX.
#include "platform/process.h"

#include "platform/files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits.h>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define INSTALLER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define INSTALLER_SANITIZED 1
#endif
#endif

std::size_t layer_minimum_stack()
{
#ifdef INSTALLER_SANITIZED
    // Instrumented frames are many times larger and the sanitizer runtime
    // runs on the thread's stack too: the old system's small stacks would
    // overflow at once.
    return 1024 * 1024;
#else
    return PTHREAD_STACK_MIN;
#endif
}

std::atomic<long> next_thread_id{1};
std::atomic<process_exit_hook> exit_hook{nullptr};
constexpr int cleanup_slots = 4;
std::atomic<void (*)()> cleanups[cleanup_slots];

struct thread_start_record {
    thread_entry entry;
    void *argument;
};

void *run_thread(void *p)
{
    thread_start_record record = *static_cast<thread_start_record *>(p);
    delete static_cast<thread_start_record *>(p);
    record.entry(record.argument);
    return nullptr;
}

}  // namespace

long thread_start(thread_entry entry, std::size_t stack_size, void *argument)
{
    if (entry == nullptr)
        return -1;
    std::size_t stack = stack_size > layer_minimum_stack() ? stack_size : layer_minimum_stack();
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        stack = (stack + page - 1) / page * page;

    auto *record = new (std::nothrow) thread_start_record{entry, argument};
    if (record == nullptr)
        return -1;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete record;
        return -1;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int r = EINVAL;
    // The C library carves its thread-local storage out of the stack it is
    // given; with large libraries loaded a small stack is refused, and is
    // then doubled until it is taken.
    for (; stack <= 64 * 1024 * 1024; stack *= 2) {
        if (pthread_attr_setstacksize(&attributes, stack) != 0)
            continue;
        pthread_t thread;
        r = pthread_create(&thread, &attributes, run_thread, record);
        if (r != EINVAL)
            break;
    }
    pthread_attr_destroy(&attributes);
    if (r != 0) {
        delete record;
        return -1;
    }
    return next_thread_id.fetch_add(1);
}

void set_process_exit_hook(process_exit_hook hook) { exit_hook.store(hook); }

process_exit_hook current_process_exit_hook() { return exit_hook.load(); }

void at_process_end(void (*cleanup)())
{
    for (auto &slot : cleanups) {
        void (*empty)() = nullptr;
        if (slot.compare_exchange_strong(empty, cleanup) || empty == cleanup)
            return;
    }
}

void process_exit(int code)
{
    // The first way out is the one taken: a second one on another thread
    // (a signal while the dialog ends, the worker's fatal error during a
    // Cancel) waits for it to end the process, so that neither cleanup
    // nor status is mixed with the other's.
    static std::atomic<bool> ending{false};
    if (exit_hook.load() == nullptr && ending.exchange(true)) {
        for (;;)
            pause();
    }
    for (auto &slot : cleanups)
        if (void (*cleanup)() = slot.load())
            cleanup();
    // The member being written when the process ends never appears under
    // its name: its temporary file goes.
    if (process_exit_hook hook = exit_hook.load()) {
        file_discard_staged(false);
        hook(code);
    }
    file_discard_staged(true);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // No static destructor may run: another thread may still be working
    // with the objects they would destroy.
    _exit(code & 0xff);
}

namespace {

std::atomic<polite_end_notice> polite_notice{nullptr};

sigset_t polite_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    return set;
}

// The thread that takes the polite signals: ordinary code, so it may end
// the process as any other way out does.
void take_polite_signals(void *)
{
    sigset_t set = polite_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (polite_end_notice notice = polite_notice.load())
        notice(sig);
    process_exit(128 + sig);
}

}  // namespace

bool end_politely_on_signals(polite_end_notice notice)
{
    polite_notice.store(notice);
    sigset_t set = polite_signals();
    sigset_t old;
    if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0)
        return false;
    if (thread_start(take_polite_signals, 64 * 1024, nullptr) < 0) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return false;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return true;
}

void error_output(const char *text)
{
    if (text == nullptr)
        return;
    std::size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t n = write(2, text, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

std::vector<std::string> split_setting(const char *setting)
{
    std::vector<std::string> entries;
    std::string text = setting;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            entries.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}
