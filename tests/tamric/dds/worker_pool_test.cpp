// The DDS plug-in's worker pools (the delivery pool and the release thread):
// work handed over is run, whatever moment the pool's threads choose to end,
// and a pool that has all the threads it may have says so once.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "qam/ps/internal/DdsReleaseThread.h"
#include "qam/testing/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using vek::qam::ps::internal::DdsWorkerPool;

// Far longer than any step of these tests takes on a loaded machine.
constexpr auto kBound = 20s;

// A pool whose threads idle out as soon as they find nothing to do, and that
// runs a step of the test on the thread idling out, at the moment it leaves.
// Never freed: a thread of it may still be on its way out when a test ends.
class EagerPool : public DdsWorkerPool {
public:
    explicit EagerPool(std::size_t maxThreads) : DdsWorkerPool("jobs", maxThreads, false, 0ms) {}

    // Made where the leak checker still finds it once the test is done.
    static EagerPool* make(std::size_t maxThreads) {
        static auto* const kept = new std::vector<EagerPool*>();
        return kept->emplace_back(new EagerPool(maxThreads));
    }

    void onLeaving(std::function<void()> step) {
        auto* kept = new std::function<void()>(std::move(step));
        leaving.store(kept);
    }

private:
    void leftIdle() override {
        if (std::unique_ptr<std::function<void()>> step{leaving.exchange(nullptr)})
            (*step)();
    }

    std::atomic<std::function<void()>*> leaving{nullptr};
};

bool ranWithin(std::future<void>& ran) { return ran.wait_for(kBound) == std::future_status::ready; }

// The pool's only thread idles out and, as it leaves, work is handed over:
// the work runs.
TEST(DdsWorkerPool, WorkHandedOverWhileTheLastThreadIdlesOutRuns) {
    auto* pool = EagerPool::make(1);
    std::promise<void> firstRan;
    std::promise<void> secondRan;
    std::future<void> second = secondRan.get_future();
    pool->onLeaving([&] { pool->post([&] { secondRan.set_value(); }); });
    pool->post([&] { firstRan.set_value(); });
    firstRan.get_future().get();
    EXPECT_TRUE(ranWithin(second)) << "the work handed over while the thread left was never run";
}

// How work ends the thread that runs it.
struct EndCase {
    const char* name;
    std::size_t maxThreads;
    void (*endThread)();
};

// Work that hands over the next step as its last (as a delivery round hands
// over the next round of its reader) and then ends its own thread: the next
// step still runs, on another thread.
TEST(DdsWorkerPool, WorkHandedOnByAThreadItsWorkEndsRuns) {
    const std::vector<EndCase> cases{
        {"pthread_exit, one thread", 1, [] { ::pthread_exit(nullptr); }},
        {"pthread_exit, four threads", 4, [] { ::pthread_exit(nullptr); }},
        {"cancelled, one thread", 1,
         [] {
             ::pthread_cancel(::pthread_self());
             ::pthread_testcancel();
         }},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto* pool = new DdsWorkerPool("jobs", c.maxThreads, false);
        auto nextRan = std::make_shared<std::promise<void>>();
        std::future<void> next = nextRan->get_future();
        pool->post([pool, nextRan, end = c.endThread] {
            pool->post([nextRan] { nextRan->set_value(); }, true);
            end();
        });
        EXPECT_TRUE(ranWithin(next)) << "the work handed on to the ending thread was never run";
    }
}

// A pool whose threads are all busy queues further work and says so once on
// stderr; the queued work runs when a thread is free again.
TEST(DdsWorkerPool, APoolAtItsMostThreadsSaysSoOnceAndRunsTheRestLater) {
    auto* pool = new DdsWorkerPool("jobs", 2, false);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entered{0};
    std::promise<void> bothEntered;
    std::promise<void> lastRan;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        // The future by value: a job may still be leaving its wait as the
        // test ends.
        pool->post([&entered, &bothEntered, released] {
            if (++entered == 2)
                bothEntered.set_value();
            released.wait();
        });
    }
    bothEntered.get_future().get();
    pool->post([] {});
    pool->post([&] { lastRan.set_value(); });
    const std::string said = testing::internal::GetCapturedStderr();
    release.set_value();
    std::future<void> last = lastRan.get_future();
    EXPECT_TRUE(ranWithin(last));
    const std::string line = "qam dds: 2 jobs run at once";
    const auto first = said.find(line);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
}

}  // namespace
