// The DDS subscriber's subscriptions and close: which filters may share a
// subscriber, what asynchronous listeners and notifiers receive on the
// listener thread, that no sample is lost to a listener that does not want
// it, that a notifier starves nobody, and that close waits for a running
// callback and wakes blocked reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "SubscriberTestSupport.h"
#include "qam/QamException.h"
#include "qam/testing/LogCapture.h"

namespace {

using namespace tamric_dds_sub_test;
using vek::qam::IllegalStateException;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::ps::InstanceEvent;
using vek::qam::ps::InstanceState;
using vek::qam::ps::Subscription;
using T = tamric::AltMeasurements;
using Filter = DataEventFilter<T>;
using Sub = vek::qam::ps::Subscriber<T>;
using Event = DataEvent<T>;

class Subscriptions : public DdsTest {
protected:
    using K = AltMeasurementsKind;
    using Sample = K::DdsSample;

    void SetUp() override {
        sub = subscriber<K>();
        out = writer<K>();
    }
    void connected() { connect<Sample>(*out, *sub); }
    void writeSeeds(int first, int count) {
        for (int i = 0; i < count; ++i)
            out->write(seeded<Sample>(first + i));
    }

    static Filter filter(InstanceState state, std::set<InstanceEvent> events = {}, std::shared_ptr<T> instance = {}) {
        Filter f;
        f.setInstanceState(state);
        f.setInstanceEvents(events);
        f.setInstance(instance);
        return f;
    }

    // Collects what a listener receives, from any thread.
    struct Received {
        std::mutex mutex;
        std::vector<std::int32_t> codes;
        std::vector<InstanceState> states;
        void add(const Event& event) {
            std::lock_guard<std::mutex> lock(mutex);
            codes.push_back(event.getData()->getHQT_Interface_altAxis_status_error_code());
            states.push_back(event.getInstanceState());
        }
        std::size_t size() {
            std::lock_guard<std::mutex> lock(mutex);
            return codes.size();
        }
    };
    static Sub::Callback collectInto(Received& received) {
        return [&received](Sub&, const Event& event) { received.add(event); };
    }

    std::unique_ptr<Sub> sub;
    std::unique_ptr<PlainWriter> out;
};

TEST_F(Subscriptions, FiltersThatCanSelectOneSampleCannotShareASubscriber) {
    auto instance = sub->createDataEntity();
    auto other = sub->createDataEntity();
    using S = InstanceState;
    using E = InstanceEvent;
    struct Case {
        const char* name;
        Filter first;
        Filter second;
        bool secondAccepted;
    };
    const std::vector<Case> cases = {
        {"everything, then anything", Filter(), filter(S::NOT_ALIVE, {E::INSTANCE_GONE}), false},
        {"alive and not alive", filter(S::ALIVE), filter(S::NOT_ALIVE), true},
        {"any state and alive", filter(S::ANY), filter(S::ALIVE), false},
        {"disjoint events", filter(S::ALIVE, {E::FIRST_SAMPLE}), filter(S::ALIVE, {E::NEXT_SAMPLE, E::INSTANCE_GONE}),
         true},
        {"shared event", filter(S::ALIVE, {E::FIRST_SAMPLE, E::NEXT_SAMPLE}), filter(S::ALIVE, {E::NEXT_SAMPLE}),
         false},
        {"an event and all events", filter(S::ALIVE, {E::FIRST_SAMPLE}), filter(S::ALIVE), false},
        {"two named instances", filter(S::ANY, {}, instance), filter(S::ANY, {}, other), true},
        {"a named instance and none", filter(S::ANY, {}, instance), filter(S::ANY), false},
    };
    // Every kind of registration is checked against every other kind.
    const std::vector<std::function<std::unique_ptr<Subscription>(const Filter&)>> kinds = {
        [&](const Filter& f) { return sub->subscribe(f, [](Sub&, const Event&) {}); },
        [&](const Filter& f) { return sub->subscribeAsync(f, Sub::Callback([](Sub&, const Event&) {})); },
        [&](const Filter& f) { return sub->subscribeAsync(f, Sub::Notifier([](Sub&) {})); },
    };
    vek::qam::testing::LogCapture logs;
    for (const Case& c : cases) {
        for (std::size_t a = 0; a < kinds.size(); ++a) {
            for (std::size_t b = 0; b < kinds.size(); ++b) {
                auto first = kinds[a](c.first);
                if (c.secondAccepted) {
                    EXPECT_NO_THROW(kinds[b](c.second)) << c.name << " " << a << "/" << b;
                } else {
                    try {
                        kinds[b](c.second);
                        ADD_FAILURE() << c.name << " " << a << "/" << b;
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "Filter intersects with an already registered subscription");
                    }
                }
                first->close();
                EXPECT_NO_THROW(kinds[b](c.second)) << c.name << ": a closed subscription frees its filter";
            }
        }
    }
    EXPECT_TRUE(logs.contains("zoc.qam.dds.subscriber", "Filter intersects with an already registered subscription"));
}

