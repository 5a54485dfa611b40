// A real subscriber over TCP: listeners, notifiers, polling, most-recent-value
// reads, and what close and deletion leave behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VorelTestTypes.h"
#include "YrkTestSupport.h"
#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/MrvSubscriber.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/ps/qos/QoS.h"
#include "qam/testing/LogCapture.h"
#include "qam/util/Time.h"
#include "vorel/CommandInterfaces.h"

using namespace std::chrono_literals;
using vek::qam::IllegalStateException;
using vek::qam::ZocFactory;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::ps::Subscriber;
using vorel::AltAz;

namespace {

// Each test gets a fresh URI on a free port. The publisher exists only once a test calls
// startPublisher, so subscribers made first are in place before it.
class RealSubscriber : public ::testing::Test {
protected:
    void SetUp() override { uri = yrktest::uriOf(yrktest::freePort(), "use/AltAz"); }

    // Creates the publisher once the subscribers exist, so that they have
    // joined when it returns.
    void startPublisher() { publisher = factory.getPublisher<AltAz>(uri, {}, yrktest::publisherProperties()); }

    std::shared_ptr<AltAz> sample(int seed) {
        auto s = publisher->createDataEntity();
        yrktest::fill(*s, seed);
        return s;
    }

    // Source time comes from the publisher itself; seed decides the content that holds checks.
    void publish(int seed) { publisher->publish(*sample(seed), 1000ms); }

    // Compares serialized bytes with the AltAz built from seed; the diff is discarded.
    bool holds(const AltAz& value, int seed) {
        std::string diff;
        return yrktest::sameMessage("AltAz", yrktest::bytesOf(value), yrktest::filledMessage("AltAz", seed), &diff);
    }

