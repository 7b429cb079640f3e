// Private to the interactive backends: hands window calls of other
// threads to the GUI thread and waits until they have run there, or, for
// a call posted, queues it in the same order and returns at once.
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
    //
    // settle, when given, runs on the GUI thread once after each run of
    // posted calls: before the next call that a thread waits for, and
    // before the drain returns.  A face that holds back what the posted
    // calls change shows it there, once however often it changed.
    explicit window_call_queue(std::function<void()> wake, std::function<void()> settle = {})
        : wake_(std::move(wake)), settle_(std::move(settle)), gui_(std::this_thread::get_id())
    {
    }

    bool on_gui_thread() const { return std::this_thread::get_id() == gui_; }

    // GUI thread: true while a call posted by another thread runs.
    bool in_posted_call() const { return in_posted_; }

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

    // Runs fn on the GUI thread after every call queued before it, and
    // returns at once (on the GUI thread: runs it now).  Only the first call
    // posted after a rest wakes the GUI thread: the others wait for the
    // face's next drain, so that a burst of them costs the caller no
    // hand-over each.
    void post(std::function<void()> fn)
    {
        if (on_gui_thread()) {
            fn();
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({std::move(fn), nullptr});
        if (!posts_awaited_) {
            posts_awaited_ = true;
            wake_();
        }
    }

    // GUI thread: runs every queued call.  A call may run a modal loop that
    // drains again; each call is taken off the queue before it runs.
    // Returns true when posted calls ran: the face then drains again after
    // a pause (a thirtieth of a second), which takes those posted
    // meanwhile; a drain that runs none lets the next post wake the thread.
    bool drain()
    {
        bool posts_ran = false;
        bool unsettled = false;
        for (;;) {
            item next;
            bool empty;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                empty = queue_.empty();
                if (!empty) {
                    next = std::move(queue_.front());
                    queue_.pop_front();
                } else if (!posts_ran) {
                    posts_awaited_ = false;
                }
            }
            if (unsettled && (empty || next.waiter != nullptr)) {
                unsettled = false;
                if (settle_)
                    settle_();
            }
            if (empty)
                return posts_ran;
            if (next.waiter == nullptr) {
                bool outer = in_posted_;
                in_posted_ = true;
                next.fn();
                in_posted_ = outer;
                posts_ran = true;
                unsettled = true;
                continue;
            }
            next.fn();
            std::lock_guard<std::mutex> lock(mutex_);
            next.waiter->done = true;
            done_.notify_all();
        }
    }

private:
    struct pending {
        bool done = false;
    };
    struct item {
        std::function<void()> fn;
        pending *waiter;  // null: posted, nobody waits
    };

    void hand_over(std::function<void()> fn)
    {
        pending call;
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back({std::move(fn), &call});
        wake_();
        done_.wait(lock, [&] { return call.done; });
    }

    std::function<void()> wake_;
    std::function<void()> settle_;
    std::thread::id gui_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<item> queue_;
    // A post has woken the GUI thread, or its face drains again soon.
    bool posts_awaited_ = false;
    bool in_posted_ = false;  // GUI thread only
};
