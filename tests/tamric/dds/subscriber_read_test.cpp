// The DDS subscriber's reads: samples written by a plain Fast DDS writer on
// another participant are read by value, on loan and as data events in the
// four modes of readDataEvents, each taken by exactly one read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SubscriberTestSupport.h"
#include "qam/QamException.h"
#include "qam/ps/Publisher.h"
#include "tamric/TamricTypeTraits.h"
#include "qam/testing/LogCapture.h"

namespace {

using namespace tamric_dds_sub_test;
using vek::qam::IllegalStateException;
using vek::qam::QamException;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::ps::InstanceEvent;
using vek::qam::ps::InstanceState;
using Clock = std::chrono::steady_clock;

template <class K>
class EveryType : public DdsTest {};
TYPED_TEST_SUITE(EveryType, AllKinds);

TYPED_TEST(EveryType, WrittenSamplesAreReadOnceAsCopiesInOrder) {
    using Sample = typename TypeParam::DdsSample;
    auto subscriber = this->template subscriber<TypeParam>();
    auto writer = this->template writer<TypeParam>();
    connect<Sample>(*writer, *subscriber);

    for (int seed = 1; seed <= 3; ++seed)
        writer->write(seeded<Sample>(seed));
    std::vector<std::shared_ptr<typename TypeParam::Icd>> read;
    ASSERT_TRUE(eventually([&] {
        for (auto& value : subscriber->read(0))
            read.push_back(value);
        return read.size() >= 3;
    }));
    ASSERT_EQ(read.size(), 3u);
    for (int seed = 1; seed <= 3; ++seed)
        expectFields(*read[seed - 1], seeded<Sample>(seed));

    subscriber->close();
    expectFields(*read[0], seeded<Sample>(1));  // copies outlive the subscriber
    EXPECT_THROW(subscriber->read(0), IllegalStateException);
}

// Through the qam core, on two cores and so two participants: the plug-in's
// publisher to the plug-in's subscriber, with the publisher's source time.
TYPED_TEST(EveryType, ThePluginsPublisherReachesItsSubscriber) {
    using T = typename TypeParam::Icd;
    using Sample = typename TypeParam::DdsSample;
    auto subscriber = this->template subscriber<TypeParam>();
    auto publishingCore = vek::qam::DdsQam::create();
    const std::string typeName = vek::qam::QamTypeTraits<T, true>::name;
    std::unique_ptr<vek::qam::ps::Publisher<T>> publisher(static_cast<vek::qam::ps::Publisher<T>*>(
        publishingCore->getPublisher("tamric", typeName, this->uri().string(), {},
                                     {{"dds.wait_for_ack.timeout_ms", "0"}})));
    auto value = publisher->createDataEntity();
    assign(*value, seeded<Sample>(5));
    std::vector<std::shared_ptr<DataEvent<T>>> events;
    ASSERT_TRUE(eventually([&] {
        publisher->publish(1234.5, *value, 0ms);
        return subscriber->readDataEvents({}, events, 1, 50ms) == 1;
    }));
    expectFields(*events[0]->getData(), seeded<Sample>(5));
    EXPECT_DOUBLE_EQ(events[0]->getSourceTimestamp(), 1234.5);
    publisher->close();
}

class Reads : public DdsTest {
protected:
    using K = AltMeasurementsKind;
    using Sample = K::DdsSample;

    void SetUp() override {
        sub = subscriber<K>(qos);
        out = writer<K>();
        connect<Sample>(*out, *sub);
    }

    // Writes samples seeded first.. first+count-1 and waits until the
    // subscriber's reader holds them (a read condition would say so; the
    // test just gives delivery a moment and checks through the reads).
    void writeSeeds(int first, int count) {
        for (int i = 0; i < count; ++i)
            out->write(seeded<Sample>(first + i));
        std::this_thread::sleep_for(300ms);
    }

    QosList qos;
    std::unique_ptr<vek::qam::ps::Subscriber<tamric::AltMeasurements>> sub;
    std::unique_ptr<PlainWriter> out;
};

TEST_F(Reads, ReadTakesAtMostItsCountAndLeavesTheRest) {
    writeSeeds(1, 5);
    auto first = sub->read(2);
    ASSERT_EQ(first.size(), 2u);
    expectFields(*first[0], seeded<Sample>(1));
    auto rest = sub->read(0);
    ASSERT_EQ(rest.size(), 3u);
    expectFields(*rest[2], seeded<Sample>(5));
    vek::qam::testing::LogCapture logs;
    EXPECT_TRUE(sub->read(0).empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Reads, InstanceReadsFailForKeylessTypesAndTakeNothing) {
    writeSeeds(1, 1);
    auto instance = sub->createDataEntity();
    vek::qam::testing::LogCapture logs;
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { sub->readInstance(*instance); },
             [&] { sub->readInstance(*instance, *instance); },
             [&] { sub->loanedReadInstance(*instance); },
         }) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Lookup instance key failed code:0");
        }
    }
    EXPECT_TRUE(logs.contains("zoc.qam.dds.subscriber", "errMsg:Lookup instance key failed code:0"));
    EXPECT_EQ(sub->read(0).size(), 1u);
}

