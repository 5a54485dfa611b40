// One slow node of an endpoint (the test server's Slow.double answers after
// 1.5 s, or as long as a test sets) must cost only the calls that name it:
// while a publisher or a poller of it times out again and again and its
// answers arrive late, a subscriber and a publisher of another type on the
// same endpoint stay connected and every value reaches the subscriber; a
// slow node's backlog refuses only its own requests; a monitored item slow to
// create does not make the endpoint reconnect. A request of it held behind
// overdue answers is sent as soon as one comes.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/OpcUaPublisher.h"
#include "qam/ps/OpcUaSubscriber.h"
#include "qam/testing/LogCapture.h"
#include "qam/util/OpcUaClient.h"
#include "qam/util/OpcUaClientTestAccess.h"

using namespace opcua_test;
using namespace std::chrono_literals;
using vek::qam::TimeoutException;
using vek::qam::Uri;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;

namespace {

using M5 = tamric::M5PosMeasurements;
using M5Impl = generated::opcua::tamric::M5PosMeasurements;
using Properties = vek::qam::Qam::Properties;

class SlowNodeTest : public ServerTest {
protected:
    explicit SlowNodeTest(std::chrono::milliseconds stall = 1500ms)
        : ServerTest(vek::qam::testing::OpcUaTestServer::Options{0, 0, stall}) {}

    const std::string slowUri = server.uri({"ns=1;s=Slow.double"});
    const std::string otherUri = server.uri({"ns=1;s=M5PosMeasurements.position"});

    std::unique_ptr<vek::qam::ps::Publisher<M5>> publisherOf(const std::string& uri) {
        return std::unique_ptr<vek::qam::ps::Publisher<M5>>(
            vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(Uri(uri), noQos, {}, qam));
    }
    std::unique_ptr<vek::qam::ps::Subscriber<M5>> subscriberOf(const std::string& uri, const Properties& properties) {
        return std::unique_ptr<vek::qam::ps::Subscriber<M5>>(
            vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(Uri(uri), noQos, properties, qam));
    }

    // Publishes 1, 2, ... through a publisher of the other node, each after
    // slowStep, for about `rounds` rounds, and checks that a monitoring
    // subscriber of that node gets each value and never loses its source.
    // The server handles one request at a time, so a publish may wait behind
    // the slow node's window of requests there.
    void expectOthersUnaffected(const std::function<void()>& slowStep, int rounds) {
        auto subscriber = subscriberOf(otherUri, {{"opc.ps.pollingPeriodMs", "20"}});
        auto publisher = publisherOf(otherUri);
        auto sample = publisher->createDataEntity();
        for (int i = 1; i <= rounds; ++i) {
            SCOPED_TRACE("round " + std::to_string(i));
            slowStep();
            sample->setPosition(i);
            ASSERT_NO_THROW(publisher->publish(*sample, 10000ms));
            bool arrived = false;
            const auto end = std::chrono::steady_clock::now() + 5000ms;
            while (!arrived && std::chrono::steady_clock::now() < end) {
                std::vector<std::shared_ptr<DataEvent<M5>>> got;
                subscriber->readDataEvents(DataEventFilter<M5>(), got, 10, 100ms);
                for (const auto& e : got) {
                    ASSERT_TRUE(e->hasValidData()) << "the subscriber lost its source";
                    arrived = arrived || e->getData()->getPosition() == i;
                }
            }
            EXPECT_TRUE(arrived) << "value " << i << " did not arrive";
        }
    }
};

TEST_F(SlowNodeTest, PublishesThatTimeOutCostOnlyTheirNode) {
    auto slowPublisher = publisherOf(slowUri);
    auto slowSample = slowPublisher->createDataEntity();
    expectOthersUnaffected(
        [&] {
            EXPECT_THROW(slowPublisher->publish(*slowSample, 300ms), TimeoutException);
        },
        3);
    // Once its answers are in, the slow node takes writes again.
    EXPECT_NO_THROW(slowPublisher->publish(*slowSample, 5000ms));
}

TEST_F(SlowNodeTest, PollsThatTimeOutCostOnlyTheirNode) {
    const int before = server.slowCalls();
    auto poller = subscriberOf(slowUri, {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "300"}});
    ASSERT_TRUE(eventually([&] { return server.slowCalls() > before; }));
    expectOthersUnaffected([] {}, 5);
    poller->close();
    // The poller had at most its node's window of reads at the server, one
    // of them begun.
    const int atClose = server.slowCalls();
    std::this_thread::sleep_for(3200ms);
    EXPECT_LE(server.slowCalls() - atClose, static_cast<int>(vek::qam::util::OpcUaClient::initialWindowPerNode) - 1);
}

