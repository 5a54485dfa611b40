// A queued subscriber closed from one of its own callbacks, in every way of
// acquiring samples: through the subscriber the callback is given, which
// closes the application's subscriber and ends its deliveries, and through
// the application's object while its connection drops.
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

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/OpcUaSubscriber.h"
#include "qam/testing/ThreadState.h"
#include "qam/testing/Watchdog.h"

using namespace opcua_test;
using namespace std::chrono_literals;
using vek::qam::IllegalStateException;
using vek::qam::Uri;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::testing::runWithin;

namespace {

using Properties = vek::qam::Qam::Properties;
using M5 = tamric::M5PosMeasurements;
using M5Impl = generated::opcua::tamric::M5PosMeasurements;
using Alt = tamric::AltMeasurements;
using AltImpl = generated::opcua::tamric::AltMeasurements;

const std::string m5Node = "ns=1;s=M5PosMeasurements.position";
const std::string altNode = "ns=1;s=AltMeasurements.HQT_Interface_altAxis_fast_status_pos_actual";

class CloseFromCallbackTest : public ServerTest {
protected:
    template <class T, class ST>
    std::unique_ptr<vek::qam::ps::Subscriber<T>> subscriberOf(const std::string& uri, const Properties& properties) {
        return std::unique_ptr<vek::qam::ps::Subscriber<T>>(
            vek::qam::ps::createOpcUaSubscriber<T, ST>(Uri(uri), noQos, properties, qam));
    }

