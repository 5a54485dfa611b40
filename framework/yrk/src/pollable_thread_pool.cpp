/*
 * Runs jobs for an owner thread: jobs submitted from that thread run at once, others are queued
 * and wakeup_ is called.
 */
#include "qam/rr/detail/pollable_thread_pool.h"

namespace vek::qam::rr::detail {

void pollable_thread_pool::submit(work&& job) {
    if (std::this_thread::get_id() == owner_) {
        job();
        return;
    }
    queue_.push(std::move(job));
    wakeup_();
}

bool pollable_thread_pool::try_executing_one() {
    work job;
    // Non-blocking: returns false at once when no job is queued.
    if (queue_.try_pull(job) != boost::concurrent::queue_op_status::success)
        return false;
    job();
    return true;
}

}  // namespace vek::qam::rr::detail
