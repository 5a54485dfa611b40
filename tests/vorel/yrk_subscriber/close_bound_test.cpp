// Closes that a running callback keeps from ending: close waits for a
// callback in progress, but only as long as the YRK core's confirmation;
// then it closes the subscriber without it, says so, and the core's event
// thread goes on serving every other entity once the callback is over.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VorelTestTypes.h"
#include "YrkTestSupport.h"
#include "qam/ZocFactory.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/testing/LogCapture.h"
#include "qam/testing/ThreadState.h"
#include "qam/testing/Watchdog.h"

using namespace std::chrono_literals;
using vek::qam::ZocFactory;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::ps::Subscriber;
using vek::qam::testing::runWithin;
using vorel::AltAz;
using Clock = std::chrono::steady_clock;
using ListenerFn = std::function<void(Subscriber<AltAz>&, const DataEvent<AltAz>&)>;
using Handle = std::unique_ptr<vek::qam::ps::Subscription>;

namespace {

// The core's confirmation time plus room for a loaded machine.
constexpr auto kCloseBound = 8s;
constexpr auto kLimit = 40s;
constexpr const char* kStillRunning = "closed while a callback of it still runs";

class CloseBound : public ::testing::Test {
protected:
    // A topic of its own with one subscriber and one publisher, created once
    // the subscriber exists so that it has joined.
    struct Topic {
        std::unique_ptr<Subscriber<AltAz>> subscriber;
        std::unique_ptr<vek::qam::ps::Publisher<AltAz>> publisher;
    };

    Topic topic(const std::string& name) {
        const std::string uri = yrktest::uriOf(yrktest::freePort(), "bound/" + name);
        Topic t;
        t.subscriber = factory.getSubscriber<AltAz>(uri, {}, {});
        t.publisher = factory.getPublisher<AltAz>(uri, {}, yrktest::publisherProperties());
        return t;
    }

    static void publish(Topic& t, int seed) {
        auto sample = t.publisher->createDataEntity();
        yrktest::fill(*sample, seed);
        t.publisher->publish(*sample, 1000ms);
    }

    // The core's event thread registers a new subscriber and delivers to it.
    void expectTheCoreStillServes() {
        Topic bystander = topic("bystander");
        publish(bystander, 7);
        std::vector<std::shared_ptr<DataEvent<AltAz>>> events;
        EXPECT_EQ(bystander.subscriber->readDataEvents(DataEventFilter<AltAz>(), events, 1, 5s), 1u);
    }

