// readDataEvents: the walk over the queue and the wait for arrivals fed by a
// second thread.
#include <thread>

#include <gtest/gtest.h>

#include "QueueTestSupport.h"

namespace queue_test {
namespace {

using Clock = std::chrono::steady_clock;

// duration_cast truncates, so 149.9 ms counts as 149.
long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// The walk alone (timeout 0): matching events are taken oldest first up to the
// limit; the others stay queued in their order.
struct WalkCase {
    // The instantiation's name lambda uses this as the test name suffix.
    const char* name;
    Filter filter;
    std::size_t maxEvents;
    // Values in delivery order; -1 stands for the event without data.
    std::vector<int> taken;
    std::vector<int> left;
};

class ReadDataEventsWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ReadDataEventsWalk, TakesMatchingEventsOldestFirst) {
    const auto& c = GetParam();
    auto engine = makeEngine();
    // 1 first sample, 2 and 3 further samples, then an event without data
    // (instance gone), then 4 as a first sample again.
    feed(*engine, 1);
    feed(*engine, 2);
    feed(*engine, 3);
    engine->newData(nullptr, kSource, 0, kSourceMs);
    feed(*engine, 4);
    // The vector starts with one nullptr, and the test checks that it stays first. readDataEvents
    // appends, and its return value counts only the appended events.
    Events events{nullptr};  // what the vector held before stays ahead
    EXPECT_EQ(engine->readDataEvents(c.filter, events, c.maxEvents, milliseconds(0)), c.taken.size());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), nullptr);
    events.erase(events.begin());
    EXPECT_EQ(values(events), c.taken);
    // read(0) takes the valid samples still queued, so the leftovers can be checked after the
    // walk.
    EXPECT_EQ(values(engine->read(0)), c.left);
}

// Names sample 1 as the instance. For this keyless type no queued event matches it, so the walk
// takes nothing.
Filter withInstance() {
    Filter filter;
    filter.setInstance(std::make_shared<SampleImpl>(1));
    return filter;
}

// Worked cases: FirstSamplesOnly takes 1 and 4 and skips 2 and 3. AliveNextSamplesLimited finds 2
// and 3 as next samples and stops at 2 because of the limit of 1. Naming all three instance events
// takes the same as naming none.
INSTANTIATE_TEST_SUITE_P(
    Filters, ReadDataEventsWalk,
    ::testing::Values(
        WalkCase{"DefaultTakesAllIncludingEventWithoutData", Filter(), 0, {1, 2, 3, -1, 4}, {}},
        WalkCase{"LimitStopsTheWalk", Filter(), 2, {1, 2}, {3, 4}},
        WalkCase{"FirstSamplesOnly", filterOf(State::ANY, {InstanceEvent::FIRST_SAMPLE}), 0, {1, 4}, {2, 3}},
        WalkCase{"NotAliveOnly", filterOf(State::NOT_ALIVE), 0, {-1}, {1, 2, 3, 4}},
        WalkCase{"AliveNextSamplesLimited", filterOf(State::ALIVE, {InstanceEvent::NEXT_SAMPLE}), 1, {2}, {1, 3, 4}},
        WalkCase{"AllThreeEventsIsLikeNone",
                 filterOf(State::ANY,
                          {InstanceEvent::FIRST_SAMPLE, InstanceEvent::NEXT_SAMPLE, InstanceEvent::INSTANCE_GONE}),
                 0, {1, 2, 3, -1, 4}, {}},
        WalkCase{"InstanceNeverMatchesKeylessTypes", withInstance(), 0, {}, {1, 2, 3, 4}}),
    [](const auto& info) { return info.param.name; });

// The negative timeout is refused before the walk, so neither the output vector nor the queue
// changes.
TEST(ReadDataEvents, NegativeTimeoutIsRefusedAndTouchesNothing) {
    auto engine = makeEngine();
    feed(*engine, 1);
    Events events;
    try {
        engine->readDataEvents(Filter(), events, 0, milliseconds(-1));
        FAIL() << "no exception";
    } catch (const vek::qam::QamException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to readDataEvents");
    }
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1}));
}

TEST(ReadDataEvents, WaitsForTheMissingEventsFedByAnotherThread) {
    auto engine = makeEngine();
    feed(*engine, 1);
    Events events;
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(50));
        feed(*engine, 2);
        feed(*engine, 3);
        feed(*engine, 4);
    });
    const auto start = Clock::now();
    // The walk takes 1 from the queue, and the arrivals 2 and 3 complete the count of 3. The call
    // returns then, far short of the 10 s timeout.
    const std::size_t n = engine->readDataEvents(Filter(), events, 3, milliseconds(10000));
    const long waited = elapsedMs(start);
    feeder.join();
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(values(events), (std::vector<int>{1, 2, 3}));
    EXPECT_LT(waited, 5000);
    // The reader's listener left once it was satisfied: 4 was queued.
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{4}));
}