TEST_F(Reads, LoanedReadLendsOneSampleAtATime) {
    writeSeeds(1, 2);
    auto first = sub->loanedRead();
    auto second = sub->loanedRead();
    ASSERT_TRUE(first && second);
    expectFields(first->getData(), seeded<Sample>(1));
    expectFields(second->getData(), seeded<Sample>(2));
    EXPECT_EQ(sub->loanedRead(), nullptr);
    first->close();
    first->close();  // a second close returns nothing twice
    second.reset();  // dropping returns the loan too
    writeSeeds(3, 1);
    EXPECT_EQ(sub->read(0).size(), 1u);
}

TEST_F(Reads, LoansStillOutWhenTheSubscriberClosesBecomeCopies) {
    writeSeeds(1, 1);
    auto loaned = sub->loanedRead();
    ASSERT_TRUE(loaned);
    sub->close();
    expectFields(loaned->getData(), seeded<Sample>(1));
    loaned->close();
    loaned.reset();
}

class ReadsWithLatency : public Reads {
protected:
    ReadsWithLatency() { qos.push_back(std::make_shared<vek::qam::ps::qos::Latency>(2000ms)); }
};

TEST_F(ReadsWithLatency, SamplesOlderThanTheLatencyBoundAreConsumedUnseen) {
    const auto now = std::chrono::system_clock::now();
    out->writeAt(seeded<Sample>(1), now - 60s);
    out->writeAt(seeded<Sample>(2), now);
    out->writeAt(seeded<Sample>(3), now - 60s);
    std::this_thread::sleep_for(300ms);
    auto read = sub->read(0);
    ASSERT_EQ(read.size(), 1u);
    expectFields(*read[0], seeded<Sample>(2));
    EXPECT_TRUE(sub->read(0).empty());
}

// ---- readDataEvents ------------------------------------------------------

TEST_F(Reads, ImmediateEventReadTakesWhatIsThereAndAppends) {
    std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
    EXPECT_EQ(sub->readDataEvents({}, events, 0, 0ms), 0u);
    EXPECT_TRUE(events.empty());

    writeSeeds(1, 3);
    events.push_back(nullptr);  // what the caller holds stays in front
    ASSERT_EQ(sub->readDataEvents({}, events, 0, 0ms), 3u);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], nullptr);
    for (int i = 1; i <= 3; ++i) {
        const auto& event = *events[i];
        EXPECT_TRUE(event.hasValidData());
        expectFields(*event.getData(), seeded<Sample>(i));
        // The state is the sample's, never the filter's ANY.
        EXPECT_EQ(event.getInstanceState(), InstanceState::ALIVE);
        EXPECT_EQ(event.getInstanceEvent(), InstanceEvent::NEXT_SAMPLE);  // the probes came first
        EXPECT_NEAR(event.getSourceTimestamp(),
                    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 60);
    }
}

TEST_F(Reads, EventFiltersSelectByInstanceStateAndEventAndConsumeTheRest) {
    struct Case {
        const char* name;
        std::function<void(DataEventFilter<tamric::AltMeasurements>&)> set;
        std::size_t selected;
    };
    auto instance = sub->createDataEntity();
    const std::vector<Case> cases = {
        {"any", [](auto&) {}, 2},
        {"alive", [](auto& f) { f.setInstanceState(InstanceState::ALIVE); }, 2},
        {"not alive", [](auto& f) { f.setInstanceState(InstanceState::NOT_ALIVE); }, 0},
        {"further samples", [](auto& f) { f.setInstanceEvents({InstanceEvent::NEXT_SAMPLE}); }, 2},
        {"first samples", [](auto& f) { f.setInstanceEvents({InstanceEvent::FIRST_SAMPLE}); }, 0},
        {"instance gone", [](auto& f) { f.setInstanceEvents({InstanceEvent::INSTANCE_GONE}); }, 0},
        {"an instance", [&](auto& f) { f.setInstance(instance); }, 0},
    };
    for (const Case& c : cases) {
        writeSeeds(1, 2);
        DataEventFilter<tamric::AltMeasurements> filter;
        c.set(filter);
        std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
        EXPECT_EQ(sub->readDataEvents(filter, events, 0, 0ms), c.selected) << c.name;
        EXPECT_TRUE(sub->read(0).empty()) << c.name << ": rejected samples are consumed";
    }
}