// The slow node stalls the server for StallMs.
template <long StallMs>
class StallTest : public SlowNodeTest {
protected:
    StallTest() : SlowNodeTest(std::chrono::milliseconds(StallMs)) {}
};

// The node answers in 400 ms. Each round's first publishes, a window of them,
// give up at once; the last, held behind their overdue answers, must be sent
// once an answer makes room, by the publisher itself, which drives the client
// while it waits: whether the network thread gets the loop meanwhile is up
// to the scheduler, so here it never does while the publisher drives.
using BriefStallTest = StallTest<400>;

TEST_F(BriefStallTest, APublishHeldBehindAnOverdueAnswerIsSentByItsWaitingCaller) {
    auto client = qam->getClient(server.endpoint(), {});
    vek::qam::util::OpcUaClientTestAccess::keepNetworkThreadOutWhileDriven(*client, true);
    auto publisher = publisherOf(slowUri);
    auto sample = publisher->createDataEntity();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (std::size_t i = 0; i < vek::qam::util::OpcUaClient::initialWindowPerNode; ++i)
            EXPECT_THROW(publisher->publish(*sample, 1ms), TimeoutException);
        EXPECT_NO_THROW(publisher->publish(*sample, 5000ms)) << "the held write was never sent";
    }
}

// The node stalls the server for 3 s. Publishes of it that do not wait
// outrun it: beyond its window they wait unsent, its backlog reaches its own
// bound and its own publishes are refused, while another node's publish is
// still taken.
using ShortStallTest = StallTest<3000>;

TEST_F(ShortStallTest, ABacklogOfOneNodeRefusesOnlyItsOwnRequests) {
    vek::qam::testing::LogCapture logs;
    auto slowPublisher = publisherOf(slowUri);
    auto slowSample = slowPublisher->createDataEntity();
    slowPublisher->publish(*slowSample, 0ms);
    ASSERT_TRUE(eventually([&] { return server.slowCalls() == 1; }));
    std::this_thread::sleep_for(1200ms);  // the node is slow from 1 s on
    for (std::size_t i = 0; i < vek::qam::util::OpcUaClient::maxOutstandingPerNode + 10; ++i)
        slowPublisher->publish(*slowSample, 0ms);
    EXPECT_TRUE(logs.contains("zoc.qam.opcua.publisher", "write returned BadResourceUnavailable"))
        << "the slow node's own publishes were not refused";
    auto publisher = publisherOf(otherUri);
    auto sample = publisher->createDataEntity();
    sample->setPosition(7);
    // Answered once the server is through the node's window of writes.
    EXPECT_NO_THROW(publisher->publish(*sample, 15000ms));
}

// Zero-timeout publishes of the node, stalled for 3 s, beyond its own bound:
// the first refusal is logged, the others are counted, and the count is said
// in one line when a write of the publisher succeeds again (the stall ends
// and the node answers at once from then on) or when the publisher closes.
// Its instance publishers' writes count in the same turn.
struct TurnCase {
    const char* name;
    bool closes;
    bool throughAnInstance;
};

void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class RefusalTurnTest : public ShortStallTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(RefusalTurnTest, TheRefusalsOfATurnAreLoggedOnceAndCounted) {
    using vek::qam::util::OpcUaClient;
    vek::qam::testing::LogCapture logs;
    auto publisher = publisherOf(slowUri);
    auto sample = publisher->createDataEntity();
    auto instance = publisher->createInstancePublisher(*sample);
    vek::qam::ps::InstancePublisher<M5>& writer =
        GetParam().throughAnInstance ? *instance : static_cast<vek::qam::ps::InstancePublisher<M5>&>(*publisher);
    // A window on the wire, the first of them stalling the server, and one
    // held, which has the client look until the node turns slow.
    for (std::size_t i = 0; i <= OpcUaClient::initialWindowPerNode; ++i)
        writer.publish(*sample, 0ms);
    ASSERT_TRUE(eventually([&] { return logs.contains("zoc.qam.opcua.client", "are answered late"); }));
    for (std::size_t i = OpcUaClient::initialWindowPerNode + 1; i < OpcUaClient::maxOutstandingPerNode; ++i)
        writer.publish(*sample, 0ms);
    constexpr int refused = 20;
    for (int i = 0; i < refused; ++i)
        writer.publish(*sample, 0ms);
    server.setSlowDelay(0ms);
    const std::string id = "OpcUaPublisher for nodes ns=1;s=Slow.double";
    const std::string first = id + ": write returned BadResourceUnavailable Uri:" + slowUri;
    const std::string counted =
        id + ": " + std::to_string(refused - 1) + " more zero-timeout writes failed after the last error logged Uri:" +
        slowUri;
    const auto errors = [&] {
        std::vector<std::string> said;
        for (const auto& line : logs.find("zoc.qam.opcua.publisher", ""))
            if (line.level == log4cplus::ERROR_LOG_LEVEL)
                said.push_back(line.message);
        return said;
    };
    EXPECT_EQ(errors(), std::vector<std::string>{first});
    if (GetParam().closes) {
        publisher->close();
    } else {
        EXPECT_TRUE(eventually([&] { return errors().size() > 1; }, 15000ms)) << "the count was never said";
        // Answered after the stalled node's writes, so their outcome is known when it returns.
        EXPECT_NO_THROW(writer.publish(*sample, 15000ms));
    }
    EXPECT_EQ(errors(), (std::vector<std::string>{first, counted}));
}

