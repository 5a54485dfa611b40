/*
 * Tests how pollable_thread_pool splits work between its owner thread and other threads. A job
 * submitted on the owner thread runs inline, even after close, and without a wakeup. Jobs from
 * other threads are queued in submission order, and each one fires the wakeup callback. They run
 * only when the owner calls try_executing_one, which runs one job and returns false on an empty
 * queue. After close, other threads' submits throw boost::sync_queue_is_closed, yet jobs already
 * queued still run.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qam/rr/detail/pollable_thread_pool.h"

using vek::qam::rr::detail::pollable_thread_pool;

class Pool : public ::testing::Test {
protected:
    pollable_thread_pool pool;
    std::atomic<int> wakeups{0};
    void SetUp() override {
        pool.set_owner(std::this_thread::get_id());
        pool.set_wakeup([this] { ++wakeups; });
    }
    // The thread is joined before returning, so the job is queued when this returns, and the
    // reference capture of job outlives its use.
    void submitFromOtherThread(std::function<void()> job) {
        std::thread([&] { pool.submit(std::move(job)); }).join();
    }
};

TEST_F(Pool, OwnerRunsAtOnceEvenWhenClosed) {
    int runs = 0;
    pool.submit([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    pool.close();
    pool.submit([&] { ++runs; });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(wakeups, 0);
    EXPECT_FALSE(pool.try_executing_one());
}

TEST_F(Pool, OtherThreadsQueueInOrderAndWakeOnce) {
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        submitFromOtherThread([&order, i] { order.push_back(i); });
    EXPECT_TRUE(order.empty());
    // There is one wakeup per queued job, so three.
    EXPECT_EQ(wakeups, 3);
    while (pool.try_executing_one()) {
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(pool.try_executing_one());
}

TEST_F(Pool, ClosedRefusesOtherThreadsButKeepsQueuedJobs) {
    int runs = 0;
    submitFromOtherThread([&] { ++runs; });
    pool.close();
    EXPECT_TRUE(pool.closed());
    bool refused = false;
    std::thread([&] {
        try {
            pool.submit([&] { ++runs; });
        } catch (const boost::sync_queue_is_closed&) {
            refused = true;
        }
    }).join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(wakeups, 1);
    EXPECT_TRUE(pool.try_executing_one());
    EXPECT_EQ(runs, 1);
}
