// Reads by count, loaned reads, instance reads and the closed engine.
#include <functional>

#include <gtest/gtest.h>

#include "QueueTestSupport.h"

namespace queue_test {
namespace {

// Queues events from a pattern: 'V' a valid sample (values 1, 2, ... in
// order), 'I' an event without data.
void queuePattern(Engine& engine, const std::string& pattern) {
    // Only 'V' uses up a value, so "IVVV" queues an event without data followed by 1, 2, 3. Any
    // character other than 'V' queues an event without data.
    int next = 1;
    for (char c : pattern) {
        if (c == 'V')
            feed(engine, next++);
        else
            engine.newData(nullptr, kSource, 1, kSourceMs);
    }
}

// What stays queued, as values (-1 for an event without data).
std::vector<int> remaining(Engine& engine) {
    // Default filter, no limit and zero timeout: this takes every queued event, including those
    // without data, and so empties the queue.
    Events events;
    engine.readDataEvents(Filter(), events, 0, milliseconds(0));
    return values(events);
}

struct ReadCase {
    const char* name;
    std::string pattern;
    std::size_t limit;
    std::vector<int> returned;
    std::vector<int> left;
};

class ReadByCount : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadByCount, TakesOldestValidSamplesAndDropsInvalidOnesOnTheWay) {
    const auto& c = GetParam();
    auto engine = makeEngine();
    queuePattern(*engine, c.pattern);
    EXPECT_EQ(values(engine->read(c.limit)), c.returned);
    EXPECT_EQ(remaining(*engine), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ReadByCount,
    ::testing::Values(ReadCase{"AllOfThree", "VVV", 0, {1, 2, 3}, {}},
                      ReadCase{"LeadingInvalidIsDropped", "IVVV", 2, {1, 2}, {3}},
                      ReadCase{"UnlimitedSkipsInvalid", "VIVI", 0, {1, 2}, {}},
                      ReadCase{"LimitLeavesTrailingInvalid", "VIVI", 2, {1, 2}, {-1}},
                      ReadCase{"OnlyInvalidEmptiesQueue", "III", 2, {}, {}},
                      ReadCase{"EmptyQueue", "", 5, {}, {}}),
    [](const auto& info) { return info.param.name; });

// read hands out the very objects given to newData, compared by address, and loanedRead lends the
// next one the same way.
TEST(ReadByCount, HandsOutTheReceivedSampleObjectsThemselves) {
    auto engine = makeEngine();
    std::vector<const Sample*> received;
    for (int v : {1, 2}) {
        auto sample = std::make_unique<SampleImpl>(v);
        received.push_back(sample.get());
        engine->newData(std::move(sample), kSource, 1, kSourceMs);
    }
    auto samples = engine->read(1);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].get(), received[0]);
    auto loan = engine->loanedRead();
    ASSERT_TRUE(loan);
    EXPECT_EQ(&loan->getData(), received[1]);
}

TEST(ReadByCount, DeadlinePurgeByTheClockRemovesOnlyTheStaleHead) {
    const long now = vek::qam::util::currentTimeMillis();
    // The QoS comes from qosOf(0, 60000), and samples 1 and 3 carry a source time 120000 ms before
    // now. Only the stale head 1 is purged; 3 sits behind the fresh 2, so it is read.
    auto engine = makeEngine(qosOf(0, 60000));
    auto arrive = [&](int v, long sourceMs) {
        engine->newData(std::make_unique<SampleImpl>(v), vek::qam::util::timestampToDouble(sourceMs), 1, sourceMs);
    };
    arrive(1, now - 120000);
    arrive(2, now);
    arrive(3, now - 120000);  // stale, behind a fresh event: read like any other
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{2, 3}));
}

struct LoanCase {
    const char* name;
    std::string pattern;
    int lent;  // 0: nothing lent
    std::vector<int> left;
};

class LoanedRead : public ::testing::TestWithParam<LoanCase> {};

TEST_P(LoanedRead, LendsTheFirstValidSample) {
    const auto& c = GetParam();
    auto engine = makeEngine();
    queuePattern(*engine, c.pattern);
    auto loan = engine->loanedRead();
    if (c.lent == 0) {
        EXPECT_FALSE(loan);
    } else {
        ASSERT_TRUE(loan);
        Sample& data = loan->getData();
        EXPECT_EQ(data.getValue(), c.lent);
        // Closing the loan twice does not throw, and its data stays reachable at the same address
        // afterwards.
        loan->close();
        loan->close();
        EXPECT_EQ(&loan->getData(), &data);
    }
    EXPECT_EQ(remaining(*engine), c.left);
}