TEST_F(Reads, CountedEventReadStopsAtItsCountAndLeavesTheRest) {
    writeSeeds(1, 5);
    std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
    EXPECT_EQ(sub->readDataEvents({}, events, 3, 0ms), 3u);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(sub->read(0).size(), 2u);
}

TEST_F(Reads, CountedEventReadWaitsForSamplesStillToCome) {
    std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
    auto reading = std::async(std::launch::async, [&] { return sub->readDataEvents({}, events, 3, 0ms); });
    for (int i = 1; i <= 3; ++i) {
        std::this_thread::sleep_for(100ms);
        out->write(seeded<Sample>(i));
    }
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get(), 3u);
    expectFields(*events[2]->getData(), seeded<Sample>(3));
}

TEST_F(Reads, TimedEventReadCollectsUntilItsDeadline) {
    std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
    const auto start = Clock::now();
    auto reading = std::async(std::launch::async, [&] { return sub->readDataEvents({}, events, 0, 600ms); });
    std::this_thread::sleep_for(100ms);
    out->write(seeded<Sample>(1));
    out->write(seeded<Sample>(2));
    EXPECT_EQ(reading.get(), 2u);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 3s);
}

TEST_F(Reads, CountOrTimeEventReadEndsAtWhicheverComesFirst) {
    writeSeeds(1, 5);
    std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
    const auto start = Clock::now();
    EXPECT_EQ(sub->readDataEvents({}, events, 2, 5000ms), 2u);
    EXPECT_LT(Clock::now() - start, 4s);  // the count, not the time-out
    EXPECT_EQ(sub->read(0).size(), 3u);

    writeSeeds(6, 1);
    const auto again = Clock::now();
    EXPECT_EQ(sub->readDataEvents({}, events, 5, 400ms), 1u);
    EXPECT_GE(Clock::now() - again, 400ms);
}

TEST_F(Reads, EventReadRefusesANegativeTimeoutAfterTheStateCheck) {
    std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
    try {
        sub->readDataEvents({}, events, 5, -1ms);
        FAIL();
    } catch (const IllegalStateException&) {
        FAIL() << "open subscriber";
    } catch (const QamException& e) {
        EXPECT_EQ(std::string(e.what()), "Negative timeout given to readDataEvents. Uri:" + uri().string());
    }
    sub->close();
    EXPECT_THROW(sub->readDataEvents({}, events, 5, -1ms), IllegalStateException);
    EXPECT_TRUE(events.empty());
}

// ---- poll ----------------------------------------------------------------

TEST_F(Reads, PollDeliversToSynchronousSubscriptionsUntilItsDeadline) {
    std::vector<int> seen;
    std::thread::id callbackThread;
    auto handle = sub->subscribe({}, [&](vek::qam::ps::Subscriber<tamric::AltMeasurements>&,
                                         const DataEvent<tamric::AltMeasurements>& event) {
        callbackThread = std::this_thread::get_id();
        seen.push_back(static_cast<int>(event.getData()->getHQT_Interface_altAxis_status_error_code()));
    });
    writeSeeds(1, 5);
    const auto start = Clock::now();
    EXPECT_EQ(sub->poll(2, 500ms), 5u);  // two per take, all five delivered
    EXPECT_GE(Clock::now() - start, 500ms);
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(seen[i], seeded<Sample>(i + 1).HQT_Interface_altAxis_status_error_code);

    writeSeeds(6, 1);
    EXPECT_EQ(sub->poll(0, 0ms), 0u);  // no time: nothing taken
    EXPECT_EQ(sub->read(0).size(), 1u);
}

TEST_F(Reads, PollPassesAListenersExceptionAndKeepsTheSubscription) {
    int calls = 0;
    auto handle = sub->subscribe({}, [&](auto&, const auto&) {
        ++calls;
        throw std::runtime_error("listener failed");
    });
    writeSeeds(1, 1);
    EXPECT_THROW(sub->poll(0, 300ms), std::runtime_error);
    writeSeeds(2, 1);
    EXPECT_THROW(sub->poll(0, 300ms), std::runtime_error);
    EXPECT_EQ(calls, 2);
    try {
        sub->poll(0, -1ms);
        FAIL();
    } catch (const QamException& e) {
        EXPECT_EQ(std::string(e.what()), "Negative timeout given to poll. Uri:" + uri().string());
    }
}

}  // namespace
