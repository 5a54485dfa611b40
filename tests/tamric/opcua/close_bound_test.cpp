// How long closing an OPC UA subscriber may wait, and what it reports when it
// stops waiting. A read of a server that stopped answering gives up when its
// subscriber is closed or dropped (queued and most-recent-value alike); a
// close through the subscriber that callbacks receive keeps to one limit for
// everything it waits for, and reports once.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/OpcUaMrvSubscriber.h"
#include "qam/ps/OpcUaSubscriber.h"
#include "qam/testing/CerrCapture.h"
#include "qam/testing/LogCapture.h"
#include "qam/testing/Watchdog.h"

using namespace opcua_test;
using namespace std::chrono_literals;
using vek::qam::Uri;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::testing::CerrCapture;
using vek::qam::testing::LogCapture;
using vek::qam::testing::runWithin;

namespace {

using M5 = tamric::M5PosMeasurements;
using M5Impl = generated::opcua::tamric::M5PosMeasurements;
using Properties = vek::qam::Qam::Properties;
using Clock = std::chrono::steady_clock;

constexpr auto stall = 6000ms;
// Far beyond the stall: a read waits that long for its answer.
const Properties pollingSlowly{{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "30000"}};

// An entity of the slow node, and how the application lets go of it.
struct StallCase {
    const char* name;
    std::function<std::function<void()>(const std::string& uri, const std::shared_ptr<vek::qam::OpcUaQam>&)> make;
};

const std::vector<StallCase>& stallCases() {
    static const std::vector<StallCase> cases{
        {"SubscriberClosed", [](const std::string& uri, const auto& qam) {
             std::shared_ptr<vek::qam::ps::Subscriber<M5>> s(
                 vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(Uri(uri), {}, pollingSlowly, qam));
             return std::function<void()>([s] { s->close(); });
         }},
        {"SubscriberDropped", [](const std::string& uri, const auto& qam) {
             auto s = std::make_shared<std::unique_ptr<vek::qam::ps::Subscriber<M5>>>(
                 vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(Uri(uri), {}, pollingSlowly, qam));
             return std::function<void()>([s] { s->reset(); });
         }},
        {"MrvSubscriberClosed", [](const std::string& uri, const auto& qam) {
             std::shared_ptr<vek::qam::ps::MrvSubscriber<M5>> s(
                 vek::qam::ps::createOpcUaMrvSubscriber<M5, M5Impl>(Uri(uri), {}, pollingSlowly, qam));
             return std::function<void()>([s] { s->close(); });
         }},
    };
    return cases;
}

class ClosingBesideAStalledRead : public ServerTest, public ::testing::WithParamInterface<StallCase> {
protected:
    ClosingBesideAStalledRead() : ServerTest(vek::qam::testing::OpcUaTestServer::Options{0, 0, stall}) {}
};

// The server stalls at the subscriber's first read; the application lets go
// of the subscriber meanwhile. It must not wait for the answer, nor report
// the read as a timeout or as a callback left running.
TEST_P(ClosingBesideAStalledRead, GivesUpTheReadAtOnce) {
    // Kept, so that the last entity of the endpoint does not take the client
    // with it: its goodbye to a server that does not answer is another wait.
    const auto client = qam->getClient(server.endpoint(), {});
    LogCapture logs;
    const auto letGo = GetParam().make(server.uri({"ns=1;s=Slow.double"}), qam);
    ASSERT_TRUE(eventually([&] { return server.slowCalls() > 0; })) << "the read never reached the server";
    const auto stalledSince = Clock::now();
    letGo();
    const auto took = Clock::now() - stalledSince;
    EXPECT_LT(took, stall - 1s) << "the close waited for the server's answer";
    EXPECT_TRUE(logs.find("zoc.qam.opcua.subscriber", "closed while").empty())
        << logs.find("zoc.qam.opcua.subscriber", "closed while")[0].message;
    EXPECT_FALSE(logs.contains("zoc.qam.opcua.subscriber", "read timed out"));
}

INSTANTIATE_TEST_SUITE_P(Entities, ClosingBesideAStalledRead, ::testing::ValuesIn(stallCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The lines of text that contain what and are not log lines of the OPC UA
// plug-in (a console appender may write those to std::cerr too).
std::size_t reportsBesideTheLog(const std::string& text, const std::string& what) {
    std::istringstream lines(text);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);)
        n += line.find(what) != std::string::npos && line.find("zoc.qam.opcua") == std::string::npos ? 1 : 0;
    return n;
}

using EngineCloseTest = ServerTest;

// A listener, delivering on the event loop, waits for a lock that the
// application holds around a close of the subscriber the listener was handed
// (the queue engine). The close stops waiting for the listener, and for the
// poller delivering to it, at one limit, 5 s from its start, and says so once.
TEST_F(EngineCloseTest, BesideAListenerHeldByTheClosingThreadEndsAtOneLimitAndReportsOnce) {
    runWithin(60s, "engine close beside a held listener", [&] {
        const std::string node = "ns=1;s=M5PosMeasurements.position";
        std::unique_ptr<vek::qam::ps::Subscriber<M5>> subscriber(vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(
            Uri(server.uri({node})), noQos, {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "10"}},
            qam));
        std::mutex appLock;
        // Held before the first delivery: one that found it free would return
        // and leave nothing running for the close to meet.
        std::unique_lock<std::mutex> hold(appLock);
        std::atomic<vek::qam::ps::Subscriber<M5>*> engine{nullptr};
        const auto subscribing = std::this_thread::get_id();
        auto handle = subscriber->subscribeAsync(
            DataEventFilter<M5>(), [&](vek::qam::ps::Subscriber<M5>& s, const DataEvent<M5>&) {
                // Samples queued before are handed over on this thread.
                if (std::this_thread::get_id() == subscribing || engine.exchange(&s) != nullptr)
                    return;
                const std::lock_guard<std::mutex> wait(appLock);
            });
        LogCapture logs;
        CerrCapture reports;
        Clock::duration took{};
        {
            ASSERT_TRUE(eventually([&] { return engine.load() != nullptr; })) << "no sample arrived";
            const auto started = Clock::now();
            engine.load()->close();
            took = Clock::now() - started;
            hold.unlock();
        }
        const auto warned = logs.find("zoc.qam.opcua.subscriber", "closed while");
        const std::size_t said = warned.size() + reportsBesideTheLog(reports.text(), "closed while");
        EXPECT_EQ(said, 1u) << reports.text();
        EXPECT_LT(took, 5s + 2s) << "the close waited beyond its limit";
        if (!warned.empty()) {
            EXPECT_NE(warned[0].message.find("a callback of it still runs on another thread"), std::string::npos)
                << warned[0].message;
            EXPECT_NE(warned[0].message.find("a poll of its nodes"), std::string::npos) << warned[0].message;
        }
        EXPECT_THROW(subscriber->close(), vek::qam::IllegalStateException) << "the application's subscriber is open";
    });
}

}  // namespace
