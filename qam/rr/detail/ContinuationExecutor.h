#pragma once
// The executor of a client's reply continuations: a first-in first-out queue
// drained by one thread that sleeps while the queue is empty. Once closed it
// accepts nothing more; loop() runs what is still queued and returns.
//
// The thread does not watch the queue before it sleeps: on a loaded machine a
// watching thread holds the CPU that the threads it waits for need, and that
// costs more than the wake-up it spares.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/thread/concurrent_queues/queue_op_status.hpp>
#include <boost/thread/executors/work.hpp>


namespace vek::qam::rr::detail {

class ContinuationExecutor {
public:
    using work = boost::executors::work;

    ContinuationExecutor() = default;
    ContinuationExecutor(const ContinuationExecutor&) = delete;
    ContinuationExecutor& operator=(const ContinuationExecutor&) = delete;
    ~ContinuationExecutor() { close(); }

    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closedFlag = true;
        }
        condition.notify_all();
    }

    bool closed() {
        std::lock_guard<std::mutex> lock(mutex);
        return closedFlag;
    }

    // Throws boost::sync_queue_is_closed once the executor is closed.
    void submit(work&& closure) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closedFlag)
                throw boost::sync_queue_is_closed();
            queue.push_back(std::move(closure));
        }
        condition.notify_one();
    }

    template <class Closure>
    void submit(Closure&& closure) {
        submit(work(std::forward<Closure>(closure)));
    }

    // Runs one queued closure, if there is one.
    bool try_executing_one() {
        work closure;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.empty())
                return false;
            closure = std::move(queue.front());
            queue.pop_front();
        }
        closure();
        return true;
    }

    // Runs closures in submission order until the executor is closed and empty.
    // An exception of a closure is dropped; the loop goes on.
    void loop() {
        for (;;) {
            work closure;
            {
                std::unique_lock<std::mutex> lock(mutex);
                condition.wait(lock, [this] { return closedFlag || !queue.empty(); });
                if (queue.empty())
                    return;
                closure = std::move(queue.front());
                queue.pop_front();
                }
            try {
                closure();
            } catch (...) {
            }
        }
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<work> queue;
    bool closedFlag = false;
};

}  // namespace vek::qam::rr::detail