// "IIVV" skips both invalid heads, lends 1 and leaves 2. With "II" nothing is lent, and the
// invalid events are still removed, so the queue ends empty.
INSTANTIATE_TEST_SUITE_P(Patterns, LoanedRead,
                         ::testing::Values(LoanCase{"Empty", "", 0, {}},
                                           LoanCase{"SkipsInvalidHead", "IIVV", 1, {2}},
                                           LoanCase{"OnlyInvalid", "II", 0, {}}),
                         [](const auto& info) { return info.param.name; });

TEST(InstanceRead, KeylessTypesNeverMatchAndLeaveTheQueueAlone) {
    auto engine = makeEngine();
    queuePattern(*engine, "VV");
    SampleImpl instance(1);
    ForeignSampleImpl foreignValue;
    // A keyless queue never matches an instance. These calls return nothing and take nothing, so
    // both samples are still there for read(0).
    EXPECT_FALSE(engine->readInstance(instance));
    EXPECT_FALSE(engine->loanedReadInstance(instance));
    // With nothing taken, value is not even looked at.
    EXPECT_FALSE(engine->readInstance(instance, foreignValue));
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1, 2}));
}

TEST(InstanceRead, ForeignInstanceIsRefused) {
    auto engine = makeEngine();
    ForeignSampleImpl foreign;
    SampleImpl value;
    // Each of the three instance calls checks the foreign type and throws IllegalStateException
    // with the same text.
    const std::vector<std::function<void()>> calls{[&] { engine->readInstance(foreign); },
                                                   [&] { engine->readInstance(foreign, value); },
                                                   [&] { engine->loanedReadInstance(foreign); }};
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const vek::qam::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a Qam supported type");
        }
    }
}

// A keyed instance queue holding: gone notice, gone notice, A, B.
class KeyedInstanceRead : public ::testing::Test {
protected:
    void SetUp() override {
        // After this first sample is read, key 1 stays known with an empty queue. The two
        // data-less events follow, then samples 1 and 2 for key 1.
        send(1, 100);
        engine->read(0);  // the instance stays known with an empty queue
        engine->newData(nullptr, kSource, 0, kSourceMs);
        engine->newData(nullptr, kSource, 0, kSourceMs);
        send(1, 1);
        send(1, 2);
    }
    void send(int key, int value) {
        engine->newData(std::make_unique<KeyedImpl>(key, value), kSource, 1, kSourceMs);
    }
    // Takes every queued event; returns how many there were.
    std::size_t takeAll() {
        std::vector<std::shared_ptr<vek::qam::ps::DataEvent<Keyed>>> events;
        // Default filter and zero timeout: this empties the queue and returns the count.
        return engine->readDataEvents(vek::qam::ps::DataEventFilter<Keyed>(), events, 0, milliseconds(0));
    }

    // Built from an empty QoSList.
    std::shared_ptr<KeyedEngine> engine = std::make_shared<KeyedEngine>(QoSList{});
    // Used as the instance that selects key 1.
    KeyedImpl key1{1, 0};
};

TEST_F(KeyedInstanceRead, TakesOneValidSampleAtATimeAndForgetsTheEmptiedInstance) {
    // The first call gives value 1 and the loan gives value 2. A third call finds key 1's queue
    // empty and returns nothing.
    auto a = engine->readInstance(key1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->getValue(), 1);
    auto loan = engine->loanedReadInstance(key1);
    ASSERT_TRUE(loan);
    EXPECT_EQ(loan->getData().getValue(), 2);
    EXPECT_FALSE(engine->readInstance(key1));
    // The emptied instance is forgotten: its next sample is a first one again.
    send(1, 3);
    std::vector<std::shared_ptr<vek::qam::ps::DataEvent<Keyed>>> events;
    engine->readDataEvents(vek::qam::ps::DataEventFilter<Keyed>(), events, 0, milliseconds(0));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->getInstanceEvent(), InstanceEvent::FIRST_SAMPLE);
}

TEST_F(KeyedInstanceRead, CopiesIntoValueAndKeepsLaterSamplesQueued) {
    KeyedImpl value;
    EXPECT_TRUE(engine->readInstance(key1, value));
    EXPECT_EQ(value.getValue(), 1);
    // Value 1 was copied into value. Only sample 2 remains, because the gone notices ahead of
    // sample 1 left with it.
    EXPECT_EQ(takeAll(), 1u);  // only B is left; the gone notices went with A
}