    // A listener, then a notifier, that closes the subscriber it is given on
    // its first call while node keeps changing: it is called once, and the
    // application's subscriber is closed with it.
    template <class T, class ST>
    void expectClosedByItsCallback(const std::string& uri, const Properties& properties, const std::string& node) {
        for (const bool listener : {true, false}) {
            SCOPED_TRACE(listener ? "listener" : "notifier");
            auto subscriber = subscriberOf<T, ST>(uri, properties);
            auto calls = std::make_shared<std::atomic<int>>(0);
            const auto closing = [calls](vek::qam::ps::Subscriber<T>& s) {
                if ((*calls)++ == 0)
                    s.close();
            };
            auto handle = listener ? subscriber->subscribeAsync(DataEventFilter<T>(),
                                                                [closing](vek::qam::ps::Subscriber<T>& s,
                                                                          const DataEvent<T>&) { closing(s); })
                                   : subscriber->subscribeAsync(DataEventFilter<T>(),
                                                                std::function<void(vek::qam::ps::Subscriber<T>&)>(closing));
            for (int i = 1; *calls == 0 && i < 500; ++i) {
                server.writeDouble(node, i);
                std::this_thread::sleep_for(20ms);
            }
            ASSERT_GT(*calls, 0) << "no sample arrived";
            for (int i = 0; i < 30; ++i) {
                server.writeDouble(node, 1000 + i);
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(*calls, 1) << "called after it closed its subscriber";
            EXPECT_THROW(subscriber->close(), IllegalStateException) << "the application's subscriber is open";
        }
    }
};

TEST_F(CloseFromCallbackTest, OneNodeMonitored) {
    expectClosedByItsCallback<M5, M5Impl>(server.uri({m5Node}), {{"opc.ps.pollingPeriodMs", "10"}}, m5Node);
}

TEST_F(CloseFromCallbackTest, OneNodePolled) {
    expectClosedByItsCallback<M5, M5Impl>(
        server.uri({m5Node}), {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "10"}}, m5Node);
}

TEST_F(CloseFromCallbackTest, SeveralNodesMonitored) {
    expectClosedByItsCallback<Alt, AltImpl>(server.typeUri("AltMeasurements"), {{"opc.ps.pollingPeriodMs", "10"}},
                                            altNode);
}

// Several nodes monitored: values come as reads on the core's event loop,
// connection losses through the monitor. A listener that closes the
// application's subscriber while the connection drops, and so while the loss
// is being delivered, must not wait for that delivery, nor it for the
// listener: each would stop its thread for good.
TEST_F(CloseFromCallbackTest, CloseFromAListenerWhileTheConnectionDrops) {
    runWithin(30s, "close from a listener while the connection drops", [&] {
        auto subscriber =
            subscriberOf<Alt, AltImpl>(server.typeUri("AltMeasurements"), {{"opc.ps.pollingPeriodMs", "10"}});
        // Connection callbacks are called in the order of registration: once
        // this one sees the loss, the subscriber's has handed it over.
        std::atomic<bool> lossHandedOver{false};
        auto watch = qam->getClient(server.endpoint(), {})->addConnectionCallback([&](bool up) {
            if (!up)
                lossHandedOver = true;
        });
        // Samples queued before the subscription reach the listener on this
        // thread, inside subscribeAsync: only later ones count.
        std::atomic<bool> armed{false};
        std::atomic<bool> inside{false};
        std::atomic<bool> stopped{false};
        std::atomic<bool> closed{false};
        auto* application = subscriber.get();
        auto handle = subscriber->subscribeAsync(
            DataEventFilter<Alt>(), [&](vek::qam::ps::Subscriber<Alt>&, const DataEvent<Alt>& event) {
                if (!armed || !event.hasValidData() || inside.exchange(true))
                    return;
                while (!stopped || !lossHandedOver)
                    std::this_thread::sleep_for(5ms);
                application->close();
                closed = true;
            });
        armed = true;
        for (int i = 1; !inside && i < 500; ++i) {
            server.writeDouble(altNode, i);
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(eventually([&] { return inside.load(); }));
        server.stop();
        stopped = true;
        ASSERT_TRUE(eventually([&] { return closed.load(); }));
        EXPECT_THROW(subscriber->read(0), IllegalStateException);
    });
}

using M5Subscriber = std::unique_ptr<vek::qam::ps::Subscriber<M5>>;
using Handle = std::unique_ptr<vek::qam::ps::Subscription>;
using M5Callback = std::function<void(vek::qam::ps::Subscriber<M5>&, const DataEvent<M5>&)>;

// What the application drops, and how, while a callback that closed its own
// subscriber still runs: a listener on the core's event loop, or a poll
// callback on a polling thread of the application.
struct Drop {
    const char* name;
    bool byPollCallback;
    std::function<void(M5Subscriber& subscriber, Handle& listened, Handle& polled)> drop;
};

void PrintTo(const Drop& d, std::ostream* os) { *os << d.name; }

class DropBesideACallbackThatClosedItsSubscriber : public CloseFromCallbackTest,
                                                   public ::testing::WithParamInterface<Drop> {};

// The callback closes the subscriber it is handed, then goes on with state
// of the application, which the application frees once the handle or the
// subscriber is gone: that close or drop waits for the callback.
TEST_P(DropBesideACallbackThatClosedItsSubscriber, ReturnsOnlyOnceTheCallbackHas) {
    runWithin(30s, GetParam().name, [&] {
        const Drop& d = GetParam();
        M5Subscriber subscriber = subscriberOf<M5, M5Impl>(server.uri({m5Node}), {{"opc.ps.pollingPeriodMs", "10"}});
        auto state = std::make_unique<int>(0);
        int* const used = state.get();
        const pid_t droppingTid = gettid();
        std::promise<void> subscriberClosed, callbackEnded;
        std::mutex mutex;
        std::condition_variable changed;
        bool dropped = false;
        // Samples queued before the subscription reach a listener on this
        // thread, inside subscribeAsync: only later ones count.
        std::atomic<bool> armed{false}, dropping{false}, inside{false};
        std::atomic<int> calls{0};
        const M5Callback closing = [&, used](vek::qam::ps::Subscriber<M5>& s, const DataEvent<M5>&) {
            if (!armed || calls++ != 0)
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
        Handle listened;
        if (!d.byPollCallback)
            listened = subscriber->subscribeAsync(DataEventFilter<M5>(), closing);
        DataEventFilter<M5> polledFilter;
        polledFilter.setInstanceState(d.byPollCallback ? vek::qam::ps::InstanceState::ALIVE
                                                       : vek::qam::ps::InstanceState::NOT_ALIVE);
        Handle polled = subscriber->subscribe(
            polledFilter, d.byPollCallback ? closing : M5Callback([](auto&, const auto&) {}));
        armed = true;
        std::thread polling;
        if (d.byPollCallback)
            polling = std::thread([&, s = subscriber.get()] { s->poll(1, 20s); });
        auto closed = subscriberClosed.get_future();
        for (int i = 1; closed.wait_for(20ms) != std::future_status::ready; ++i)
            server.writeDouble(m5Node, i);
        dropping = true;
        d.drop(subscriber, listened, polled);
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

// The callback's own close may have closed the subscriber first: then the
// application's is a second close, which raises.
void closeSubscriber(M5Subscriber& s, Handle&, Handle&) {
    try {
        s->close();
    } catch (const IllegalStateException&) {
    }
}

void destroySubscriber(M5Subscriber& s, Handle&, Handle&) { s.reset(); }

// A poll-served handle's close does not wait for a poll callback of its own
// that runs (events a poll took are still handed to it), so only the
// subscriber is dropped beside one.
INSTANTIATE_TEST_SUITE_P(
    Drops, DropBesideACallbackThatClosedItsSubscriber,
    ::testing::Values(
        Drop{"listeners_handle_closed", false, [](auto&, Handle& listened, Handle&) { closeHandle(listened); }},
        Drop{"listeners_handle_destroyed", false, [](auto&, Handle& listened, Handle&) { destroyHandle(listened); }},
        Drop{"poll_served_handle_closed", false, [](auto&, Handle&, Handle& polled) { closeHandle(polled); }},
        Drop{"poll_served_handle_destroyed", false, [](auto&, Handle&, Handle& polled) { destroyHandle(polled); }},
        Drop{"subscriber_closed", false, closeSubscriber},
        Drop{"subscriber_destroyed", false, destroySubscriber},
        Drop{"subscriber_closed_beside_a_poll_callback", true, closeSubscriber},
        Drop{"subscriber_destroyed_beside_a_poll_callback", true, destroySubscriber}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
