#pragma once
// The YRK server's executor: jobs submitted on the owner thread run at once;
// jobs from other threads are queued and the owner is woken to run them with
// try_executing_one.
#include <functional>
#include <thread>

#include <boost/thread/concurrent_queues/sync_queue.hpp>
#include <boost/thread/executors/work.hpp>

namespace vek::qam::rr::detail {

class pollable_thread_pool {
public:
    using work = boost::executors::work;

    pollable_thread_pool() = default;
    pollable_thread_pool(const pollable_thread_pool&) = delete;
    pollable_thread_pool& operator=(const pollable_thread_pool&) = delete;

    void set_owner(std::thread::id owner) { owner_ = owner; }
    void set_wakeup(std::function<void()> wakeup) { wakeup_ = std::move(wakeup); }

    void submit(work&& job);
    template <class Closure>
    void submit(Closure&& closure) { submit(work(std::forward<Closure>(closure))); }
    bool try_executing_one();
    void close() { queue_.close(); }
    bool closed() { return queue_.closed(); }

private:
    boost::concurrent::sync_queue<work> queue_;
    std::thread::id owner_;
    std::function<void()> wakeup_;
};

}  // namespace vek::qam::rr::detail
