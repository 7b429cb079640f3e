// Private to the interactive backends: hands window calls of other
// threads to the GUI thread and waits until they have run there.
//
// The hand-over is guarded by a standard mutex and condition variable
// rather than by the toolkit's own queued calls, so that every handing of
// data from one thread to the other is visible to the thread sanitizer.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

class window_call_queue {
public:
    // wake is called from the calling thread after a call has been queued,
    // with the queue's mutex held, so that whatever it hands the GUI
    // thread is ordered before that thread's next drain.  It must make the
    // GUI thread call drain() soon, also from inside a modal loop, and
    // must not wait for the GUI thread.
    explicit window_call_queue(std::function<void()> wake) : wake_(std::move(wake)), gui_(std::this_thread::get_id()) {}

    bool on_gui_thread() const { return std::this_thread::get_id() == gui_; }

    // Runs fn on the GUI thread and returns its result once it has run.
    template <class F>
    auto run(F &&fn) -> std::invoke_result_t<F &>
    {
        using result = std::invoke_result_t<F &>;
        if (on_gui_thread())
            return fn();
        if constexpr (std::is_void_v<result>) {
            hand_over([&] { fn(); });
        } else {
            result value{};
            hand_over([&] { value = fn(); });
            return value;
        }
    }

    // GUI thread: runs every queued call.  A call may run a modal loop that
    // drains again; each call is taken off the queue before it runs.
    void drain()
    {
        for (;;) {
            pending *call;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty())
                    return;
                call = queue_.front();
                queue_.pop_front();
            }
            call->fn();
            std::lock_guard<std::mutex> lock(mutex_);
            call->done = true;
            done_.notify_all();
        }
    }

private:
    struct pending {
        std::function<void()> fn;
        bool done = false;
    };

    void hand_over(std::function<void()> fn)
    {
        pending call{std::move(fn)};
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(&call);
        wake_();
        done_.wait(lock, [&] { return call.done; });
    }

    std::function<void()> wake_;
    std::thread::id gui_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<pending *> queue_;
};
