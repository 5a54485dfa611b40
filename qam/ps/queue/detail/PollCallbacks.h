#pragma once
// The synchronous callbacks that poll calls of one engine, on whichever
// threads poll runs. They run with no lock of the engine held, so a close on
// another thread has nothing else to wait on: without this count a callback
// could still run, or even start, after close returned and the application
// freed what the callback uses. A callback starts only while the engine is
// open, and close waits for the running ones except its caller's own (a
// callback closing its subscriber would wait for itself).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace vek::qam::ps::queue::detail {

class PollCallbacks {
public:
    // Marks one callback running on the current thread for as long as it
    // lives; false (and nothing marked) when the engine was closed first.
    class Call {
    public:
        Call(PollCallbacks& callbacks, const std::atomic<bool>& closed) : callbacks(callbacks) {
            {
                std::lock_guard<std::mutex> lock(callbacks.mutex);
                // Read under the lock that close's wait reads the count under:
                // either close sees this callback running, or this sees closed.
                if (closed.load())
                    return;
                ++callbacks.running;
            }
            onThisThread().push_back(&callbacks);
            entered = true;
        }

        ~Call() {
            if (!entered)
                return;
            auto& list = onThisThread();
            list.erase(std::find(list.rbegin(), list.rend(), &callbacks).base() - 1);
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
        PollCallbacks& callbacks;
        bool entered = false;
    };

    // Waits until no callback runs but those of the current thread; false
    // when waitUntil came first.
    bool waitForOthers(std::chrono::steady_clock::time_point waitUntil) {
        const auto& list = onThisThread();
        const auto own = static_cast<std::size_t>(std::count(list.begin(), list.end(), this));
        std::unique_lock<std::mutex> lock(mutex);
        return ended.wait_until(lock, waitUntil, [&] { return running <= own; });
    }

private:
    static std::vector<const PollCallbacks*>& onThisThread() {
        static thread_local std::vector<const PollCallbacks*> list;
        return list;
    }

    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

}  // namespace vek::qam::ps::queue::detail
