#pragma once
// The executor of a client's reply continuations: a first-in first-out queue
// drained by one thread that sleeps while the queue is empty. Once closed it
// accepts nothing more; loop() runs what is still queued and returns.
//
// A queued closure is one allocation (a ContinuationTask), and the client
// core hands over every continuation that one read of replies makes ready
// under one lock with one wake-up (queueAll, wake).
//
// After running a closure the thread watches the queue a short while before it
// sleeps: the reply that follows soon then runs without a wake-up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/thread/concurrent_queues/queue_op_status.hpp>
#include <boost/thread/executors/work.hpp>

#include "qam/util/SpinPause.h"

namespace vek::qam::rr::detail {

// Work for the continuation thread.
class ContinuationTask {
public:
    virtual ~ContinuationTask() = default;
    virtual void run() = 0;
};

class ContinuationExecutor {
public:
    using work = boost::executors::work;
    using Task = std::unique_ptr<ContinuationTask>;

    ContinuationExecutor() = default;
    ContinuationExecutor(const ContinuationExecutor&) = delete;
    ContinuationExecutor& operator=(const ContinuationExecutor&) = delete;
    ~ContinuationExecutor() { close(); }

    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closedFlag = true;
            closing.store(true, std::memory_order_relaxed);
        }
        condition.notify_all();
    }

    bool closed() {
        std::lock_guard<std::mutex> lock(mutex);
        return closedFlag;
    }

    // Throws boost::sync_queue_is_closed once the executor is closed.
    void submit(Task task) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closedFlag)
                throw boost::sync_queue_is_closed();
            queue.push_back(std::move(task));
            queued.store(true, std::memory_order_release);
        }
        condition.notify_one();
    }

    template <class Closure>
    void submit(Closure&& closure) {
        submit(Task(std::make_unique<ClosureTask<std::decay_t<Closure>>>(std::forward<Closure>(closure))));
    }

    // Queues every task, in order, and empties tasks; wake() must follow.
    // False, with tasks left as they were, once the executor is closed.
    // Apart from wake() so that a caller may queue under a lock of its own
    // and wake the thread after letting that lock go.
    bool queueAll(std::vector<Task>& tasks) {
        if (tasks.empty())
            return true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closedFlag)
                return false;
            for (auto& task : tasks)
                queue.push_back(std::move(task));
            queued.store(true, std::memory_order_release);
        }
        tasks.clear();
        return true;
    }

    void wake() { condition.notify_one(); }

    // Runs one queued closure, if there is one.
    bool try_executing_one() {
        Task task;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.empty())
                return false;
            task = std::move(queue.front());
            queue.pop_front();
            queued.store(!queue.empty(), std::memory_order_relaxed);
        }
        task->run();
        return true;
    }

    // Runs closures in submission order until the executor is closed and empty.
    // An exception of a closure is dropped; the loop goes on.
    void loop() {
        for (;;) {
            Task task;
            awaitWork();
            {
                std::unique_lock<std::mutex> lock(mutex);
                condition.wait(lock, [this] { return closedFlag || !queue.empty(); });
                if (queue.empty())
                    return;
                task = std::move(queue.front());
                queue.pop_front();
                queued.store(!queue.empty(), std::memory_order_relaxed);
            }
            try {
                task->run();
            } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            }
        }
    }

private:
    template <class Closure>
    struct ClosureTask final : ContinuationTask {
        template <class C>
        explicit ClosureTask(C&& c) : closure(std::forward<C>(c)) {}
        void run() override { closure(); }
        Closure closure;
    };

    static constexpr std::chrono::microseconds busyWaitWindow{300};

    // Watches the queue without sleeping for up to busyWaitWindow.
    void awaitWork() {
        util::watchUntil(std::chrono::steady_clock::now() + busyWaitWindow, [this] {
            return queued.load(std::memory_order_acquire) || closing.load(std::memory_order_relaxed);
        });
    }

    std::mutex mutex;
    std::condition_variable condition;
    std::deque<Task> queue;
    bool closedFlag = false;
    std::atomic<bool> queued{false};   // the queue holds work; written under mutex
    std::atomic<bool> closing{false};  // closedFlag, read without the lock
};

}  // namespace vek::qam::rr::detail