// With limit 0 the reader stays for the whole 150 ms. Its next-sample filter takes 2, 3 and 4, and
// 1 stays queued because it is a first sample.
TEST(ReadDataEvents, WithoutLimitWaitsTheWholeTimeoutAndLeavesNonMatchingQueued) {
    auto engine = makeEngine();
    Events events;
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(20));
        for (int v = 1; v <= 4; ++v)
            feed(*engine, v);
    });
    const auto start = Clock::now();
    const std::size_t n =
        engine->readDataEvents(filterOf(State::ANY, {InstanceEvent::NEXT_SAMPLE}), events, 0, milliseconds(150));
    const long waited = elapsedMs(start);
    feeder.join();
    EXPECT_EQ(n, 3u);
    EXPECT_GE(waited, 150);
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1}));
}

// A wake-up that comes right after registration, before the reader sleeps,
// must not be lost: each round must end as soon as its event arrives.
TEST(ReadDataEvents, EarlyWakeUpIsNeverLost) {
    auto engine = makeEngine();
    // Starting the feeder just before each read races the arrival against the reader's
    // registration, and 200 rounds make the early case likely. A lost wake-up would show as a wait
    // near the 3000 ms timeout, which the 2000 ms bound catches.
    for (int round = 0; round < 200; ++round) {
        Events events;
        std::thread feeder([&] { feed(*engine, round); });
        const auto start = Clock::now();
        const std::size_t n = engine->readDataEvents(Filter(), events, 1, milliseconds(3000));
        const long waited = elapsedMs(start);
        feeder.join();
        ASSERT_EQ(n, 1u) << "round " << round;
        ASSERT_LT(waited, 2000) << "round " << round;
    }
}

TEST(ReadDataEvents, HugeTimeoutDoesNotOverflow) {
    auto engine = makeEngine();
    Events events;
    std::thread feeder([&] {
        std::this_thread::sleep_for(milliseconds(30));
        feed(*engine, 1);
    });
    // milliseconds::max() as the timeout: the test expects a normal return after the single
    // arrival rather than an overflow of the deadline.
    const std::size_t n = engine->readDataEvents(Filter(), events, 1, milliseconds::max());
    feeder.join();
    EXPECT_EQ(n, 1u);
}

// Both readers wait 300 ms with no limit, and the 20 events are fed while they wait. Each event
// goes to exactly one reader, and all of them go to the same one.
TEST(ReadDataEvents, TwoWaitingReadersNeverShareAnEvent) {
    auto engine = makeEngine();
    Events a, b;
    std::size_t na = 0, nb = 0;
    std::thread readerA([&] { na = engine->readDataEvents(Filter(), a, 0, milliseconds(300)); });
    std::thread readerB([&] { nb = engine->readDataEvents(Filter(), b, 0, milliseconds(300)); });
    std::this_thread::sleep_for(milliseconds(50));
    for (int v = 1; v <= 20; ++v)
        feed(*engine, v);
    readerA.join();
    readerB.join();
    EXPECT_EQ(na + nb, 20u);
    EXPECT_TRUE(na == 0 || nb == 0) << "events go to the reader whose key sorts first";
    EXPECT_TRUE(engine->read(0).empty());
}

// A filter whose instance belongs to another middleware cannot be tested; a
// waiting reader with it would make every arrival fail, so it is refused.
TEST(ReadDataEvents, ForeignFilterInstanceIsRefusedBeforeWaiting) {
    auto engine = makeEngine();
    Filter foreign;
    foreign.setInstance(std::make_shared<ForeignSampleImpl>());
    Events events;
    // With an empty queue and a zero timeout the foreign instance is never compared, so the call
    // returns 0.
    EXPECT_EQ(engine->readDataEvents(foreign, events, 0, milliseconds(0)), 0u);
    EXPECT_THROW(engine->readDataEvents(foreign, events, 0, milliseconds(100)), vek::qam::IllegalStateException);
    feed(*engine, 1);  // the intake is unaffected
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1}));
    feed(*engine, 2);
    // Now event 2 is queued, so even a zero timeout walk must compare the foreign instance, and it
    // throws.
    EXPECT_THROW(engine->readDataEvents(foreign, events, 0, milliseconds(0)), vek::qam::IllegalStateException);
}

TEST(ReadDataEvents, CloseDuringTheWaitDoesNotShortenIt) {
    auto engine = makeEngine();
    Events events;
    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(20));
        engine->close();
    });
    const auto start = Clock::now();
    // A close from another thread does not wake the reader: it returns 0 only after the full 150
    // ms.
    EXPECT_EQ(engine->readDataEvents(Filter(), events, 1, milliseconds(150)), 0u);
    EXPECT_GE(elapsedMs(start), 150);
    closer.join();
}

}  // namespace
}  // namespace queue_test
