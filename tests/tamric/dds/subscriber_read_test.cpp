// The DDS subscriber's reads: samples written by a plain Fast DDS writer on
// another participant are read by value, on loan and as data events in the
// four modes of readDataEvents, each taken by exactly one read; reads that
// wait sleep and end at their deadline; loans go back, and a take that fails
// for want of them is logged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <time.h>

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

// Runs each typed test once for every kind in AllKinds, and each run has its own fixture,
// subscriber and writer.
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
    // read(0) takes everything available, so the loop adds up what successive reads return until
    // three samples have come; the exact count checked next shows that no sample was read twice.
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
    // Reading after close throws, while the copies taken before still hold their values.
    EXPECT_THROW(subscriber->read(0), IllegalStateException);
}

// Through the qam core, on two cores and so two participants: the plug-in's
// publisher to the plug-in's subscriber, with the publisher's source time.
TYPED_TEST(EveryType, ThePluginsPublisherReachesItsSubscriber) {
    using T = typename TypeParam::Icd;
    using Sample = typename TypeParam::DdsSample;
    // Only the subscriber comes from the fixture; the publisher comes from a second core, so it
    // has a second participant, and is looked up by plug-in name, type name and URI, then cast to
    // the typed interface.
    auto subscriber = this->template subscriber<TypeParam>();
    auto publishingCore = vek::qam::DdsQam::create();
    const std::string typeName = vek::qam::QamTypeTraits<T, true>::name;
    std::unique_ptr<vek::qam::ps::Publisher<T>> publisher(static_cast<vek::qam::ps::Publisher<T>*>(
        publishingCore->getPublisher("tamric", typeName, this->uri().string(), {},
                                     {{"dds.wait_for_ack.timeout_ms", "0"}})));
    auto value = publisher->createDataEntity();
    assign(*value, seeded<Sample>(5));
    std::vector<std::shared_ptr<DataEvent<T>>> events;
    // Publishing inside the retry loop keeps trying until discovery has joined the two
    // participants; each turn waits 50 ms for one event, and the loop ends at the first turn that
    // reads exactly one.
    ASSERT_TRUE(eventually([&] {
        publisher->publish(1234.5, *value, 0ms);
        return subscriber->readDataEvents({}, events, 1, 50ms) == 1;
    }));
    expectFields(*events[0]->getData(), seeded<Sample>(5));
    // The double given to publish arrives unchanged as the event's source timestamp.
    EXPECT_DOUBLE_EQ(events[0]->getSourceTimestamp(), 1234.5);
    publisher->close();
}

// CPU time of the calling thread.
std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// What a call returned, with the wall and CPU time it took on its thread.
struct Timed {
    std::size_t result;
    Clock::duration wall;
    std::chrono::nanoseconds cpu;
};

template <class Call>
Timed timed(Call call) {
    // CPU time is read before the wall clock at the start and after it at the end, so both
    // intervals enclose the call; both readings are for the calling thread, so timed must run on
    // the thread that makes the call.
    const auto cpu = threadCpuTime();
    const auto start = Clock::now();
    const std::size_t result = call();
    return {result, Clock::now() - start, threadCpuTime() - cpu};
}

class Reads : public DdsTest {
protected:
    using K = AltMeasurementsKind;
    using Sample = K::DdsSample;