    ZocFactory factory;
    std::string uri;
    std::unique_ptr<vek::qam::ps::Publisher<AltAz>> publisher;
};

TEST_F(RealSubscriber, ListenerTakesSamplesOnTheEngineNotTheDelegator) {
    auto subscriber = factory.getSubscriber<AltAz>(uri, {}, {});
    // The listener runs on another thread, so received and targets are read and written only under
    // mutex.
    std::mutex mutex;
    std::vector<std::shared_ptr<AltAz>> received;
    std::vector<const void*> targets;
    auto subscription = subscriber->subscribeAsync(
        DataEventFilter<AltAz>(), [&](Subscriber<AltAz>& target, const DataEvent<AltAz>& event) {
            std::lock_guard lock(mutex);
            received.push_back(event.getData());
            targets.push_back(&target);
        });
    startPublisher();
    publish(1);
    publish(2);
    ASSERT_TRUE(yrktest::eventually([&] {
        std::lock_guard lock(mutex);
        return received.size() == 2;
    }));
    // A listener consumes what it takes.
    EXPECT_TRUE(subscriber->read(0).empty());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(holds(*received[0], 1));
    EXPECT_TRUE(holds(*received[1], 2));
    // The Subscriber handed to the listener is a different object from the application's
    // subscriber, and the same object is passed for both samples.
    EXPECT_NE(targets[0], static_cast<const void*>(subscriber.get()));
    EXPECT_EQ(targets[0], targets[1]);
}

TEST_F(RealSubscriber, NotifierIsToldAndTheSampleStaysQueued) {
    auto subscriber = factory.getSubscriber<AltAz>(uri, {}, {});
    // A one-argument callback is a notifier: it is told of a sample but does not take it.
    std::atomic<int> notified{0};
    auto subscription =
        subscriber->subscribeAsync(DataEventFilter<AltAz>(), [&](Subscriber<AltAz>&) { ++notified; });
    startPublisher();
    publish(3);
    ASSERT_TRUE(yrktest::eventually([&] { return notified.load() == 1; }));
    // The sample is still queued after the notifier ran, so read returns it.
    const auto samples = subscriber->read(0);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_TRUE(holds(*samples[0], 3));
}

TEST_F(RealSubscriber, PollHandsSamplesToTheSynchronousCallback) {
    auto subscriber = factory.getSubscriber<AltAz>(uri, {}, {});
    std::vector<std::shared_ptr<AltAz>> received;
    // A synchronous subscription delivers only inside poll, on the calling thread, so received
    // needs no lock.
    auto subscription = subscriber->subscribe(DataEventFilter<AltAz>(), [&](Subscriber<AltAz>&,
                                                                              const DataEvent<AltAz>& event) {
        received.push_back(event.getData());
    });
    startPublisher();
    publish(4);
    std::size_t delivered = 0;
    ASSERT_TRUE(yrktest::eventually([&] {
        // poll returns how many samples it handed over, so the sum across attempts reaches 1 when
        // the sample arrives.
        delivered += subscriber->poll(1, 50ms);
        return delivered == 1;
    }));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(holds(*received[0], 4));
}

TEST_F(RealSubscriber, LatencyAndDeadlineDropSamplesWhoseSourceTimeIsTooOld) {
    auto withLatency = factory.getSubscriber<AltAz>(uri, {std::make_shared<vek::qam::ps::qos::Latency>(2000ms)}, {});
    auto withDeadline = factory.getSubscriber<AltAz>(uri, {std::make_shared<vek::qam::ps::qos::Deadline>(2000ms)}, {});
    auto unbounded = factory.getSubscriber<AltAz>(uri, {}, {});
    startPublisher();
    const double now = vek::qam::util::timestampToDouble(vek::qam::util::currentTimeMillis());
    // Stamped 60 s in the past, well beyond both 2000 ms bounds.
    publisher->publish(now - 60.0, *sample(1), 1000ms);
    publisher->publish(*sample(2), 1000ms);

    std::vector<std::shared_ptr<DataEvent<AltAz>>> all;
    // The unbounded subscriber getting both samples shows both were sent, so the bounded reads
    // below need only 200 ms.
    ASSERT_EQ(unbounded->readDataEvents(DataEventFilter<AltAz>(), all, 2, 5000ms), 2u);
    for (auto* bounded : {withLatency.get(), withDeadline.get()}) {
        std::vector<std::shared_ptr<DataEvent<AltAz>>> events;
        bounded->readDataEvents(DataEventFilter<AltAz>(), events, 0, 200ms);
        // Each bounded subscriber keeps only the sample with a current source time.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(holds(*events[0]->getData(), 2));
    }
}

TEST_F(RealSubscriber, MostRecentValueReadsWaitTheWholeTimeoutAndReturnTheLatest) {
    auto mrv = factory.getMrvSubscriber<AltAz>(uri, {}, {});
    // Before any publication nothing is stored.
    EXPECT_TRUE(mrv->readMostRecent(0ms).empty());
    startPublisher();
    publish(5);
    publish(6);
    ASSERT_TRUE(yrktest::eventually([&] {
        auto values = mrv->readMostRecent(0ms);
        return values.size() == 1 && holds(*values[0], 6);
    }));
    // The value is already stored, yet a 300 ms read must still take at least 300 ms.
    const auto started = std::chrono::steady_clock::now();
    const auto values = mrv->readMostRecent(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(holds(*values[0], 6));
    // A negative timeout is refused with a QamException.
    EXPECT_THROW(mrv->readMostRecent(-1ms), vek::qam::QamException);
}

TEST_F(RealSubscriber, ClosedSubscribersRefuseEveryReadAndIgnoreLaterPublications) {
    auto subscriber = factory.getSubscriber<AltAz>(uri, {}, {});
    auto mrv = factory.getMrvSubscriber<AltAz>(uri, {}, {});
    startPublisher();
    // Closed before the publication, so each operation below must fail with the closed-subscriber
    // error rather than deliver anything.
    subscriber->close();
    mrv->close();
    publish(7);

    const std::vector<std::function<void()>> reads = {
        [&] { subscriber->read(0); },
        [&] { subscriber->createDataEntity(); },
        [&] { subscriber->loanedRead(); },
        [&] {
            std::vector<std::shared_ptr<DataEvent<AltAz>>> events;
            subscriber->readDataEvents(DataEventFilter<AltAz>(), events, 1, -1ms);
        },
        [&] { subscriber->poll(1, -1ms); },
        [&] { subscriber->subscribeAsync(DataEventFilter<AltAz>(), [](Subscriber<AltAz>&) {}); },
    };
    // The index in the failure message tells which operation ran on the closed subscriber.
    for (std::size_t i = 0; i < reads.size(); ++i) {
        try {
            reads[i]();
            ADD_FAILURE() << "operation " << i << " worked on a closed subscriber";
        } catch (const IllegalStateException& e) {
            // The exact text is checked, and the closed most-recent-value subscriber below uses a
            // different message.
            EXPECT_EQ(std::string(e.what()), "Subscriber already closed") << i;
        }
    }
    try {
        mrv->readMostRecent(0ms);
        ADD_FAILURE() << "read on a closed most-recent-value subscriber";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "YrkMrvSubscriber already closed");
    }
    // The publisher goes on working without its subscribers.
    EXPECT_NO_THROW(publish(8));
}

TEST_F(RealSubscriber, DeletedSubscribersLeaveTheirSubscriptionsUsableAndThePublisherWorking) {
    auto subscriber = factory.getSubscriber<AltAz>(uri, {}, {});
    auto mrv = factory.getMrvSubscriber<AltAz>(uri, {}, {});
    auto subscription = subscriber->subscribeAsync(DataEventFilter<AltAz>(), [](Subscriber<AltAz>&) {});
    startPublisher();
    publish(9);
    // Deleting both subscribers must take less than 2 s.
    const auto started = std::chrono::steady_clock::now();
    subscriber.reset();
    mrv.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The subscription outlives its subscriber and can still be closed.
    EXPECT_NO_THROW(subscription->close());
    subscription.reset();
    EXPECT_NO_THROW(publish(10));

    // A new subscriber of the same topic receives normally.
    auto again = factory.getSubscriber<AltAz>(uri, {}, {});
    std::vector<std::shared_ptr<DataEvent<AltAz>>> events;
    // (The earlier publication may still be on its way through the core.)
    EXPECT_TRUE(yrktest::eventually([&] {
        // Each attempt publishes again to cover the new subscriber's join, and only a seed-11
        // sample counts, since an earlier publication may arrive first.
        publish(11);
        return again->readDataEvents(DataEventFilter<AltAz>(), events, 1, 50ms) > 0 &&
               holds(*events.back()->getData(), 11);
    }));
}

// A callback that closes the subscriber it is given (the queue engine) closes
// the application's subscriber with it: nothing calls it again while the
// publications go on.
TEST_F(RealSubscriber, CallbackClosingTheSubscriberItIsGivenIsNeverCalledAgain) {
    vek::qam::testing::LogCapture logs;
    // Both kinds of callback run on the same URI; the publisher is created once and serves the
    // second pass too.
    for (const bool listener : {true, false}) {
        SCOPED_TRACE(listener ? "listener" : "notifier");
        auto subscriber = factory.getSubscriber<AltAz>(uri, {}, {});
        // Held by shared pointer, so every copy of closing, including the ones the subscription
        // stores, counts in one place.
        auto calls = std::make_shared<std::atomic<int>>(0);
        const auto closing = [calls](Subscriber<AltAz>& s) {
            // Only the first call closes the subscriber, so any later call pushes calls above 1.
            if ((*calls)++ == 0)
                s.close();
        };
        auto subscription =
            listener ? subscriber->subscribeAsync(DataEventFilter<AltAz>(),
                                                  [closing](Subscriber<AltAz>& s, const DataEvent<AltAz>&) { closing(s); })
                     : subscriber->subscribeAsync(DataEventFilter<AltAz>(),
                                                  std::function<void(Subscriber<AltAz>&)>(closing));
        if (!publisher)
            startPublisher();
        ASSERT_TRUE(yrktest::eventually([&] {
            publish(1);
            return *calls > 0;
        }));
        // Thirty publications 10 ms apart give the engine time to call the callback again if it
        // would.
        for (int i = 0; i < 30; ++i) {
            publish(2 + i);
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(*calls, 1) << "called after it closed its subscriber";
        // Closing the application's subscriber must add one "Publisher already closed" line; the
        // test name counts that as proof the subscriber was still open until now.
        const auto warnings = logs.find("zoc.qam.yrk.subscriber", "Publisher already closed").size();
        subscriber->close();
        EXPECT_EQ(logs.find("zoc.qam.yrk.subscriber", "Publisher already closed").size(), warnings + 1)
            << "the application's subscriber was still open";
    }
}

// Listeners run on the YRK core's event thread, which also delivers every
// registration event: a creation there fails at once instead of waiting 5 s
// for an event that cannot come, a close there does not wait, and the core
// keeps delivering to everyone.
TEST_F(RealSubscriber, ListenerThatCreatesOrClosesEntitiesNeitherStallsNorHangs) {
    // creating tries to build entities inside its callback, closing closes its own subscriber
    // inside its callback, and bystander must keep receiving throughout.
    auto creating = factory.getSubscriber<AltAz>(uri, {}, {});
    auto closing = factory.getSubscriber<AltAz>(uri, {}, {});
    auto bystander = factory.getSubscriber<AltAz>(uri, {}, {});
    const std::string otherUri = yrktest::uriOf(yrktest::freePort(), "use/other");
    std::mutex mutex;
    std::vector<std::string> refusals;
    std::vector<std::chrono::steady_clock::duration> durations;
    // Records how long action took, so the test can check that nothing inside a callback waited.
    auto timed = [&](auto&& action) {
        const auto started = std::chrono::steady_clock::now();
        action();
        std::lock_guard lock(mutex);
        durations.push_back(std::chrono::steady_clock::now() - started);
    };
    // Records either "created" or the exception text, so all four attempts can be checked
    // afterwards.
    auto refused = [&](auto&& create) {
        try {
            create();
            std::lock_guard lock(mutex);
            refusals.push_back("created");
        } catch (const vek::qam::QamException& e) {
            std::lock_guard lock(mutex);
            refusals.push_back(e.what());
        }
    };
    std::atomic<bool> created{false}, closed{false};
    // exchange makes only the first call act, and later publications find created already true.
    auto creation = creating->subscribeAsync(DataEventFilter<AltAz>(), [&](Subscriber<AltAz>&) {
        if (created.exchange(true))
            return;
        timed([&] {
            refused([&] { factory.getPublisher<AltAz>(otherUri, {}, {}); });
            refused([&] { factory.getSubscriber<AltAz>(otherUri, {}, {}); });
            refused([&] { factory.getMrvSubscriber<AltAz>(otherUri, {}, {}); });
            refused([&] { factory.getClient<vorel::AltCmdsSync>(otherUri, {}, {}); });
        });
    });
    auto* closingSubscriber = closing.get();
    auto closure = closing->subscribeAsync(DataEventFilter<AltAz>(), [&](Subscriber<AltAz>&) {
        if (!closed.exchange(true))
            timed([&] { closingSubscriber->close(); });
    });
    startPublisher();
    publish(1);
    // Both callbacks must have run once before the second publication.
    ASSERT_TRUE(yrktest::eventually([&] { return created.load() && closed.load(); }));
    publish(2);
    std::vector<std::shared_ptr<DataEvent<AltAz>>> events;
    EXPECT_TRUE(yrktest::eventually([&] {
        // The returned count is not used; success needs events to hold at least two samples.
        return bystander->readDataEvents(DataEventFilter<AltAz>(), events, 2, 50ms) >= 0 && events.size() >= 2;
    }));

    std::lock_guard lock(mutex);
    // One entry per factory call: publisher, subscriber, most-recent-value subscriber and client.
    ASSERT_EQ(refusals.size(), 4u);
    for (const auto& text : refusals)
        EXPECT_NE(text.find("cannot be created on the YRK core's event thread"), std::string::npos) << text;
    // Each timed action must finish in under 2 s, both the four creation attempts and the close.
    for (const auto& duration : durations)
        EXPECT_LT(duration, 2s);
    // The subscriber closed from its own callback stays closed for the application.
    EXPECT_THROW(closing->read(0), IllegalStateException);
}

}  // namespace
