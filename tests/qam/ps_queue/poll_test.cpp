// poll: delivery of queued and arriving events to the synchronous
// subscriptions on the polling thread.
#include <thread>

#include <gtest/gtest.h>

#include "QueueTestSupport.h"

namespace queue_test {
namespace {

using Clock = std::chrono::steady_clock;
using Subscriber = vek::qam::ps::Subscriber<Sample>;

long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// poll measures its time in whole milliseconds of the wall clock, so it may
// end up to a millisecond before the steady clock says.
constexpr long kClockSlack = 2;

// Queued events only (timeout 0): 1 first sample, 2..5 further samples; the
// subscription takes further samples only.
struct ScanCase {
    const char* name;
    bool subscribed;
    std::size_t maxEvents;
    std::vector<int> delivered;
    std::vector<int> left;
};

class PollScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(PollScan, DeliversMatchingQueuedEventsOldestFirst) {
    const auto& c = GetParam();
    auto engine = makeEngine();
    for (int v = 1; v <= 5; ++v)
        feed(*engine, v);
    std::vector<int> seen;
    std::unique_ptr<vek::qam::ps::Subscription> handle;
    if (c.subscribed)
        handle = engine->subscribe(filterOf(State::ANY, {InstanceEvent::NEXT_SAMPLE}),
                                   [&](auto&, const Event& e) { seen.push_back(e.getData()->getValue()); });
    // With a limit that the queue satisfies, a long timeout is never waited for.
    const auto timeout = c.maxEvents != 0 && c.subscribed ? milliseconds(10000) : milliseconds(0);
    const auto start = Clock::now();
    EXPECT_EQ(engine->poll(c.maxEvents, timeout), c.delivered.size());
    EXPECT_LT(elapsedMs(start), 5000);
    EXPECT_EQ(seen, c.delivered);
    EXPECT_EQ(values(engine->read(0)), c.left);
}

INSTANTIATE_TEST_SUITE_P(Cases, PollScan,
                         ::testing::Values(ScanCase{"NoSubscription", false, 0, {}, {1, 2, 3, 4, 5}},
                                           ScanCase{"Unlimited", true, 0, {2, 3, 4, 5}, {1}},
                                           ScanCase{"LimitReachedFromTheQueue", true, 2, {2, 3}, {1, 4, 5}}),
                         [](const auto& info) { return info.param.name; });

TEST(Poll, NegativeTimeoutIsRefusedAndTouchesNothing) {
    auto engine = makeEngine();
    feed(*engine, 1);
    int calls = 0;
    auto handle = engine->subscribe(Filter(), [&](auto&, const Event&) { ++calls; });
    try {
        engine->poll(0, milliseconds(-1));
        FAIL() << "no exception";
    } catch (const vek::qam::QamException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to poll");
    }
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(engine->read(0).size(), 1u);
}

TEST(Poll, ThrowingCallbackCountsAsDeliveredAndReceivesTheEngine) {
    auto engine = makeEngine();
    for (int v = 1; v <= 3; ++v)
        feed(*engine, v);
    std::vector<int> seen;
    std::vector<Subscriber*> given;
    auto handle = engine->subscribe(Filter(), [&](Subscriber& s, const Event& e) {
        seen.push_back(e.getData()->getValue());
        given.push_back(&s);
        throw std::runtime_error("ignored");
    });
    CerrCapture capture;
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 3u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(given, (std::vector<Subscriber*>(3, engine.get())));
    EXPECT_EQ(capture.text(), "");
    EXPECT_TRUE(engine->read(0).empty());
}

TEST(Poll, ReturnsAsSoonAsArrivalsCompleteTheCount) {
    auto engine = makeEngine();
    feed(*engine, 1);
    std::vector<int> seen;
    const auto poller = std::this_thread::get_id();
    auto handle = engine->subscribe(Filter(), [&](auto&, const Event& e) {
        EXPECT_EQ(std::this_thread::get_id(), poller);
        seen.push_back(e.getData()->getValue());
    });
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(50));
        for (int v = 2; v <= 4; ++v)
            feed(*engine, v);
    });
    const auto start = Clock::now();
    const std::size_t n = engine->poll(3, milliseconds(10000));
    const long waited = elapsedMs(start);
    feeder.join();
    EXPECT_EQ(n, 3u);
    EXPECT_LT(waited, 5000);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    // The poll's listener had left: the fourth event was queued.
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{4}));
}