    // SetUp reads qos and properties, which derived fixtures fill in their constructors; those
    // constructors run before SetUp, so their settings reach the subscriber.
    void SetUp() override {
        sub = subscriber<K>(qos, properties);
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
    vek::qam::Qam::Properties properties;
    std::unique_ptr<vek::qam::ps::Subscriber<tamric::AltMeasurements>> sub;
    std::unique_ptr<PlainWriter> out;
};

// With seeds 1 to 5 written, read(2) returns 1 and 2 and read(0) returns the other three, ending
// with 5; a third read on the now empty reader returns nothing and logs nothing.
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

// AltMeasurements has no key, so each of the three instance reads fails at the key lookup with a
// runtime_error carrying the logged message, and the single sample is still there afterwards for
// read(0).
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

// A reader whose profile lets at most two samples be out on loan: a loan
// that is not given back makes the reads after it fail.
class FewLoans : public Reads {
protected:
    // profiles is a member and is built before this body runs, so its properties are ready to copy
    // into the fixture before SetUp uses them.
    FewLoans() { properties = profiles.properties(); }
    ProfileFile profiles{"loans", R"(    <topic profile_name="loans::topic"/>
    <data_reader profile_name="loans::subscriber"/>
    <data_reader profile_name="loans::datareader">
      <topic>
        <historyQos><kind>KEEP_ALL</kind></historyQos>
        <resourceLimitsQos>
          <max_samples>2</max_samples>
          <max_instances>1</max_instances>
          <max_samples_per_instance>2</max_samples_per_instance>
          <allocated_samples>2</allocated_samples>
        </resourceLimitsQos>
      </topic>
    </data_reader>
)"};
};

TEST_F(FewLoans, LoanedReadLendsOneSampleAtATime) {
    writeSeeds(1, 2);
    auto first = sub->loanedRead();
    auto second = sub->loanedRead();
    ASSERT_TRUE(first && second);
    expectFields(first->getData(), seeded<Sample>(1));
    expectFields(second->getData(), seeded<Sample>(2));
    // Only two samples were written, so a third loanedRead has nothing to lend and returns null.
    EXPECT_EQ(sub->loanedRead(), nullptr);
    first->close();
    first->close();  // a second close returns nothing twice
    second.reset();  // dropping returns the loan too
    // More loans than the limit, each given back before the next.
    for (int seed = 3; seed <= 6; ++seed) {
        writeSeeds(seed, 1);
        auto loaned = sub->loanedRead();
        ASSERT_TRUE(loaned) << seed;
        expectFields(loaned->getData(), seeded<Sample>(seed));
        if (seed % 2 == 0)
            loaned->close();
    }
    writeSeeds(7, 1);
    // A copy read that finds exactly seed 7 shows that every loan above went back.
    EXPECT_EQ(sub->read(0).size(), 1u);
}

// With every loan out, the listener's take fails: the failure is logged and
// the sample stays in the reader for the reads.
TEST_F(FewLoans, AFailedTakeForTheListenersIsLoggedAndLeavesTheSample) {
    // Both loans stay out while the listener is subscribed, so the listener's take for seed 3
    // fails; the test waits for the logged error and checks that it is logged at ERROR level.
    writeSeeds(1, 2);
    auto first = sub->loanedRead();
    auto second = sub->loanedRead();
    ASSERT_TRUE(first && second);
    std::atomic<int> heard{0};
    vek::qam::testing::LogCapture logs;
    auto handle = sub->subscribeAsync(
        {}, vek::qam::ps::Subscriber<tamric::AltMeasurements>::Callback([&](auto&, const auto&) { ++heard; }));
    const std::string failed = "errMsg:Subscription manager failed to take data when dispatching to listeners code:5";
    writeSeeds(3, 1);
    ASSERT_TRUE(eventually([&] { return logs.contains("zoc.qam.dds.subscriber", failed); }));
    EXPECT_EQ(logs.find("zoc.qam.dds.subscriber", failed)[0].level, log4cplus::ERROR_LOG_LEVEL);
    handle->close();
    // No callback ran, because the failed take gave the listener nothing.
    EXPECT_EQ(heard.load(), 0);
    // Giving both loans back lets the copy read find seed 3, which the failed take left in the
    // reader.
    first.reset();
    second.reset();
    auto left = sub->read(0);
    ASSERT_EQ(left.size(), 1u);
    expectFields(*left[0], seeded<Sample>(3));
}

TEST_F(Reads, LoansStillOutWhenTheSubscriberClosesBecomeCopies) {
    writeSeeds(1, 1);
    auto loaned = sub->loanedRead();
    ASSERT_TRUE(loaned);
    // After close the loan's data still reads as seed 1, and closing the loan afterwards goes
    // through.
    sub->close();
    expectFields(loaned->getData(), seeded<Sample>(1));
    loaned->close();
    loaned.reset();
}

class ReadsWithLatency : public Reads {
protected:
    // Each Reads test on this fixture gets a 2000 ms Latency bound, which the subscriber checks
    // against each sample's source time.
    ReadsWithLatency() { qos.push_back(std::make_shared<vek::qam::ps::qos::Latency>(2000ms)); }
};

TEST_F(ReadsWithLatency, SamplesOlderThanTheLatencyBoundAreConsumedUnseen) {
    // Seeds 1 and 3 carry a source time 60 s in the past, far beyond the 2000 ms bound, and seed 2
    // carries the present time; one read returns only seed 2 and the next returns nothing, so the
    // two old samples were taken and dropped, not kept for later.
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
    // Count 0 and time 0 make the read immediate, so with nothing written it returns 0 at once.
    EXPECT_EQ(sub->readDataEvents({}, events, 0, 0ms), 0u);
    EXPECT_TRUE(events.empty());

    writeSeeds(1, 3);
    events.push_back(nullptr);  // what the caller holds stays in front
    // The return value counts only what this call appended, which is 3, while the vector now holds
    // 4 entries with the caller's null first.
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
        // The source timestamp is in seconds since the epoch as a double; the 60 s margin checks
        // only its unit and origin.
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
    // Each case gets two fresh samples and expects the number its filter passes: the any and alive
    // filters and NEXT_SAMPLE pass both, while NOT_ALIVE, FIRST_SAMPLE, INSTANCE_GONE and a filter
    // on a fresh, never written data entity pass none.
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
    // With count 3 and no time, the read stops after three of the five samples and leaves two.
    EXPECT_EQ(sub->readDataEvents({}, events, 3, 0ms), 3u);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(sub->read(0).size(), 2u);
}

TEST_F(Reads, CountedEventReadWaitsForSamplesStillToCome) {
    std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
    // Count 3 with time 0 sets no deadline: the read blocks on its own thread until three samples
    // arrive, written 100 ms apart; the 10 s wait only limits how long a hang can last.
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
    // Count 0 with 600 ms collects what arrives until the deadline; both samples come at about 100
    // ms, yet the read still runs to 600 ms.
    auto reading = std::async(std::launch::async,
                              [&] { return timed([&] { return sub->readDataEvents({}, events, 0, 600ms); }); });
    std::this_thread::sleep_for(100ms);
    out->write(seeded<Sample>(1));
    out->write(seeded<Sample>(2));
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    const Timed read = reading.get();
    EXPECT_EQ(read.result, 2u);
    // Ends at its deadline, not at some later wake-up.
    EXPECT_GE(read.wall, 600ms);
    // The 80 ms margin checks that the read wakes at its deadline.
    EXPECT_LT(read.wall, 680ms);
}

// A read that waits sleeps: its thread's CPU time stays a small part of the
// wait, whether it waits out its time or for its count.
TEST_F(Reads, WaitingReadsSleep) {
    std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
    auto idle = std::async(std::launch::async,
                           [&] { return timed([&] { return sub->readDataEvents({}, events, 0, 1000ms); }); });
    ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
    const Timed timedRead = idle.get();
    EXPECT_EQ(timedRead.result, 0u);
    EXPECT_GE(timedRead.wall, 1000ms);
    // Less than 100 ms of CPU time over a wait of at least 1000 ms rules out a busy loop.
    EXPECT_LT(timedRead.cpu, 100ms);

    // Count 1 with time 0 waits with no deadline for one sample, which is written after the main
    // thread sleeps for 1 s.
    auto counting = std::async(std::launch::async,
                               [&] { return timed([&] { return sub->readDataEvents({}, events, 1, 0ms); }); });
    std::this_thread::sleep_for(1000ms);
    out->write(seeded<Sample>(1));
    ASSERT_EQ(counting.wait_for(10s), std::future_status::ready);
    const Timed countedRead = counting.get();
    EXPECT_EQ(countedRead.result, 1u);
    EXPECT_LT(countedRead.cpu, 100ms);
}

TEST_F(Reads, CountOrTimeEventReadEndsAtWhicheverComesFirst) {
    writeSeeds(1, 5);
    std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
    const auto start = Clock::now();
    // Five samples are there and the count of 2 is met at once, so the 5000 ms time-out never
    // matters.
    EXPECT_EQ(sub->readDataEvents({}, events, 2, 5000ms), 2u);
    EXPECT_LT(Clock::now() - start, 4s);  // the count, not the time-out
    EXPECT_EQ(sub->read(0).size(), 3u);

    writeSeeds(6, 1);
    const auto again = Clock::now();
    // The read asks for 5 but only 1 is there, so it waits the full 400 ms and returns 1.
    EXPECT_EQ(sub->readDataEvents({}, events, 5, 400ms), 1u);
    EXPECT_GE(Clock::now() - again, 400ms);
}

TEST_F(Reads, EventReadRefusesANegativeTimeoutAfterTheStateCheck) {
    std::vector<std::shared_ptr<DataEvent<tamric::AltMeasurements>>> events;
    try {
        // A negative timeout on an open subscriber must throw a QamException that is not an
        // IllegalStateException; the catch clauses check the specific type first.
        sub->readDataEvents({}, events, 5, -1ms);
        FAIL();
    } catch (const IllegalStateException&) {
        FAIL() << "open subscriber";
    } catch (const QamException& e) {
        EXPECT_EQ(std::string(e.what()), "Negative timeout given to readDataEvents. Uri:" + uri().string());
    }
    sub->close();
    // Once the subscriber is closed, the same call throws IllegalStateException, so the state is
    // checked before the timeout; events stays untouched in both cases.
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
    // poll takes at most two samples at a time but keeps taking until its deadline, so all five
    // reach the callback in order on the polling thread, and the call lasts the full 500 ms.
    EXPECT_EQ(sub->poll(2, 500ms), 5u);  // two per take, all five delivered
    EXPECT_GE(Clock::now() - start, 500ms);
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    ASSERT_EQ(seen.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(seen[i], seeded<Sample>(i + 1).HQT_Interface_altAxis_status_error_code);

    writeSeeds(6, 1);
    // With no time, poll takes nothing and leaves seed 6 for the copy read.
    EXPECT_EQ(sub->poll(0, 0ms), 0u);  // no time: nothing taken
    EXPECT_EQ(sub->read(0).size(), 1u);
}

// Each poll passes on the listener's exception, and the second write still reaches the same
// listener, so the throw did not end the subscription.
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
        // As with readDataEvents, the error for a negative timeout names the subscriber's URI.
        sub->poll(0, -1ms);
        FAIL();
    } catch (const QamException& e) {
        EXPECT_EQ(std::string(e.what()), "Negative timeout given to poll. Uri:" + uri().string());
    }
}

}  // namespace
