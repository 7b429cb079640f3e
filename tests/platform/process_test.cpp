/*
 * Exercises threads with small stacks, the end of the process and unbuffered error text.
 * thread_start hands a probe to a new thread, which reports back under a mutex and condition
 * variable. Code that really ends the process runs inside EXPECT_EXIT, in a child process, where
 * the exit status and the text on stderr are the evidence. The throwing hook is the exception: it
 * carries control out of process_exit and back into the test.
 */
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <set>
#include <unistd.h>

namespace {

struct thread_probe {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    void *argument = nullptr;
    std::size_t stack = 0;
    std::string formatted;
};

void probe_entry(void *argument)
{
    auto *probe = static_cast<thread_probe *>(argument);
    pthread_attr_t attributes;
    std::size_t stack = 0;
    // Asks for the attributes of the running thread. If that fails, stack stays 0 and the
    // comparison with PTHREAD_STACK_MIN fails in the test.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }
    // What the installation worker does on its small stack: formatting by
    // the printf rules.
    char message[256];
    std::snprintf(message, sizeof message, "%s (%ld) %d", "Installing FILE.TXT", 123456789L, 42);
    std::lock_guard<std::mutex> lock(probe->mutex);
    probe->argument = argument;
    probe->stack = stack;
    probe->formatted = message;
    probe->done = true;
    // Notifies with the lock still held, so the waiting test can't go on and destroy the probe on
    // its own stack while notify_all is using it.
    probe->ran.notify_all();
}

TEST(process, thread_start_runs_the_entry_on_a_stack_at_least_as_asked)
{
    std::set<long> ids;
    // A request of 0 must still give the minimum, and 100000 is no multiple of a 4096 byte page.
    for (std::size_t requested : {std::size_t{0}, std::size_t{16384}, std::size_t{100000}, std::size_t{4 << 20}}) {
        SCOPED_TRACE(requested);
        thread_probe probe;
        long id = thread_start(probe_entry, requested, &probe);
        ASSERT_GT(id, 0);
        ids.insert(id);
        std::unique_lock<std::mutex> lock(probe.mutex);
        probe.ran.wait(lock, [&] { return probe.done; });
        EXPECT_EQ(probe.argument, &probe);
        EXPECT_GE(probe.stack, requested);
        EXPECT_GE(probe.stack, static_cast<std::size_t>(PTHREAD_STACK_MIN));
        EXPECT_EQ(probe.formatted, "Installing FILE.TXT (123456789) 42");
    }
    EXPECT_EQ(ids.size(), 4u) << "every thread has its own identifier";
    EXPECT_EQ(thread_start(nullptr, 0, nullptr), -1);
}

void exit_entry(void *argument) { process_exit(*static_cast<int *>(argument)); }

// The process ends from a thread that is not the main one while the main
// thread waits, and what stdout still buffered gets out.
void exit_from_a_thread(int code)
{
    // EXPECT_EXIT matches stderr alone, so stdout is sent there. Codes 100 and 101 mark a failed
    // setup and occur in no row.
    if (dup2(2, 1) < 0)
        _exit(100);
    static char buffer[4096];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    std::printf("buffered before the end");
    static int the_code;
    the_code = code;
    if (thread_start(exit_entry, 16384, &the_code) <= 0)
        _exit(101);
    // pause returns after a handled signal; the loop keeps the main thread from going on and
    // ending the process itself.
    for (;;)
        pause();
}

TEST(process, process_exit_ends_every_thread_with_the_low_byte_of_the_code)
{
    struct row {
        int code;
        int status;
    } rows[] = {{-1, 255}, {0, 0}, {1, 1}, {259, 3}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EXIT(exit_from_a_thread(r.code), ::testing::ExitedWithCode(r.status), "buffered before the end");
    }
}

struct noisy_static {
    ~noisy_static() { std::fputs("static destructor ran", stderr); }
};

TEST(process, process_exit_runs_no_static_destructor)
{
    // The object is built in the child only and its destructor is registered there, so a normal
    // exit would print the text that the matcher forbids.
    EXPECT_EXIT(
        {
            static noisy_static object;
            (void)object;
            process_exit(4);
        },
        ::testing::ExitedWithCode(4), ::testing::Not(::testing::HasSubstr("destructor")));
}

struct exit_request {
    int code;
};

// Throwing is the way back out of process_exit, which otherwise ends the process. The code arrives
// whole, as -1 and not 255.
[[noreturn]] void throwing_hook(int code) { throw exit_request{code}; }

void returning_hook(int code) { std::fprintf(stderr, "hook saw %d", code); }

TEST(process, an_exit_hook_replaces_the_end_of_the_process)
{
    set_process_exit_hook(throwing_hook);
    int seen = 0;
    try {
        process_exit(-1);
    } catch (const exit_request &request) {
        seen = request.code;
    }
    set_process_exit_hook(nullptr);
    EXPECT_EQ(seen, -1);

    // A hook that returns does not keep the process alive.
    EXPECT_EXIT(
        {
            set_process_exit_hook(returning_hook);
            process_exit(6);
        },
        ::testing::ExitedWithCode(6), "hook saw 6");
}

TEST(process, error_output_is_not_buffered)
{
    EXPECT_EXIT(
        {
            error_output("Write error\n");
            _exit(0);  // no flushing on this way out
        },
        ::testing::ExitedWithCode(0), "^Write error\n$");
}

}  // namespace