TEST_F(Subscriptions, SamplesNoListenerAcceptsStayForTheReads) {
    Received received;
    auto handle = sub->subscribeAsync(filter(InstanceState::ALIVE, {InstanceEvent::FIRST_SAMPLE}),
                                      collectInto(received));
    connected();  // the first probe is the instance's first sample: the listener's
    ASSERT_TRUE(eventually([&] { return received.size() == 1; }));
    EXPECT_EQ(received.states[0], InstanceState::ALIVE);

    writeSeeds(1, 3);
    std::vector<std::shared_ptr<T>> read;
    ASSERT_TRUE(eventually([&] {
        for (auto& v : sub->read(0))
            read.push_back(v);
        return read.size() == 3;
    }));
    expectFields(*read[2], seeded<Sample>(3));
    EXPECT_EQ(received.size(), 1u);

    // The kept samples serve every read, loaned and event reads and poll too.
    writeSeeds(4, 4);
    ASSERT_TRUE(eventually([&] {
        auto loaned = sub->loanedRead();
        if (!loaned)
            return false;
        expectFields(loaned->getData(), seeded<Sample>(4));
        return true;
    }));
    std::vector<std::shared_ptr<Event>> events;
    ASSERT_EQ(sub->readDataEvents({}, events, 2, 2000ms), 2u);
    expectFields(*events[1]->getData(), seeded<Sample>(6));
    EXPECT_EQ(sub->poll(0, 300ms), 1u);
}

// The kept samples are bounded like the reader's history (1000): beyond it
// the oldest goes, each with a warning.
TEST_F(Subscriptions, KeptSamplesDropTheOldestBeyondTheHistoryDepthWithAWarning) {
    connected();
    Received received;
    auto handle = sub->subscribeAsync(filter(InstanceState::NOT_ALIVE), collectInto(received));
    vek::qam::testing::LogCapture logs;
    const std::string dropped = "A sample no listener accepted was dropped: the subscriber holds too many unread "
                                "samples Uri:" + uri().string();
    writeSeeds(1, 1003);
    ASSERT_TRUE(eventually([&] { return logs.find("zoc.qam.dds.subscriber", dropped).size() >= 3; }));
    std::vector<std::shared_ptr<T>> kept;
    ASSERT_TRUE(eventually([&] {
        for (auto& v : sub->read(0))
            kept.push_back(v);
        return kept.size() >= 1000;
    }));
    const auto warnings = logs.find("zoc.qam.dds.subscriber", dropped);
    EXPECT_EQ(warnings.size(), 3u);
    for (const auto& warning : warnings)
        EXPECT_EQ(warning.level, log4cplus::WARN_LOG_LEVEL);
    ASSERT_EQ(kept.size(), 1000u);
    expectFields(*kept.front(), seeded<Sample>(4));
    expectFields(*kept.back(), seeded<Sample>(1003));
    EXPECT_EQ(received.size(), 0u);
}

