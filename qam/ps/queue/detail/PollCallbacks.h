#pragma once
// The synchronous callbacks that poll calls of one engine, on whichever
// threads poll runs. They run with no lock of the engine held, so a close on
// another thread has nothing else to wait on: without this count a callback
// could still run, or even start, after close returned and the application
// freed what the callback uses. A callback starts only while the engine is
// open, and close waits for the running ones except its caller's own (a
// callback closing its subscriber would wait for itself).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vek::qam::ps::queue::detail {

class PollCallbacks {
public:
    // Marks one callback running on the current thread for as long as it
    // lives; false (and nothing marked) when the engine was closed first.
    class Call {
    public:
        Call(PollCallbacks& callbacks, const std::atomic<bool>& closed) : callbacks(callbacks), outer(innermost()) {
            {
                std::lock_guard<std::mutex> lock(callbacks.mutex);
                // Read under the lock that close's wait reads the count under:
                // either close sees this callback running, or this sees closed.
                if (closed.load())
                    return;
                ++callbacks.running;
            }
            innermost() = this;
            entered = true;
        }

        ~Call() {
            if (!entered)
                return;
            innermost() = outer;
            {
                std::lock_guard<std::mutex> lock(callbacks.mutex);
                --callbacks.running;
            }
            callbacks.ended.notify_all();
        }

        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        explicit operator bool() const { return entered; }

    private:
        friend class PollCallbacks;

        PollCallbacks& callbacks;
        const Call* const outer;
        bool entered = false;
    };

    // Waits until no callback runs but those of the current thread; false
    // when waitUntil came first.
    bool waitForOthers(std::chrono::steady_clock::time_point waitUntil) {
        const std::size_t own = runningHere();
        std::unique_lock<std::mutex> lock(mutex);
        return ended.wait_until(lock, waitUntil, [&] { return running <= own; });
    }

    // How many of the callbacks run on the current thread (a callback may poll again).
    std::size_t runningHere() const {
        std::size_t own = 0;
        for (const Call* call = innermost(); call != nullptr; call = call->outer)
            own += &call->callbacks == this ? 1 : 0;
        return own;
    }

private:
    // The running calls are chained on their stack frames: nothing to
    // destroy at the thread's end, so an engine closed after it (released
    // during the process's end, say) still finds a valid chain.
    static const Call*& innermost() {
        static thread_local const Call* top = nullptr;
        return top;
    }

    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

}  // namespace vek::qam::ps::queue::detail
