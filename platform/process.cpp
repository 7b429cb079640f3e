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