TEST_F(KeyedInstanceRead, ForeignOutputLosesTheTakenSample) {
    // Its keyEquals always returns false. It serves only as an output of a type the queue does not
    // support.
    struct ForeignKeyed : Keyed {
        std::unique_ptr<Keyed> clone() const override { return std::make_unique<ForeignKeyed>(); }
        bool keyEquals(const Keyed&) const override { return false; }
        std::unique_ptr<Keyed> cloneKey() const override { return std::make_unique<ForeignKeyed>(); }
        bool hasKey() const override { return true; }
        int getKey() const override { return 1; }
        int getValue() const override { return 0; }
    } foreign;
    try {
        engine->readInstance(key1, foreign);
        ADD_FAILURE() << "no exception";
    } catch (const vek::qam::IllegalStateException& e) {
        // The text every plug-in that builds the queue gives for the output.
        EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a DDS supported type");
    }
    // Sample 1 was taken before the output was refused, so it is gone, and the next read gets 2.
    auto b = engine->readInstance(key1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->getValue(), 2);
}

// Every operation but close fails on a closed engine, before anything else is
// examined; the intake takes nothing more, so no callback is called again.
TEST(ClosedEngine, EveryOperationButCloseThrowsAndNothingIsLost) {
    auto engine = makeEngine();
    feed(*engine, 1);
    std::vector<int> heard;
    // At subscribe time, queued event 1 is a first sample and does not match ALIVE plus
    // NEXT_SAMPLE, so heard stays empty.
    auto handle = engine->subscribeAsync(filterOf(State::ALIVE, {InstanceEvent::NEXT_SAMPLE}),
                                         [&](auto&, const Event& e) { heard.push_back(e.getData()->getValue()); });
    // A repeated close does not throw.
    engine->close();
    engine->close();
    SampleImpl instance;
    ForeignSampleImpl foreign;
    Events events;
    const milliseconds negative(-1);
    // Each call gets arguments that would otherwise fail differently: a negative timeout, a
    // foreign instance, an empty callback. Every one still throws the closed text, so the closed
    // check comes first.
    const std::vector<std::pair<const char*, std::function<void()>>> calls{
        {"createDataEntity", [&] { engine->createDataEntity(); }},
        {"read", [&] { engine->read(0); }},
        {"readInstance", [&] { engine->readInstance(foreign); }},
        {"readInstanceValue", [&] { engine->readInstance(instance, instance); }},
        {"loanedRead", [&] { engine->loanedRead(); }},
        {"loanedReadInstance", [&] { engine->loanedReadInstance(instance); }},
        {"readDataEvents", [&] { engine->readDataEvents(Filter(), events, 0, negative); }},
        {"subscribe", [&] { engine->subscribe(Filter(), {}); }},
        {"poll", [&] { engine->poll(0, negative); }},
        {"subscribeAsyncListener", [&] { engine->subscribeAsync(Filter(), [](auto&, const Event&) {}); }},
        {"subscribeAsyncNotifier",
         [&] { engine->subscribeAsync(Filter(), std::function<void(vek::qam::ps::Subscriber<Sample>&)>()); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const vek::qam::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "Subscriber already closed");
        }
    }
    // After close, feeding 2 reaches no listener.
    feed(*engine, 2);
    EXPECT_TRUE(heard.empty());
    handle->close();
}

// Each call gives a new SampleImpl. Changing one leaves the other at its default 0.
TEST(Engine, CreateDataEntityGivesDistinctEmptyEntitiesOfTheImplementation) {
    auto engine = makeEngine();
    auto a = engine->createDataEntity();
    auto b = engine->createDataEntity();
    ASSERT_NE(a, b);
    EXPECT_NE(dynamic_cast<SampleImpl*>(a.get()), nullptr);
    a->setValue(5);
    EXPECT_EQ(b->getValue(), 0);
}

// The subscription handle keeps the engine alive after close and after the owning pointer is
// reset. Only releasing the closed handle lets the engine go.
TEST(Engine, HandleKeepsTheEngineAliveAndStillClosesAfterItsOwnerLetGo) {
    auto engine = makeEngine();
    std::weak_ptr<Engine> watch = engine;
    auto handle = engine->subscribeAsync(Filter(), [](auto&, const Event&) {});
    engine->close();
    engine.reset();
    EXPECT_FALSE(watch.expired());
    handle->close();
    handle.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace queue_test
