// Intake: classification of arrivals, latency and deadline checks, the
// deadline purge at intake and the QoS list.
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "QueueTestSupport.h"

namespace queue_test {
namespace {

// What one arrival of a keyless type is turned into.
struct Arrival {
    // Whether the arrival carries a sample of value 7.
    bool sample;
    // Passed to newData as the liveness: 1 for alive and 0 for not alive in the cases below.
    long alive;
};
struct ExpectedEvent {
    bool validData;
    State state;
    InstanceEvent event;
    // Expected source timestamp. An event without a sample, such as a gone notice, reports 0.0.
    double source;
};

struct ClassificationCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<ExpectedEvent> expected;
};

class IntakeClassification : public ::testing::TestWithParam<ClassificationCase> {};

TEST_P(IntakeClassification, EventsCarryStateAndInstanceEvent) {
    const auto& c = GetParam();
    auto engine = makeEngine();
    for (const auto& a : c.arrivals) {
        // The arguments are the sample, the source timestamp in seconds, the liveness and the
        // receive time in milliseconds.
        engine->newData(a.sample ? std::make_unique<SampleImpl>(7) : nullptr, kSource, a.alive, kSourceMs);
    }
    Events events;
    // A count of 0 and no wait: everything queued is read at once, as the three events of
    // FirstThenNext show.
    engine->readDataEvents(Filter(), events, 0, milliseconds(0));
    ASSERT_EQ(events.size(), c.expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]->hasValidData(), c.expected[i].validData);
        EXPECT_EQ(events[i]->getInstanceState(), c.expected[i].state);
        EXPECT_EQ(events[i]->getInstanceEvent(), c.expected[i].event);
        EXPECT_EQ(events[i]->getSourceTimestamp(), c.expected[i].source);
    }
}

constexpr ExpectedEvent first{true, State::ALIVE, InstanceEvent::FIRST_SAMPLE, kSource};
constexpr ExpectedEvent next{true, State::ALIVE, InstanceEvent::NEXT_SAMPLE, kSource};
// A gone notice carries neither data nor a source timestamp.
constexpr ExpectedEvent gone{false, State::NOT_ALIVE, InstanceEvent::INSTANCE_GONE, 0.0};
constexpr ExpectedEvent goneWithSample{true, State::NOT_ALIVE, InstanceEvent::INSTANCE_GONE, kSource};
constexpr ExpectedEvent aliveNoticeFirst{false, State::ALIVE, InstanceEvent::FIRST_SAMPLE, kSource};
constexpr ExpectedEvent aliveNoticeNext{false, State::ALIVE, InstanceEvent::NEXT_SAMPLE, kSource};

// A second gone notice queues nothing, and the next sample is classed first again. A not-alive
// sample keeps its data and counts as received, so the following sample is next. An alive notice
// without a sample is classed first but does not count as received, so the sample after it is
// still first.
INSTANTIATE_TEST_SUITE_P(
    Keyless, IntakeClassification,
    ::testing::Values(
        ClassificationCase{"FirstThenNext", {{true, 1}, {true, 1}, {true, 1}}, {first, next, next}},
        ClassificationCase{"GoneBeforeAnySampleQueuesNothing", {{false, 0}, {true, 1}}, {first}},
        ClassificationCase{"GoneOnceAfterSampleThenFirstAgain",
                           {{true, 1}, {false, 0}, {false, 0}, {true, 1}},
                           {first, gone, first}},
        ClassificationCase{"SampleNotAliveKeepsDataAndCountsAsReceived",
                           {{true, 0}, {true, 1}},
                           {goneWithSample, next}},
        ClassificationCase{"AliveNoticeWithoutSample", {{false, 1}, {true, 1}, {false, 1}},
                           {aliveNoticeFirst, first, aliveNoticeNext}}),
    [](const auto& info) { return info.param.name; });

// Latency and deadline bounds against the receive time given to the intake.
struct BoundCase {
    const char* name;
    // Bounds in milliseconds; 0 disables a bound, as NoBoundsKeepsAncientSample shows.
    long latency;
    long deadline;
    double source;
    // Receive time in milliseconds, compared against the source time given in seconds.
    long receive;
    bool kept;
};

class IntakeBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(IntakeBounds, DropsOnlyWhatExceedsTheBound) {
    const auto& c = GetParam();
    auto engine = makeEngine(qosOf(c.latency, c.deadline));
    // A listener sees each arrival that passes the checks, before any purge.
    std::vector<int> seen;
    auto handle = engine->subscribeAsync(Filter(), [&](auto&, const Event& e) { seen.push_back(e.getData()->getValue()); });
    engine->newData(std::make_unique<SampleImpl>(1), c.source, 1, c.receive);
    EXPECT_EQ(seen.size(), c.kept ? 1u : 0u);
}

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr long longMax = std::numeric_limits<long>::max();

// With a latency of 100, receiving 100 ms after the source passes and 101 ms drops, so the bound
// is inclusive. A source time of zero, NaN, minus infinity or hugely negative is dropped, while a
// future one or plus infinity passes. The deadline behaves the same way. A bound of the largest
// long still keeps the sample.
INSTANTIATE_TEST_SUITE_P(
    Bounds, IntakeBounds,
    ::testing::Values(
        BoundCase{"NoBoundsKeepsAncientSample", 0, 0, 1.0, kSourceMs, true},
        BoundCase{"LatencyEqualPasses", 100, 0, kSource, kSourceMs + 100, true},
        BoundCase{"LatencyOneMsOverDrops", 100, 0, kSource, kSourceMs + 101, false},
        BoundCase{"LatencyFutureSourcePasses", 100, 0, kSource + 10, kSourceMs, true},
        BoundCase{"LatencyZeroSourceDrops", 100, 0, 0.0, kSourceMs, false},
        BoundCase{"LatencyNaNSourceDrops", 100, 0, std::nan(""), kSourceMs, false},
        BoundCase{"LatencyMinusInfinityDrops", 100, 0, -inf, kSourceMs, false},
        BoundCase{"LatencyHugeNegativeDrops", 100, 0, -1e300, kSourceMs, false},
        BoundCase{"LatencyPlusInfinityPasses", 100, 0, inf, kSourceMs, true},
        BoundCase{"DeadlineEqualPasses", 0, 100, kSource, kSourceMs + 100, true},
        BoundCase{"DeadlineOneMsOverDrops", 0, 100, kSource, kSourceMs + 101, false},
        BoundCase{"DeadlineMinusInfinityDrops", 0, 100, -inf, kSourceMs, false},
        BoundCase{"DeadlinePlusInfinityPasses", 0, 100, inf, kSourceMs, true},
        BoundCase{"HugeDeadlineKeepsSample", 0, longMax, kSource, kSourceMs, true},
        BoundCase{"HugeLatencyKeepsSample", longMax, 0, kSource, kSourceMs + 5000, true}),
    [](const auto& info) { return info.param.name; });

TEST(Intake, DroppedFirstSampleStillCountsAsReceived) {
    auto engine = makeEngine(qosOf(100, 0));
    // Received 500 ms after its source, over the 100 ms latency bound.
    engine->newData(std::make_unique<SampleImpl>(1), kSource, 1, kSourceMs + 500);  // dropped
    engine->newData(std::make_unique<SampleImpl>(2), kSource, 1, kSourceMs);
    Events events;
    ASSERT_EQ(engine->readDataEvents(Filter(), events, 0, milliseconds(0)), 1u);
    // The dropped arrival still counted as the instance's first sample, so the kept one is classed
    // NEXT_SAMPLE.
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::NEXT_SAMPLE);
}

TEST(Intake, PurgeAtIntakeUsesTheArrivalsReceiveTimeAndStopsAtFirstFreshEvent) {
    using vek::qam::util::timestampToDouble;
    const long now = vek::qam::util::currentTimeMillis();
    // Deadline of 100000 ms. Each arrival below is received at its own source time.
    auto engine = makeEngine(qosOf(0, 100000));
    auto arrive = [&](int v, long sourceMs) {
        engine->newData(std::make_unique<SampleImpl>(v), timestampToDouble(sourceMs), 1, sourceMs);
    };
    arrive(1, now - 5001);
    arrive(2, now - 5000);
    arrive(3, now - 50000);  // older, but behind a fresher event
    // Received 95 s ahead: its purge cut-off is now - 5000 ms, while a read's
    // cut-off by the clock (now - 100 s) would purge none of the above.
    arrive(4, now + 95000);
    // Cut-off now - 5000: sample 1 at now - 5001 is older and purged, while sample 2 at exactly
    // the cut-off stays. Sample 3 is far older but is kept, since the purge stops at sample 2.
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{2, 3, 4}));
}