// Samples past the latency limit that no listener takes are dropped as they
// arrive, which is said once, instead of filling the store kept for the
// reads: the samples around them still reach a read.
TEST_F(Subscriptions, LateSamplesNoListenerTakesAreDroppedOnArrivalAndSaidOnce) {
    auto late = subscriber<K>({std::make_shared<vek::qam::ps::qos::Latency>(2000ms)});
    connect<Sample>(*out, *late);
    Received received;
    auto handle = late->subscribeAsync(filter(InstanceState::NOT_ALIVE), collectInto(received));
    vek::qam::testing::LogCapture logs;
    const auto now = std::chrono::system_clock::now();
    out->writeAt(seeded<Sample>(1), now);
    for (int i = 0; i < 1000; ++i)
        out->writeAt(seeded<Sample>(2), now - 60s);
    out->writeAt(seeded<Sample>(3), now);
    const std::int32_t lastCode = seeded<Sample>(3).HQT_Interface_altAxis_status_error_code;
    std::vector<std::shared_ptr<T>> kept;
    ASSERT_TRUE(eventually([&] {
        for (auto& v : late->read(0))
            kept.push_back(v);
        return !kept.empty() && kept.back()->getHQT_Interface_altAxis_status_error_code() == lastCode;
    }));
    ASSERT_EQ(kept.size(), 2u);
    expectFields(*kept[0], seeded<Sample>(1));
    expectFields(*kept[1], seeded<Sample>(3));
    EXPECT_TRUE(logs.find("zoc.qam.dds.subscriber", "holds too many unread samples").empty());
    const auto said = logs.find("zoc.qam.dds.subscriber", "past the subscriber's latency or deadline limit");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].level, log4cplus::WARN_LOG_LEVEL);
    EXPECT_EQ(received.size(), 0u);
}

TEST_F(Subscriptions, ANotifierStarvesNeitherListenersNorWaitingReads) {
    connected();
    std::atomic<int> notified{0};
    auto notifier = sub->subscribeAsync(filter(InstanceState::ANY, {InstanceEvent::FIRST_SAMPLE}),
                                        Sub::Notifier([&](Sub&) { ++notified; }));
    // The notifier reads every sample, which marks it read; a waiting read
    // must still wake for it.
    std::vector<std::shared_ptr<Event>> events;
    auto reading = std::async(std::launch::async, [&] { return sub->readDataEvents({}, events, 3, 0ms); });
    std::this_thread::sleep_for(100ms);
    writeSeeds(1, 3);
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get(), 3u);

    Received received;
    auto listener = sub->subscribeAsync(filter(InstanceState::ANY, {InstanceEvent::NEXT_SAMPLE}),
                                        collectInto(received));
    writeSeeds(4, 3);
    ASSERT_TRUE(eventually([&] { return received.size() == 3; }));
    EXPECT_EQ(received.codes[2], seeded<Sample>(6).HQT_Interface_altAxis_status_error_code);
    EXPECT_EQ(notified.load(), 0);  // no sample was an instance's first
}

TEST_F(Subscriptions, NotifiersAreToldAndTheSamplesStay) {
    connected();
    std::atomic<int> notified{0};
    auto handle = sub->subscribeAsync(Filter(), Sub::Notifier([&](Sub&) { ++notified; }));
    writeSeeds(1, 2);
    ASSERT_TRUE(eventually([&] { return notified.load() >= 1; }));
    EXPECT_EQ(sub->read(0).size(), 2u);
}

TEST_F(Subscriptions, AFailingListenerIsLoggedAndTheOthersGoOn) {
    connected();
    vek::qam::testing::LogCapture logs;
    std::atomic<int> calls{0};
    auto handle = sub->subscribeAsync(Filter(), Sub::Callback([&](Sub&, const Event&) {
                                          if (++calls == 1)
                                              throw std::runtime_error("listener failed");
                                      }));
    writeSeeds(1, 3);
    ASSERT_TRUE(eventually([&] { return calls.load() == 3; }));
    EXPECT_TRUE(logs.contains("zoc.qam.dds.subscriber", "Exception occurred in listener: listener failed"));
    EXPECT_TRUE(sub->read(0).empty());
}