INSTANTIATE_TEST_SUITE_P(TurnEnd, RefusalTurnTest,
                         ::testing::Values(TurnCase{"AtASuccess", false, false}, TurnCase{"AtClose", true, false},
                                           TurnCase{"AtASuccessOfAnInstancePublisher", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A node that answered in time and then stops answering (its answers held,
// the server free for the other nodes) is not found late for a second; a
// burst of zero-timeout writes to it meanwhile goes past its own bound, but
// leaves the endpoint room for the other nodes: another node's publish is
// taken and answered.
class InTimeThenStalledTest : public ServerTest {
protected:
    static vek::qam::testing::OpcUaTestServer::Options options() {
        vek::qam::testing::OpcUaTestServer::Options o;
        o.slowAnswersConcurrently = true;
        o.slowDelay = 0ms;
        return o;
    }
    InTimeThenStalledTest() : ServerTest(options()) {}
    ~InTimeThenStalledTest() override { server.setSlowDelay(0ms); }
};

TEST_F(InTimeThenStalledTest, ABurstToItLeavesOtherNodesRoom) {
    std::unique_ptr<vek::qam::ps::Publisher<M5>> stalling(vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(
        Uri(server.uri({"ns=1;s=Slow.double"})), noQos, {}, qam));
    std::unique_ptr<vek::qam::ps::Publisher<M5>> other(vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(
        Uri(server.uri({"ns=1;s=M5PosMeasurements.position"})), noQos, {}, qam));
    auto sample = stalling->createDataEntity();
    ASSERT_NO_THROW(stalling->publish(*sample, 5000ms)) << "not answered in time first";
    server.setSlowDelay(30s);
    for (std::size_t i = 0; i < vek::qam::util::OpcUaClient::maxOutstandingRequests + 200; ++i)
        stalling->publish(*sample, 0ms);
    EXPECT_NO_THROW(other->publish(*other->createDataEntity(), 5000ms)) << "the stalled node took the endpoint's room";
}

// Creating a monitored item of the node takes the server 5.5 s, more than
// the client waits for a monitored item to be created. The creation must
// wait for its answer as reads and writes do: given up, the item would never
// exist and its late answer would be refused by the stack.
using StallBeyondCreationTest = StallTest<5500>;

TEST_F(StallBeyondCreationTest, AMonitoredItemSlowToCreateIsCreatedAndTheEndpointStaysConnected) {
    vek::qam::testing::LogCapture logs;
    auto client = qam->getClient(server.endpoint(), {});
    std::atomic<int> losses{0};
    auto watch = client->addConnectionCallback([&](bool up) {
        if (!up)
            ++losses;
    });
    // Sampled every minute: only its creation stalls the server here.
    auto slowSubscriber = subscriberOf(slowUri, {{"opc.ps.pollingPeriodMs", "60000"}});
    ASSERT_TRUE(eventually([&] { return server.slowCalls() > 0; }, 15000ms)) << "the creation never reached the node";
    std::this_thread::sleep_for(6500ms);  // past its answer
    EXPECT_FALSE(logs.contains("zoc.qam.opcua.client", "cannot monitor node ns=1;s=Slow.double"))
        << "the creation was given up";
    EXPECT_EQ(losses.load(), 0) << "the endpoint lost its connection";
    EXPECT_TRUE(client->isConnected());
}

}  // namespace