TEST(Intake, QoSListTakesLastEntryOfEachKindAndSkipsOthers) {
    struct Other : vek::qam::ps::qos::QoS {};
    // The null entry and Other are skipped. The second Latency, 50 ms, replaces the first, and the
    // 5000 ms deadline admits both arrivals below.
    QoSList list{nullptr, std::make_shared<vek::qam::ps::qos::Latency>(milliseconds(1000)),
                 std::make_shared<vek::qam::ps::qos::Deadline>(milliseconds(5000)), std::make_shared<Other>(),
                 std::make_shared<vek::qam::ps::qos::Latency>(milliseconds(50))};
    auto engine = makeEngine(list);
    std::vector<int> seen;
    auto handle = engine->subscribeAsync(Filter(), [&](auto&, const Event& e) { seen.push_back(e.getData()->getValue()); });
    engine->newData(std::make_unique<SampleImpl>(1), kSource, 1, kSourceMs + 50);
    engine->newData(std::make_unique<SampleImpl>(2), kSource, 1, kSourceMs + 51);
    // At +50 ms the sample meets the 50 ms latency; at +51 ms it exceeds it and is dropped.
    EXPECT_EQ(seen, (std::vector<int>{1}));
}

// The second arrival comes after close, so the notifier is expected to run just once.
TEST(Intake, IntakeStopsAtClose) {
    auto engine = makeEngine();
    int notified = 0;
    auto handle = engine->subscribeAsync(Filter(), std::function<void(vek::qam::ps::Subscriber<Sample>&)>(
                                                       [&](auto&) { ++notified; }));
    feed(*engine, 1);
    engine->close();
    feed(*engine, 2);
    EXPECT_EQ(notified, 1);
}

// Keyed types: each instance has its own queue and its own first/next/gone.
TEST(KeyedIntake, InstancesAreClassifiedSeparatelyAndGoneNoticeReachesEach) {
    auto engine = std::make_shared<KeyedEngine>(QoSList{});
    auto send = [&](int key, int value, long alive) {
        engine->newData(std::make_unique<KeyedImpl>(key, value), kSource, alive, kSourceMs);
    };
    send(1, 10, 1);
    send(2, 20, 1);
    send(1, 11, 1);
    // A not-alive sample for key 1 yields INSTANCE_GONE with its data, so the sample after it is
    // classed first again.
    send(1, 12, 0);
    send(1, 13, 1);
    // A gone notice without a sample, applied to every instance known so far.
    engine->newData(nullptr, kSource, 0, kSourceMs);

    std::vector<std::shared_ptr<vek::qam::ps::DataEvent<Keyed>>> events;
    engine->readDataEvents(vek::qam::ps::DataEventFilter<Keyed>(), events, 0, milliseconds(0));
    struct Expected {
        int key;
        int value;
        bool valid;
        InstanceEvent event;
    };
    // The gone notice yields one event per instance, carrying a copy of its key.
    const std::vector<Expected> expected{{1, 10, true, InstanceEvent::FIRST_SAMPLE},
                                         {2, 20, true, InstanceEvent::FIRST_SAMPLE},
                                         {1, 11, true, InstanceEvent::NEXT_SAMPLE},
                                         {1, 12, true, InstanceEvent::INSTANCE_GONE},
                                         {1, 13, true, InstanceEvent::FIRST_SAMPLE},
                                         {1, 0, false, InstanceEvent::INSTANCE_GONE},
                                         {2, 0, false, InstanceEvent::INSTANCE_GONE}};
    ASSERT_EQ(events.size(), expected.size());
    std::vector<int> goneKeys;
    // The first five events come in arrival order, so each is checked against its expected entry.
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i]->getData()->getKey(), expected[i].key);
        EXPECT_EQ(events[i]->getData()->getValue(), expected[i].value);
        EXPECT_EQ(events[i]->getInstanceEvent(), expected[i].event);
    }
    // The two notice events are compared as a sorted set of keys, since the test does not assert
    // their order between instances.
    for (std::size_t i = 5; i < 7; ++i) {
        EXPECT_FALSE(events[i]->hasValidData());
        EXPECT_EQ(events[i]->getInstanceEvent(), InstanceEvent::INSTANCE_GONE);
        EXPECT_EQ(events[i]->getSourceTimestamp(), 0.0);
        goneKeys.push_back(events[i]->getData()->getKey());
    }
    std::sort(goneKeys.begin(), goneKeys.end());
    EXPECT_EQ(goneKeys, (std::vector<int>{1, 2}));
    // All were read after the notice had marked both instances gone.
    for (const auto& e : events)
        EXPECT_EQ(e->getInstanceState(), State::NOT_ALIVE);
}

}  // namespace
}  // namespace queue_test
