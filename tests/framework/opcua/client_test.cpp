// The OPC UA core stand-in: the shared client against a real server (reads,
// writes, monitored items across a server restart, connection callbacks,
// registrations released with their handles) and the dispatch of callbacks
// (exceptions contained, unregistration waits for a running callback, the
// stack's log lines too).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

#include "qam/OpcUaQam.h"
#include "qam/testing/FreePort.h"
#include "qam/testing/LogCapture.h"
#include "qam/testing/OpcUaTestServer.h"
#include "qam/util/OpcUaClient.h"
#include "qam/util/OpcUaHelpers.h"

using namespace std::chrono_literals;
using vek::qam::testing::OpcUaTestServer;
using vek::qam::util::NotificationQueue;
using vek::qam::util::OpcUaClient;

namespace {

// Polls condition every 5 ms until it holds or the timeout passes, with 10 s by default, and
// returns whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline, so a condition that turned true during the final sleep
    // still counts.
    return condition();
}

// Assumes the notification carries a scalar double, as the test server's nodes used here do.
double valueOf(UA_DataValue* v) { return *static_cast<double*>(v->value.data); }

TEST(OpcUaCore, ClientsAreSharedPerEndpoint) {
    OpcUaTestServer server(vek::qam::testing::freePort());
    auto qam = vek::qam::OpcUaQam::create();
    auto one = qam->getClient(server.endpoint(), {});
    auto two = qam->getClient(server.endpoint(), {});
    // The same endpoint yields the same client object rather than a second connection.
    EXPECT_EQ(one, two);
    EXPECT_TRUE(one->isConnected());
    // No server listens on a fresh free port, so getting a client there throws rather than handing
    // back an unconnected one.
    EXPECT_THROW(qam->getClient("opc.tcp://127.0.0.1:" + std::to_string(vek::qam::testing::freePort()), {}),
                 std::runtime_error);
}