TEST_F(Subscriptions, CallbacksGetTheSubscriberAndMayReadThroughIt) {
    connected();
    std::atomic<Sub*> given{nullptr};
    std::atomic<std::size_t> readInside{99};
    auto handle = sub->subscribe(Filter(), [&](Sub& s, const Event&) {
        given = &s;
        readInside = s.read(0).size();
    });
    writeSeeds(1, 1);
    EXPECT_EQ(sub->poll(0, 300ms), 1u);
    ASSERT_NE(given.load(), nullptr);
    EXPECT_NE(given.load(), sub.get());  // the subscriber, not the delegator
    EXPECT_EQ(readInside.load(), 0u);
}

TEST_F(Subscriptions, AHandleKeepsItsListenerAfterTheDelegatorIsGone) {
    connected();
    Received received;
    auto handle = sub->subscribeAsync(Filter(), collectInto(received));
    sub.reset();
    writeSeeds(1, 1);
    ASSERT_TRUE(eventually([&] { return received.size() == 1; }));
    handle->close();
    writeSeeds(2, 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(received.size(), 1u);
    // The last holder: the subscriber closes and goes. Its topic goes with it,
    // which the participant allows only once the reader is gone.
    auto participant = core->getDomainParticipant(uri(), {});
    EXPECT_NE(participant->lookup_topicdescription(topicName()), nullptr);
    handle.reset();
    EXPECT_EQ(participant->lookup_topicdescription(topicName()), nullptr);
}

// ---- close ---------------------------------------------------------------

TEST_F(Subscriptions, CloseWaitsForARunningListener) {
    connected();
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    auto handle = sub->subscribeAsync(Filter(), Sub::Callback([&](Sub&, const Event&) {
                                          entered = true;
                                          std::this_thread::sleep_for(500ms);
                                          finished = true;
                                      }));
    // Fast DDS may run the listener on the writing thread (both participants
    // are in this process), so the sample is written from another one.
    auto writing = std::async(std::launch::async, [&] { writeSeeds(1, 1); });
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    sub->close();
    EXPECT_TRUE(finished.load());
    writing.get();
    handle->close();  // finds no manager any more: only marks itself closed
}

// The handle of subscriber A's listener holds the last reference to
// subscriber B, whose own listener registers and ends a notifier on A for every
// sample: closing A's subscription releases B (its listener detached, its
// reader deleted) while B's notifications, holding B's locks and Fast DDS's,
// wait for A's. Neither may wait for the other, however the samples flood in.
TEST_F(Subscriptions, ClosingAListenerThatHoldsAnotherSubscriberReleasesItWhileSamplesFlood) {
    out = writer<K>([](eprosima::fastdds::dds::DataWriterQos& qos) {
        // Written as fast as the writer can; a reader that falls behind loses
        // samples and never slows it down.
        qos.reliability().kind = eprosima::fastdds::dds::BEST_EFFORT_RELIABILITY_QOS;
        qos.history().kind = eprosima::fastdds::dds::KEEP_LAST_HISTORY_QOS;
        qos.history().depth = 1;
    });
    connected();
    // Writes from a thread of its own for as long as it lives.
    struct Flood {
        explicit Flood(PlainWriter& out)
            : writing(std::async(std::launch::async, [this, &out] {
                  for (int seed = 0; !stop.load(); ++seed)
                      out.write(seeded<Sample>(seed));
              })) {}
        ~Flood() {
            stop = true;
            writing.get();
        }
        std::atomic<bool> stop{false};
        std::future<void> writing;
    };
    Sub* a = sub.get();
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> aCalls{0};
        std::atomic<int> bCalls{0};
        std::atomic<int> refused{0};
        auto b = subscriber<K>();
        std::shared_ptr<Subscription> bHandle = b->subscribeAsync(Filter(), Sub::Callback([&, a](Sub&, const Event&) {
            try {
                a->subscribeAsync(filter(InstanceState::NOT_ALIVE), Sub::Notifier([](Sub&) {}))->close();
            } catch (const std::exception&) {
                ++refused;
            }
            ++bCalls;
        }));
        b.reset();  // from here on B's handle keeps B
        auto aHandle = a->subscribeAsync(filter(InstanceState::ALIVE),
                                         Sub::Callback([&aCalls, keep = std::move(bHandle)](Sub&, const Event&) {
                                             ++aCalls;
                                         }));
        {
            Flood flood(*out);
            ASSERT_TRUE(eventually([&] { return aCalls.load() > 0 && bCalls.load() > 0; })) << "round " << round;

            // A close that waits for B's notification, which waits for it,
            // never returns: the process ends instead of hanging to ctest's
            // limit.
            auto closed = std::make_shared<std::promise<void>>();
            auto done = closed->get_future();
            std::thread([closed, handle = std::shared_ptr<Subscription>(std::move(aHandle))] {
                handle->close();
                closed->set_value();
            }).detach();
            if (done.wait_for(60s) != std::future_status::ready) {
                ADD_FAILURE() << "closing A's subscription deadlocked in round " << round;
                std::abort();
            }
            // B went with A's listener: its listener is detached and not
            // called again.
            const int bFinal = bCalls.load();
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(bCalls.load(), bFinal) << "round " << round;
            EXPECT_EQ(refused.load(), 0) << "round " << round;
        }
        // With no listener left A's reader keeps what came since; a full one
        // would tell the next round's listener of nothing new.
        a->read(0);
    }
}