    ZocFactory factory;
    vek::qam::testing::LogCapture logs;
};

// The application holds a lock around close that its listener, running on
// the core's event thread, waits for: the core cannot confirm, and the
// listener's delivery does not end before close does.
TEST_F(CloseBound, ByAThreadHoldingALockTheListenerWaitsForEnds) {
    runWithin(kLimit, "close holding the listener's lock", [&] {
        Topic held = topic("held");
        std::mutex appLock;
        std::atomic<bool> entered{false};
        auto subscription = held.subscriber->subscribeAsync(
            DataEventFilter<AltAz>(), ListenerFn([&](Subscriber<AltAz>&, const DataEvent<AltAz>&) {
                entered = true;
                const std::lock_guard<std::mutex> wait(appLock);
            }));
        Clock::duration took{};
        {
            const std::lock_guard<std::mutex> hold(appLock);
            publish(held, 1);
            ASSERT_TRUE(yrktest::eventually([&] { return entered.load(); }));
            const auto started = Clock::now();
            held.subscriber->close();
            took = Clock::now() - started;
        }
        EXPECT_LT(took, kCloseBound);
        EXPECT_TRUE(logs.contains("zoc.qam.yrk.subscriber", kStillRunning));
        expectTheCoreStillServes();
    });
}

// Subscriber a's listener runs on the core's event thread, b's on the thread
// that subscribes it (handed the sample b had queued); each closes the other
// once both run.
TEST_F(CloseBound, OfTwoSubscribersWhoseCallbacksCloseEachOtherBothEnd) {
    runWithin(kLimit, "callbacks closing each other", [&] {
        Topic a = topic("a");
        Topic b = topic("b");
        {
            std::atomic<bool> queued{false};
            auto told = b.subscriber->subscribeAsync(DataEventFilter<AltAz>(),
                                                     std::function<void(Subscriber<AltAz>&)>([&](Subscriber<AltAz>&) {
                                                         queued = true;
                                                     }));
            // Once only: a later sample would wait for b's lock on the
            // event thread before a's listener could run.
            publish(b, 1);
            ASSERT_TRUE(yrktest::eventually([&] { return queued.load(); }));
        }
        std::mutex mutex;
        std::condition_variable met;
        bool aInside = false, bInside = false;
        const auto meet = [&](bool& mine, const bool& other) {
            std::unique_lock<std::mutex> lock(mutex);
            mine = true;
            met.notify_all();
            met.wait_for(lock, 20s, [&] { return other; });
        };
        std::atomic<int> aCalls{0}, bCalls{0};
        std::vector<Clock::duration> took;
        const auto timedClose = [&](Subscriber<AltAz>& other) {
            const auto started = Clock::now();
            other.close();
            const std::lock_guard<std::mutex> lock(mutex);
            took.push_back(Clock::now() - started);
        };
        auto aSubscription = a.subscriber->subscribeAsync(
            DataEventFilter<AltAz>(), ListenerFn([&](Subscriber<AltAz>&, const DataEvent<AltAz>&) {
                if (aCalls++ != 0)
                    return;
                meet(aInside, bInside);
                timedClose(*b.subscriber);
            }));
        std::thread subscribing([&] {
            auto bSubscription = b.subscriber->subscribeAsync(
                DataEventFilter<AltAz>(), ListenerFn([&](Subscriber<AltAz>&, const DataEvent<AltAz>&) {
                    if (bCalls++ != 0)
                        return;
                    meet(bInside, aInside);
                    timedClose(*a.subscriber);
                }));
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            met.wait(lock, [&] { return bInside; });
        }
        publish(a, 2);
        subscribing.join();
        ASSERT_TRUE(yrktest::eventually([&] {
            const std::lock_guard<std::mutex> lock(mutex);
            return took.size() == 2;
        }, 15s));
        for (const auto& duration : took)
            EXPECT_LT(duration, kCloseBound);
        expectTheCoreStillServes();
    });
}

// What the application drops, and how, while a callback that closed its own
// subscriber still runs: a listener on the core's event thread, or a poll
// callback on a polling thread of the application.
struct Drop {
    const char* name;
    bool byPollCallback;
    std::function<void(Subscriber<AltAz>& subscriber, Handle& listened, Handle& polled)> drop;
};

void PrintTo(const Drop& d, std::ostream* os) { *os << d.name; }

class DropBesideACallbackThatClosedItsSubscriber : public CloseBound, public ::testing::WithParamInterface<Drop> {};

// The callback closes the subscriber it is handed, then goes on with state
// of the application, which the application frees once the handle or the
// subscriber is closed: that close waits for the callback.
TEST_P(DropBesideACallbackThatClosedItsSubscriber, ReturnsOnlyOnceTheCallbackHas) {
    runWithin(kLimit, GetParam().name, [&] {
        const Drop& d = GetParam();
        Topic t = topic(std::string("dropped_") + d.name);
        auto state = std::make_unique<int>(0);
        int* const used = state.get();
        const pid_t droppingTid = gettid();
        std::promise<void> subscriberClosed, callbackEnded;
        std::mutex mutex;
        std::condition_variable changed;
        bool dropped = false;
        std::atomic<bool> dropping{false}, inside{false};
        std::atomic<int> calls{0};
        const auto closing = [&, used](Subscriber<AltAz>& s, const DataEvent<AltAz>&) {
            if (calls++ != 0)
                return;
            inside = true;
            s.close();
            subscriberClosed.set_value();
            // Once the close waits, it is given the time to return early.
            while (!(dropping && vek::qam::testing::sleeping(droppingTid)))
                std::this_thread::yield();
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, 500ms, [&] { return dropped; });
            }
            ++*used;
            inside = false;
            callbackEnded.set_value();
        };
        const auto idle = [](Subscriber<AltAz>&, const DataEvent<AltAz>&) {};
        DataEventFilter<AltAz> polledFilter;
        polledFilter.setInstanceState(d.byPollCallback ? vek::qam::ps::InstanceState::ALIVE
                                                       : vek::qam::ps::InstanceState::NOT_ALIVE);
        Handle listened;
        if (!d.byPollCallback)
            listened = t.subscriber->subscribeAsync(DataEventFilter<AltAz>(), ListenerFn(closing));
        Handle polled = t.subscriber->subscribe(polledFilter, d.byPollCallback ? ListenerFn(closing) : ListenerFn(idle));
        std::thread polling;
        if (d.byPollCallback)
            polling = std::thread([&] { t.subscriber->poll(1, 20s); });
        publish(t, 1);
        subscriberClosed.get_future().wait();
        dropping = true;
        d.drop(*t.subscriber, listened, polled);
        const bool callbackRan = inside;
        state.reset();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            dropped = true;
        }
        changed.notify_all();
        callbackEnded.get_future().wait();
        if (polling.joinable())
            polling.join();
        EXPECT_FALSE(callbackRan) << "returned while the callback still ran";
    });
}

void closeHandle(Handle& h) { h->close(); }
void destroyHandle(Handle& h) { h.reset(); }
void closeSubscriber(Subscriber<AltAz>& s, Handle&, Handle&) { s.close(); }

// A poll-served handle's close does not wait for a poll callback of its own
// that runs (events a poll took are still handed to it), so only the
// subscriber's close is dropped beside one.
INSTANTIATE_TEST_SUITE_P(
    Drops, DropBesideACallbackThatClosedItsSubscriber,
    ::testing::Values(
        Drop{"listeners_handle_closed", false, [](auto&, Handle& listened, Handle&) { closeHandle(listened); }},
        Drop{"listeners_handle_destroyed", false, [](auto&, Handle& listened, Handle&) { destroyHandle(listened); }},
        Drop{"poll_served_handle_closed", false, [](auto&, Handle&, Handle& polled) { closeHandle(polled); }},
        Drop{"poll_served_handle_destroyed", false, [](auto&, Handle&, Handle& polled) { destroyHandle(polled); }},
        Drop{"subscriber_closed", false, closeSubscriber},
        Drop{"subscriber_closed_beside_a_poll_callback", true, closeSubscriber}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