TEST(OpcUaCore, ReadAndWriteFromAnyThread) {
    OpcUaTestServer server(vek::qam::testing::freePort());
    OpcUaClient client(server.endpoint());
    // The second id names no node on the server, giving every read one known failing result beside
    // the good one.
    auto ids = vek::qam::util::getNodeIds(server.uri({"ns=1;s=FlMeasurements.pressure", "ns=1;s=Nowhere.x"}));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Distinct per thread and round: thread 2, round 7 writes 207.
                double value = t * 100 + i;
                UA_WriteValue w;
                UA_WriteValue_init(&w);
                w.nodeId = *ids[0].get();
                w.attributeId = UA_ATTRIBUTEID_VALUE;
                UA_Variant_setScalar(&w.value.value, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
                w.value.hasValue = true;
                // The write waits up to 5 s from now, while the read below passes no deadline.
                auto written = client.writeValuesAsync(&w, 1, std::chrono::steady_clock::now() + 5s).get();
                auto readIds = OpcUaClient::makeReadValueIds(ids);
                auto read = client.readValuesAsync(readIds.data(), readIds.size(), {}).get();
                // A round counts only if the write succeeded, the read returned both results, the
                // real node was good with a source timestamp, and the unknown node gave
                // BADNODEIDUNKNOWN.
                if (written->responseHeader.serviceResult == UA_STATUSCODE_GOOD && written->results[0] == 0 &&
                    read->resultsSize == 2 && read->results[0].status == UA_STATUSCODE_GOOD &&
                    read->results[0].hasSourceTimestamp && read->results[1].status == UA_STATUSCODE_BADNODEIDUNKNOWN)
                    ++good;
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 50 rounds, so every round on every thread must have passed.
    EXPECT_EQ(good, 200);
}

TEST(OpcUaCore, MonitoredItemsComeBackAfterAServerRestart) {
    OpcUaTestServer server(vek::qam::testing::freePort());
    OpcUaClient client(server.endpoint());
    const std::string node = "ns=1;s=AuxMeasurements.sensor";
    auto ids = vek::qam::util::getNodeIds(server.uri({node}));
    // Written on the client's callback thread and read here inside eventually, hence atomic.
    std::atomic<double> last{-1};
    std::vector<bool> connections;
    std::mutex connectionsMutex;
    auto item = client.monitor(ids[0], 10ms, [&](UA_DataValue* v) { last = valueOf(v); });
    // Records each change of connection state, and the mutex guards the vector against the
    // callback thread.
    auto connection = client.addConnectionCallback([&](bool up) {
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connections.push_back(up);
    });
    server.writeDouble(node, 1.5);
    EXPECT_TRUE(eventually([&] { return last == 1.5; }));
    server.stop();
    EXPECT_TRUE(eventually([&] { return !client.isConnected(); }));
    // Requests while down complete at once.
    auto readIds = OpcUaClient::makeReadValueIds(ids);
    auto down = client.readValuesAsync(readIds.data(), 1, {}).get();
    EXPECT_NE(down->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    server.start();
    EXPECT_TRUE(eventually([&] { return client.isConnected(); }));
    // The write is repeated on each poll, since a write made before the monitored item is restored
    // on the new session would never be notified.
    EXPECT_TRUE(eventually([&] {
        server.writeDouble(node, 2.5);
        return last == 2.5;
    }));
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // Exactly one loss and one regain, in that order: registering while connected reported nothing
    // at first.
    EXPECT_EQ(connections, (std::vector<bool>{false, true}));
}

TEST(OpcUaCore, CallbackExceptionsAreContainedAndUnregisteringWaitsForARunningCallback) {
    // Captures log output so the swallowed callback exception can be found below.
    vek::qam::testing::LogCapture logs;
    OpcUaTestServer server(vek::qam::testing::freePort());
    OpcUaClient client(server.endpoint());
    const std::string node = "ns=1;s=FlMeasurements.pressure";
    auto ids = vek::qam::util::getNodeIds(server.uri({node}));
    std::atomic<int> thrown{0};
    // Throws on every notification; the client must log it and keep delivering, which thrown >= 2
    // checks.
    auto throwing = client.monitor(ids[0], 10ms, [&](UA_DataValue*) {
        ++thrown;
        throw std::runtime_error("callback failure");
    });
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    std::atomic<int> afterDrop{0};
    // Held in a unique_ptr so the registration can be dropped at a chosen moment with reset.
    auto slow = std::make_unique<NotificationQueue<OpcUaClient::MonitoredNode>::Handle>(
        client.monitor(ids[0], 10ms, [&](UA_DataValue* v) {
            // Only the 9.0 notification sleeps, keeping this callback running while its handle is
            // dropped.
            if (valueOf(v) == 9.0) {
                inside = true;
                std::this_thread::sleep_for(300ms);
                returned = true;
            } else if (returned) {
                ++afterDrop;
            }
        }));
    server.writeDouble(node, 9.0);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    slow.reset();  // waits for the sleeping call
    // Had reset not waited, returned would still be false here, since the callback sleeps 300 ms.
    EXPECT_TRUE(returned);
    server.writeDouble(node, 10.0);
    EXPECT_TRUE(eventually([&] { return thrown >= 2; }));
    // The 10.0 notification that reached the throwing item never reached the dropped slow one.
    EXPECT_EQ(afterDrop, 0);
    EXPECT_TRUE(logs.contains("zoc.qam.opcua.client", "callback failure"));
    // A moved-from handle unregisters nothing.
    auto moved = std::move(throwing);
    // A default-made handle holds no registration.
    NotificationQueue<OpcUaClient::MonitoredNode>::Handle empty;
    EXPECT_TRUE(empty.empty());
}

TEST(OpcUaCore, SubscriptionsGoWithTheirLastMonitoredItem) {
    OpcUaTestServer server(vek::qam::testing::freePort());
    OpcUaClient client(server.endpoint());
    auto ids = vek::qam::util::getNodeIds(
        server.uri({"ns=1;s=FlMeasurements.pressure", "ns=1;s=AuxMeasurements.sensor"}));
    ASSERT_EQ(server.subscriptionCount(), 0);
    auto noop = [](UA_DataValue*) {};
    auto fastOne = client.monitor(ids[0], 10ms, noop);
    auto fastTwo = client.monitor(ids[1], 10ms, noop);
    auto slower = client.monitor(ids[0], 20ms, noop);
    EXPECT_EQ(server.subscriptionCount(), 2);  // one per sampling interval
    // Dropping one 10 ms item leaves the other holding that subscription, while dropping the only
    // 20 ms item empties its own subscription.
    fastOne = {};
    slower = {};
    // The server may remove the subscription some time after the handle is dropped, hence
    // eventually.
    EXPECT_TRUE(eventually([&] { return server.subscriptionCount() == 1; }));
    fastTwo = {};
    EXPECT_TRUE(eventually([&] { return server.subscriptionCount() == 0; }));
    // A new item gets a new subscription.
    auto again = client.monitor(ids[0], 10ms, noop);
    // A fresh subscription is made after the count reached zero.
    EXPECT_EQ(server.subscriptionCount(), 1);
}

TEST(OpcUaCore, ConnectionCallbacksGoWithTheirHandles) {
    OpcUaTestServer server(vek::qam::testing::freePort());
    OpcUaClient client(server.endpoint());
    // What a callback holds shows whether the client still holds the callback.
    auto held = std::make_shared<int>(0);
    auto handle = client.addConnectionCallback([held](bool) {});
    // One reference here and one inside the callback the client stores.
    ASSERT_EQ(held.use_count(), 2);
    handle = {};
    // Once the handle is dropped, the client releases its stored copy, leaving only this one.
    EXPECT_TRUE(eventually([&] { return held.use_count() == 1; }));
}

// open62541 calls the client's log callback from C: an appender that throws
// must not unwind through it. In a child process, whose exit status tells.
TEST(OpcUaCore, AThrowingLogAppenderIsContained) {
    // Throws from every append, so each log line the stack writes reaches a throw.
    struct ThrowingAppender : log4cplus::Appender {
        ~ThrowingAppender() override { destructorImpl(); }
        void close() override {}
        void append(const log4cplus::spi::InternalLoggingEvent&) override { throw std::runtime_error("appender"); }
    };
    // Threads of earlier tests may hold locks a forked child would need.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child logs the stack at TRACE, connects and exits 0 only if connected; any other status
    // or no exit fails the test.
    EXPECT_EXIT(
        {
            auto stack = log4cplus::Logger::getInstance("zoc.qam.opcua.client.stack");
            stack.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
            stack.addAppender(log4cplus::SharedAppenderPtr(new ThrowingAppender));
            bool connected = false;
            {
                OpcUaTestServer server(vek::qam::testing::freePort());
                OpcUaClient client(server.endpoint());
                connected = client.isConnected();
            }
            std::exit(connected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