// Whether the thread tid, once known, is seen asleep in the kernel at several
// looks in a row, as a call that has reached its wait is; false when that
// does not happen within a few seconds.
bool settlesAsleep(const std::atomic<pid_t>& tid) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    int asleep = 0;
    while (asleep < 5 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        if (tid.load() == 0)
            continue;
        std::ifstream file("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto name = stat.rfind(')');  // the state follows the command name
        asleep = name != std::string::npos && stat.compare(name, 3, ") S") == 0 ? asleep + 1 : 0;
    }
    return asleep >= 5;
}

TEST_F(Subscriptions, CloseWakesBlockedReadsAndPolls) {
    connected();
    std::vector<std::shared_ptr<Event>> events;
    std::atomic<pid_t> reader{0};
    std::atomic<pid_t> poller{0};
    auto counted = std::async(std::launch::async, [&] {
        reader = ::gettid();
        return sub->readDataEvents({}, events, 5, 0ms);
    });
    auto polling = std::async(std::launch::async, [&] {
        poller = ::gettid();
        return sub->poll(0, 60000ms);
    });
    ASSERT_TRUE(settlesAsleep(reader));
    ASSERT_TRUE(settlesAsleep(poller));
    const auto start = std::chrono::steady_clock::now();
    sub->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_EQ(counted.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(polling.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(counted.get(), 0u);
    EXPECT_EQ(polling.get(), 0u);
}

TEST_F(Subscriptions, AClosedSubscriberRefusesEveryOperation) {
    auto instance = sub->createDataEntity();
    sub->close();
    const std::string closed = "Entity closed Uri: " + uri().string();
    std::vector<std::shared_ptr<Event>> events;
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"createDataEntity", [&] { sub->createDataEntity(); }},
        {"read", [&] { sub->read(0); }},
        {"readInstance", [&] { sub->readInstance(*instance); }},
        {"readInstance into", [&] { sub->readInstance(*instance, *instance); }},
        {"loanedRead", [&] { sub->loanedRead(); }},
        {"loanedReadInstance", [&] { sub->loanedReadInstance(*instance); }},
        {"readDataEvents", [&] { sub->readDataEvents({}, events, 0, -5ms); }},
        {"subscribe", [&] { sub->subscribe({}, [](Sub&, const Event&) {}); }},
        {"poll", [&] { sub->poll(0, -5ms); }},
        {"subscribeAsync", [&] { sub->subscribeAsync({}, Sub::Callback([](Sub&, const Event&) {})); }},
        {"subscribeAsync notifier", [&] { sub->subscribeAsync({}, Sub::Notifier([](Sub&) {})); }},
    };
    for (const auto& [name, operation] : operations) {
        try {
            operation();
            ADD_FAILURE() << name;
        } catch (const IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), closed) << name;
        }
    }
    vek::qam::testing::LogCapture logs;
    sub->close();
    EXPECT_TRUE(logs.contains("zoc.qam.dds.subscriber", "Subscriber already closed"));
}

}  // namespace
