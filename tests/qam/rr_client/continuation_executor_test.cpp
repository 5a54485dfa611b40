// The continuation executor: order, close semantics, and no busy waiting.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include <boost/thread/future.hpp>
#include <gtest/gtest.h>

#include "qam/rr/detail/ContinuationExecutor.h"

namespace {

using vek::qam::rr::detail::ContinuationExecutor;

// Closures submitted before any loop runs stay queued. close then refuses further submits, yet
// loop still runs the five queued closures in submission order and returns once they are done.
TEST(ContinuationExecutor, RunsClosuresInOrderAndFinishesTheQueueAfterClose) {
    ContinuationExecutor executor;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        executor.submit([&order, i] { order.push_back(i); });
    executor.close();
    EXPECT_THROW(executor.submit([] {}), boost::sync_queue_is_closed);
    std::thread loop([&] { executor.loop(); });
    loop.join();  // returns once the queue is drained
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ContinuationExecutor, AThrowingClosureDoesNotEndTheLoop) {
    ContinuationExecutor executor;
    bool ran = false;
    // This throws an int, not a std::exception, so loop must catch any exception type and carry on
    // with the next closure.
    executor.submit([] { throw 1; });
    executor.submit([&] { ran = true; });
    executor.close();
    executor.loop();
    EXPECT_TRUE(ran);
}

// Reads the CPU time the given thread has used from its POSIX per-thread CPU clock. The thread
// must still be running, since the clock id comes from its native handle; that is why it is called
// before close and join.
double threadCpuSeconds(std::thread& thread) {
    clockid_t clock;
    pthread_getcpuclockid(thread.native_handle(), &clock);
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

TEST(ContinuationExecutor, AnIdleLoopSleepsInsteadOfSpinning) {
    ContinuationExecutor executor;
    std::thread loop([&] { executor.loop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpu = threadCpuSeconds(loop);
    executor.close();
    loop.join();
    // A loop that slept through the 300 ms stays under 0.05 s of CPU, whereas a spinning one would
    // use close to 0.3 s.
    EXPECT_LT(cpu, 0.05) << "an idle continuation thread must not burn a core";
}

TEST(ContinuationExecutor, RunsFutureContinuationsOnItsOwnThread) {
    ContinuationExecutor executor;
    std::thread loop([&] { executor.loop(); });
    boost::promise<int> promise;
    // Passing the executor to then makes boost schedule the continuation on it, so it runs inside
    // loop; the returned thread id shows which thread ran it.
    auto continued = promise.get_future().then(executor, [](boost::future<int> f) {
        return std::make_pair(f.get() + 1, std::this_thread::get_id());
    });
    promise.set_value(41);
    auto [value, where] = continued.get();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(where, loop.get_id());
    // The continuation has already run by now, so closing only lets loop return and the join end.
    executor.close();
    loop.join();
}

}  // namespace