TEST(Poll, WithoutLimitLastsTheWholeTimeoutAndLeavesUnmatchedEventsToOthers) {
    auto engine = makeEngine();
    std::vector<int> seen;
    auto handle = engine->subscribe(filterOf(State::ANY, {InstanceEvent::NEXT_SAMPLE}),
                                    [&](auto&, const Event& e) { seen.push_back(e.getData()->getValue()); });
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(20));
        for (int v = 1; v <= 3; ++v)
            feed(*engine, v);
    });
    const auto start = Clock::now();
    EXPECT_EQ(engine->poll(0, milliseconds(150)), 2u);
    EXPECT_GE(elapsedMs(start), 150 - kClockSlack);
    feeder.join();
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1}));
}

TEST(Poll, NoSubscriptionWaitsAndLetsArrivalsQueue) {
    auto engine = makeEngine();
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(20));
        feed(*engine, 1);
    });
    const auto start = Clock::now();
    EXPECT_EQ(engine->poll(0, milliseconds(100)), 0u);
    EXPECT_GE(elapsedMs(start), 100 - kClockSlack);
    feeder.join();
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1}));
}

// Events the poll's listener took are the poll's alone: when the time runs out
// before they were delivered, they are still delivered (to the callback copy
// taken with them, even when the subscription was closed meanwhile) and
// counted, never lost.
TEST(Poll, EventsTakenBeforeTheTimeRunsOutAreStillDelivered) {
    auto engine = makeEngine();
    std::vector<int> seen;
    std::unique_ptr<vek::qam::ps::Subscription> handle;
    handle = engine->subscribe(Filter(), [&](auto&, const Event& e) {
        const int v = e.getData()->getValue();
        seen.push_back(v);
        if (v != 1)
            return;
        // Runs outside every lock: arrivals now go to the poll's listener, the
        // subscription closes, and the callback outlasts the poll's end instant.
        feed(*engine, 2);
        feed(*engine, 3);
        handle->close();
        std::this_thread::sleep_for(milliseconds(250));
    });
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(50));
        feed(*engine, 1);
    });
    EXPECT_EQ(engine->poll(0, milliseconds(150)), 3u);
    feeder.join();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(engine->read(0).empty());
}

TEST(Poll, HugeTimeoutDoesNotOverflow) {
    auto engine = makeEngine();
    int calls = 0;
    auto handle = engine->subscribe(Filter(), [&](auto&, const Event&) { ++calls; });
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(30));
        feed(*engine, 1);
    });
    EXPECT_EQ(engine->poll(1, milliseconds::max()), 1u);
    feeder.join();
    EXPECT_EQ(calls, 1);
}

TEST(Poll, StaleHeadIsPurgedNotDelivered) {
    const long now = vek::qam::util::currentTimeMillis();
    auto engine = makeEngine(qosOf(0, 60000));
    auto arrive = [&](int v, long sourceMs) {
        engine->newData(std::make_unique<SampleImpl>(v), vek::qam::util::timestampToDouble(sourceMs), 1, sourceMs);
    };
    arrive(1, now - 120000);
    arrive(2, now);
    arrive(3, now - 120000);
    std::vector<int> seen;
    auto handle = engine->subscribe(Filter(), [&](auto&, const Event& e) { seen.push_back(e.getData()->getValue()); });
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 2u);
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace queue_test
