// A queued subscriber closed from one of its own callbacks, in every way of
// acquiring samples: through the subscriber the callback is given, which
// closes the application's subscriber and ends its deliveries, and through
// the application's object while its connection drops.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/OpcUaSubscriber.h"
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

}  // namespace
