// What a callback does must never stop the thread that delivers to it: Fast
// DDS delivers samples written in the same process on the writing thread, and
// serves every reader of a participant on one listener thread. A listener
// that publishes to a topic read in the process, a callback that lets go of
// the last owner of its own subscriber, and a registration destroyed after
// its callback ended it must all leave that thread free, and no sample may be
// lost or delivered twice. Every case runs under a watchdog, so a hang fails
// at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InProcessDeliveryTest.h"
#include "qam/QamException.h"
#include "qam/testing/Watchdog.h"

namespace {

using namespace tamric_dds_inprocess_test;
using vek::qam::testing::runWithin;
using K = AltMeasurementsKind;
using Sample = K::DdsSample;

constexpr auto kLimit = 60s;

class DeliveryThread : public InProcessDeliveryTest {
protected:
    // Every number received, with how often.
    struct Received {
        std::mutex mutex;
        std::map<int, int> counts;
        void add(int n) {
            std::lock_guard<std::mutex> lock(mutex);
            ++counts[n];
        }
        std::size_t size() {
            std::lock_guard<std::mutex> lock(mutex);
            return counts.size();
        }
        // The numbers received more or less than once among expected, and any other.
        std::vector<int> wrong(const std::vector<int>& expected) {
            std::lock_guard<std::mutex> lock(mutex);
            std::vector<int> bad;
            for (int n : expected)
                if (counts.count(n) == 0 || counts[n] != 1)
                    bad.push_back(n);
            for (const auto& [n, count] : counts)
                if (std::find(expected.begin(), expected.end(), n) == expected.end())
                    bad.push_back(n);
            return bad;
        }
    };
};

std::vector<int> range(int first, int count) {
    std::vector<int> numbers;
    for (int i = 0; i < count; ++i)
        numbers.push_back(first + i);
    return numbers;
}

// An echo: the listener of a topic publishes the next number to the same
// topic until the fifth. The first publish returns and every number arrives
// once.
TEST_F(DeliveryThread, AListenerPublishingToItsOwnTopicGetsEverySample) {
    runWithin(kLimit, "echo", [&] {
        auto sub = subscriberOf("echo");
        auto pub = publisherOf("echo");
        Received received;
        Handle handle = sub->subscribeAsync(DataEventFilter<T>(), Sub::Callback([&](Sub&, const Event& event) {
                                                const int n = number(event);
                                                received.add(n);
                                                if (n < 5)
                                                    publish(*pub, n + 1);
                                            }));
        publish(*pub, 1);
        EXPECT_TRUE(eventually([&] { return received.size() >= 5; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(received.wrong(range(1, 5)), std::vector<int>{});
        handle.reset();
        pub->close();
        sub->close();
    });
}

// Two subscribers that relay to each other (A's listener publishes to B's
// topic, B's to A's), started from two threads at once, in several rounds
// since the two deliveries meet at random.
TEST_F(DeliveryThread, TwoListenersRelayingToEachOtherFromTwoThreadsGetEverySample) {
    constexpr int hops = 100;
    runWithin(kLimit, "relay", [&] {
        auto subA = subscriberOf("a");
        auto subB = subscriberOf("b");
        auto pubA = publisherOf("a");
        auto pubB = publisherOf("b");
        Received received;
        // Numbers are chain * 1000 + hop; each chain ends after its last hop.
        auto relayTo = [&](Pub& next) {
            return Sub::Callback([&received, &next](Sub&, const Event& event) {
                const int n = number(event);
                received.add(n);
                if (n % 1000 < hops - 1)
                    publish(next, n + 1);
            });
        };
        Handle a = subA->subscribeAsync(DataEventFilter<T>(), relayTo(*pubB));
        Handle b = subB->subscribeAsync(DataEventFilter<T>(), relayTo(*pubA));
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const int first = 10000 * (round + 1) + 1000;
            const int second = first + 1000;
            std::promise<void> go;
            std::shared_future<void> start = go.get_future().share();
            auto one = std::async(std::launch::async, [&] {
                start.wait();
                publish(*pubA, first);
            });
            auto two = std::async(std::launch::async, [&] {
                start.wait();
                publish(*pubB, second);
            });
            go.set_value();
            one.get();
            two.get();
            std::vector<int> expected = range(first, hops);
            const std::vector<int> other = range(second, hops);
            expected.insert(expected.end(), other.begin(), other.end());
            EXPECT_TRUE(eventually([&] { return received.size() >= expected.size(); }, 20s));
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(received.wrong(expected), std::vector<int>{});
            std::lock_guard<std::mutex> lock(received.mutex);
            received.counts.clear();
        }
        a.reset();
        b.reset();
        for (auto* p : {pubA.get(), pubB.get()})
            p->close();
        subA->close();
        subB->close();
    });
}

// How a callback comes to let go of the last owner of its subscriber while
// the subscriber's delivery runs it. subscribe is given the application's
// subscriber object (gone once it returns, unless the case keeps it) and a
// token for the callback to own; what it returns the application keeps.
struct LastOwnerCase {
    const char* name;
    std::function<std::shared_ptr<void>(std::unique_ptr<Sub> application, std::shared_ptr<int> token, bool notifier)>
        subscribe;
};

Handle subscribeEither(Sub& s, bool notifier, std::function<void()> body) {
    if (notifier)
        return s.subscribeAsync(DataEventFilter<T>(), Sub::Notifier([body](Sub&) { body(); }));
    return s.subscribeAsync(DataEventFilter<T>(), Sub::Callback([body](Sub&, const Event&) { body(); }));
}

// The application's own clean-up object: closes a subscriber when it goes.
struct Closer {
    std::unique_ptr<Sub> subscriber;
    ~Closer() {
        if (subscriber)
            subscriber->close();
    }
};

// Each round the writing call returns and the subscriber goes (with it the
// callback's token); afterwards a new subscriber of the process is served.
TEST_F(DeliveryThread, ACallbackLettingGoOfTheLastOwnerOfItsSubscriberLeavesTheDeliveryThreadFree) {
    const std::vector<LastOwnerCase> cases{
        {"the callback drops the only handle",
         [](std::unique_ptr<Sub> app, std::shared_ptr<int> token, bool notifier) -> std::shared_ptr<void> {
             auto holder = std::make_shared<Handle>();
             *holder = subscribeEither(*app, notifier, [holder, token] { holder->reset(); });
             return nullptr;
         }},
        {"a swept callback owns its closed handle",
         [](std::unique_ptr<Sub> app, std::shared_ptr<int> token, bool notifier) -> std::shared_ptr<void> {
             auto own = std::make_shared<Handle>();
             *own = subscribeEither(*app, notifier, [own, token] { (*own)->close(); });
             return nullptr;
         }},
        {"a swept callback owns an object whose destructor closes the subscriber",
         [](std::unique_ptr<Sub> app, std::shared_ptr<int> token, bool notifier) -> std::shared_ptr<void> {
             Sub& s = *app;
             auto closer = std::make_shared<Closer>();
             closer->subscriber = std::move(app);
             auto own = std::make_shared<Handle>();
             *own = subscribeEither(s, notifier, [closer, own, token] { (*own)->close(); });
             return own;
         }},
    };
    PlainWriter writer(domain(), topicName() + "_last", eprosima::fastdds::dds::TypeSupport(new K::TypeSupport()));
    int round = 0;
    for (const LastOwnerCase& c : cases) {
        for (const bool notifier : {false, true}) {
            const std::string name = std::string(c.name) + (notifier ? " (notifier)" : " (listener)");
            SCOPED_TRACE(name);
            runWithin(kLimit, name, [&] {
                for (int i = 0; i < 3; ++i, ++round) {
                    auto token = std::make_shared<int>(round);
                    std::weak_ptr<int> watch = token;
                    std::shared_ptr<void> kept = c.subscribe(subscriberOf("last"), std::move(token), notifier);
                    auto writing = std::async(std::launch::async, [&] {
                        while (!watch.expired()) {
                            writer.write(seeded<Sample>(round));
                            std::this_thread::sleep_for(5ms);
                        }
                    });
                    EXPECT_TRUE(eventually([&] { return watch.expired(); }, 20s)) << "round " << round;
                    writing.get();
                    kept.reset();
                }
                auto next = subscriberOf("last");
                std::atomic<int> calls{0};
                Handle h = next->subscribeAsync(DataEventFilter<T>(),
                                                Sub::Callback([&](Sub&, const Event&) { ++calls; }));
                EXPECT_TRUE(eventually([&] {
                    writer.write(seeded<Sample>(0));
                    return calls.load() > 0;
                }));
                h.reset();
                next->close();
            });
        }
    }
}

// A synchronous listener that lets go of everything the application held of
// its subscriber (the handle and the application's subscriber object) inside
// poll: poll returns, and the subscriber goes after it.
TEST_F(DeliveryThread, PollKeepsItsSubscriberAliveForTheWholeCall) {
    PlainWriter writer(domain(), topicName() + "_poll", eprosima::fastdds::dds::TypeSupport(new K::TypeSupport()));
    runWithin(kLimit, "poll", [&] {
        std::unique_ptr<Sub> app = subscriberOf("poll");
        Sub* polled = app.get();
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> watch = token;
        std::atomic<bool> called{false};
        Handle handle = app->subscribe(DataEventFilter<T>(), [&, token](Sub&, const Event&) {
            if (called.exchange(true))
                return;
            handle.reset();
            app.reset();
        });
        token.reset();
        while (!called.load()) {
            writer.write(seeded<Sample>(1));
            polled->poll(0, 200ms);
        }
        EXPECT_TRUE(watch.expired());
    });
}

// A registration its own callback ended is destroyed where no Fast DDS
// listener runs: whatever the callback owned (here a probe that notes the
// thread destroying it) goes on another thread than the delivery's.
TEST_F(DeliveryThread, ARegistrationEndedByItsCallbackIsDestroyedOffTheDeliveryThread) {
    struct Probe {
        std::shared_ptr<std::promise<std::thread::id>> destroyedOn;
        ~Probe() {
            if (destroyedOn)
                destroyedOn->set_value(std::this_thread::get_id());
        }
    };
    PlainWriter writer(domain(), topicName() + "_ended", eprosima::fastdds::dds::TypeSupport(new K::TypeSupport()));
    for (const bool notifier : {false, true}) {
        SCOPED_TRACE(notifier ? "notifier" : "listener");
        runWithin(kLimit, "ended registration", [&] {
            auto sub = subscriberOf("ended");
            auto destroyedOn = std::make_shared<std::promise<std::thread::id>>();
            std::future<std::thread::id> destroyer = destroyedOn->get_future();
            auto probe = std::make_shared<Probe>();
            probe->destroyedOn = destroyedOn;
            std::promise<std::thread::id> deliveredOn;
            Handle handle;
            std::atomic<bool> called{false};
            handle = subscribeEither(*sub, notifier, [&, probe] {
                if (called.exchange(true))
                    return;
                deliveredOn.set_value(std::this_thread::get_id());
                handle->close();
            });
            probe.reset();
            while (destroyer.wait_for(5ms) != std::future_status::ready)
                writer.write(seeded<Sample>(1));
            EXPECT_NE(destroyer.get(), deliveredOn.get_future().get());
            sub->close();
        });
    }
}

}  // namespace
