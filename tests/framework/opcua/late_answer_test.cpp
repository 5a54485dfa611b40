// The client against a node that answers late (the test server's Slow.double
// stalls it for 1.5 s, or as long as a test sets): the late answer keeps the
// secure channel and completes its request, later requests naming the node
// wait unsent instead of piling up at the server, and requests beyond the
// client's bounds are refused: the endpoint's, and a slow node's own, which
// leaves a node that answers in time alone.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qam/testing/FreePort.h"
#include "qam/testing/LogCapture.h"
#include "qam/testing/OpcUaTestServer.h"
#include "qam/util/OpcUaClient.h"
#include "qam/util/OpcUaClientTestAccess.h"
#include "qam/util/OpcUaHelpers.h"

using namespace std::chrono_literals;
using vek::qam::testing::OpcUaTestServer;
using vek::qam::util::OpcUaClient;
using vek::qam::util::SharedNodeId;
using vek::qam::util::UaCpp;
using Clock = std::chrono::steady_clock;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10000ms) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

class LateAnswerTest : public ::testing::Test {
protected:
    LateAnswerTest() = default;
    explicit LateAnswerTest(std::chrono::milliseconds stall) : server(vek::qam::testing::freePort(), {0, 0, stall}) {}

    boost::future<UaCpp<UA_WriteResponse>> write(const SharedNodeId& node, double value, Clock::duration deadline) {
        UA_WriteValue w;
        UA_WriteValue_init(&w);
        w.nodeId = *node.get();
        w.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_Variant_setScalar(&w.value.value, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
        w.value.hasValue = true;
        return client.writeValuesAsync(&w, 1, Clock::now() + deadline);
    }

    boost::future<UaCpp<UA_ReadResponse>> read(const SharedNodeId& node, Clock::duration deadline) {
        auto ids = OpcUaClient::makeReadValueIds({node});
        return client.readValuesAsync(ids.data(), ids.size(), Clock::now() + deadline);
    }

    template <class R>
    static UA_StatusCode serviceResult(boost::future<UaCpp<R>>& future) {
        if (future.wait_for(boost::chrono::seconds(20)) != boost::future_status::ready)
            return UA_STATUSCODE_BADINTERNALERROR;  // never answered: a fault of its own
        return future.get()->responseHeader.serviceResult;
    }

    boost::future<UaCpp<UA_WriteResponse>> writeWithoutDeadline(const SharedNodeId& node, double value) {
        UA_WriteValue w;
        UA_WriteValue_init(&w);
        w.nodeId = *node.get();
        w.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_Variant_setScalar(&w.value.value, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
        w.value.hasValue = true;
        return client.writeValuesAsync(&w, 1, Clock::time_point());
    }

    OpcUaTestServer server{vek::qam::testing::freePort()};
    OpcUaClient client{server.endpoint()};
    const std::vector<SharedNodeId> ids =
        vek::qam::util::getNodeIds(server.uri({"ns=1;s=Slow.double", "ns=1;s=M5PosMeasurements.position"}));
    const SharedNodeId& slow = ids[0];
    const SharedNodeId& other = ids[1];
};

TEST_F(LateAnswerTest, LateAnswerKeepsTheChannelAndCompletesItsRequest) {
    std::mutex changesMutex;
    std::vector<bool> changes;
    auto connection = client.addConnectionCallback([&](bool up) {
        std::lock_guard<std::mutex> lock(changesMutex);
        changes.push_back(up);
    });
    std::atomic<double> seen{-1};
    auto item = client.monitor(other, 10ms, [&](UA_DataValue* v) { seen = *static_cast<double*>(v->value.data); });

    auto late = write(slow, 1.0, 300ms);
    // The caller stops waiting at its deadline; the client keeps the request.
    EXPECT_EQ(late.wait_for(boost::chrono::milliseconds(800)), boost::future_status::timeout);
    EXPECT_EQ(serviceResult(late), UA_STATUSCODE_GOOD) << "not the server's answer";

    auto after = write(other, 2.0, 5s);
    EXPECT_EQ(serviceResult(after), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(eventually([&] { return seen == 2.0; }));
    EXPECT_TRUE(client.isConnected());
    std::lock_guard<std::mutex> lock(changesMutex);
    EXPECT_TRUE(changes.empty()) << "the connection changed " << changes.size() << " times";
}

TEST_F(LateAnswerTest, RequestsNamingANodeWithAnOverdueAnswerWaitUnsent) {
    auto first = write(slow, 1.0, 100ms);
    ASSERT_TRUE(eventually([&] { return server.slowCalls() == 1; }));
    std::this_thread::sleep_for(200ms);  // past the first one's deadline
    std::vector<boost::future<UaCpp<UA_ReadResponse>>> behind;
    for (int i = 0; i < 3; ++i)
        behind.push_back(read(slow, 200ms));
    auto unrelated = write(other, 3.0, 5s);
    for (auto& f : behind)
        EXPECT_EQ(serviceResult(f), UA_STATUSCODE_BADTIMEOUT);
    EXPECT_EQ(serviceResult(first), UA_STATUSCODE_GOOD);
    EXPECT_EQ(serviceResult(unrelated), UA_STATUSCODE_GOOD);
    // The server answered `unrelated` after whatever it had received before it.
    EXPECT_EQ(server.slowCalls(), 1) << "requests nobody waited for reached the slow node";
    // Answered, the node takes requests again.
    auto again = read(slow, 5s);
    EXPECT_EQ(serviceResult(again), UA_STATUSCODE_GOOD);
    EXPECT_EQ(server.slowCalls(), 2);
}

TEST_F(LateAnswerTest, RequestsBeyondTheBoundAreRefused) {
    vek::qam::testing::LogCapture logs;
    // The stalled server answers nothing for a while: fill the client up.
    auto stall = write(slow, 1.0, 5s);
    ASSERT_TRUE(eventually([&] { return server.slowCalls() == 1; }));
    // Spread over nodes enough for no node to reach a bound of its own.
    std::vector<std::string> nodes = OpcUaTestServer::fieldNodes("AltMeasurements");
    for (const auto& node : OpcUaTestServer::fieldNodes("AzMeasurements"))
        nodes.push_back(node);
    const auto fillers = vek::qam::util::getNodeIds(server.uri(nodes));
    ASSERT_GT(fillers.size() * OpcUaClient::maxOutstandingPerNode, OpcUaClient::maxOutstandingRequests);
    std::vector<boost::future<UaCpp<UA_ReadResponse>>> queued;
    for (std::size_t i = 1; i < OpcUaClient::maxOutstandingRequests; ++i)
        queued.push_back(read(fillers[i % fillers.size()], 10s));
    auto refused = write(other, -1.0, 10s);
    ASSERT_TRUE(refused.is_ready()) << "refused at once";
    EXPECT_EQ(serviceResult(refused), UA_STATUSCODE_BADRESOURCEUNAVAILABLE);
    EXPECT_TRUE(logs.contains("zoc.qam.opcua.client", "refusing requests to " + server.endpoint()));
    EXPECT_EQ(serviceResult(stall), UA_STATUSCODE_GOOD);
    std::size_t good = 0;
    for (auto& f : queued)
        good += serviceResult(f) == UA_STATUSCODE_GOOD;
    EXPECT_EQ(good, queued.size());
    auto afterwards = write(other, 5.0, 5s);
    EXPECT_EQ(serviceResult(afterwards), UA_STATUSCODE_GOOD);
}

// A node whose id hashes as Slow.double's does (in this open62541; found by
// a search of the numeric ids) is another node: not held behind the slow
// node's overdue answer, it is sent, and answered once the server is free
// again, after its caller's deadline.
TEST_F(LateAnswerTest, ANodeSharingOnlyTheHashOfAnOverdueNodeIsNotHeld) {
    const SharedNodeId twin = vek::qam::util::getNodeIds(server.uri({"ns=4;i=640677106"}))[0];
    if (UA_NodeId_hash(twin.get()) != UA_NodeId_hash(slow.get()))
        GTEST_SKIP() << "this open62541 hashes node ids otherwise";
    auto first = write(slow, 1.0, 100ms);
    ASSERT_TRUE(eventually([&] { return server.slowCalls() == 1; }));
    std::this_thread::sleep_for(200ms);  // past the first one's deadline
    auto other = read(twin, 500ms);
    EXPECT_EQ(serviceResult(other), UA_STATUSCODE_GOOD) << "held unsent until its deadline";
    EXPECT_EQ(serviceResult(first), UA_STATUSCODE_GOOD);
}

// The slow node stalls the server for 3 s, its answers in time for a
// request without a deadline of its own (5 s).
class LongStallTest : public LateAnswerTest {
protected:
    LongStallTest() : LateAnswerTest(3000ms) {}

    // Starts the stall with a request of the slow node, sends one of each
    // node of also, and lets them go unanswered for longer than makes a node
    // slow (1 s), but still within the stall.
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> stallTheServer(const std::vector<SharedNodeId>& also) {
        std::vector<boost::future<UaCpp<UA_WriteResponse>>> firsts;
        firsts.push_back(writeWithoutDeadline(slow, 1.0));
        EXPECT_TRUE(eventually([&] { return server.slowCalls() == 1; }));
        for (const auto& node : also)
            firsts.push_back(writeWithoutDeadline(node, 1.0));
        std::this_thread::sleep_for(1200ms);
        return firsts;
    }
};

// Unanswered for a second, a node's first request is late though not
// overdue: requests naming the node wait unsent whatever their deadline (they
// end at it, before the stall ends), and beyond the node's own bound they are
// refused at once, logged once per node however the refusals of two slow
// nodes alternate; another node's request is neither held nor refused.
TEST_F(LongStallTest, ANodeUnansweredForASecondHoldsAndBoundsItsLaterRequests) {
    vek::qam::testing::LogCapture logs;
    const SharedNodeId second = vek::qam::util::getNodeIds(server.uri({"ns=1;s=PowerMeasurements.power"}))[0];
    auto firsts = stallTheServer({second});
    std::vector<boost::future<UaCpp<UA_ReadResponse>>> behind;
    // Each node's first request and the held ones make its bound.
    const std::size_t beyond = 10;
    for (std::size_t i = 1; i < OpcUaClient::maxOutstandingPerNode; ++i) {
        behind.push_back(read(slow, 500ms));
        behind.push_back(read(second, 500ms));
    }
    for (std::size_t i = 0; i < beyond; ++i) {
        behind.push_back(read(slow, 500ms));
        behind.push_back(read(second, 500ms));
    }
    auto unrelated = write(other, 3.0, 10s);
    EXPECT_FALSE(unrelated.is_ready()) << "another node's request was refused";
    std::size_t refused = 0;
    for (auto& f : behind)
        if (f.is_ready() && serviceResult(f) == UA_STATUSCODE_BADRESOURCEUNAVAILABLE)
            ++refused;
    EXPECT_EQ(refused, 2 * beyond) << "the slow nodes' own requests beyond their bound";
    EXPECT_EQ(logs.find("zoc.qam.opcua.client", "naming node ns=1;s=Slow.double").size(), 1u);
    EXPECT_EQ(logs.find("zoc.qam.opcua.client", "naming node ns=1;s=PowerMeasurements.power").size(), 1u);
    for (auto& f : behind) {
        if (!f.valid())
            continue;  // refused, taken above
        ASSERT_EQ(f.wait_for(boost::chrono::seconds(2)), boost::future_status::ready)
            << "a held request outlived its deadline";
        EXPECT_EQ(f.get()->responseHeader.serviceResult, UA_STATUSCODE_BADTIMEOUT) << "not held until its deadline";
    }
    for (auto& f : firsts)
        EXPECT_EQ(serviceResult(f), UA_STATUSCODE_GOOD);
    EXPECT_EQ(serviceResult(unrelated), UA_STATUSCODE_GOOD);
    EXPECT_EQ(server.slowCalls(), 1) << "requests nobody waited for reached the slow node";
}

// While the server stalls for less than a second, a burst of requests
// without a deadline to a node that answers in time is all taken: the
// node's bound is for slow nodes only.
TEST_F(LongStallTest, ANodeAnsweringInTimeTakesABurstBeyondTheNodeBound) {
    auto first = writeWithoutDeadline(slow, 1.0);
    ASSERT_TRUE(eventually([&] { return server.slowCalls() == 1; }));
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> burst;
    for (std::size_t i = 0; i < 3 * OpcUaClient::maxOutstandingPerNode; ++i)
        burst.push_back(writeWithoutDeadline(other, static_cast<double>(i)));
    std::size_t good = 0;
    for (auto& f : burst)
        good += serviceResult(f) == UA_STATUSCODE_GOOD;
    EXPECT_EQ(good, burst.size()) << "a node answering in time had writes refused";
    EXPECT_EQ(serviceResult(first), UA_STATUSCODE_GOOD);
}

// Writes without a deadline of their own held while the node's first answer
// is late, or made just after it: the node, recovering, gets one of them at a
// time, so the server is not kept busy by them all and another node's write
// is answered within its deadline.
TEST_F(LateAnswerTest, HeldWritesFollowALateAnswerOneAtATime) {
    auto first = writeWithoutDeadline(slow, 1.0);
    ASSERT_TRUE(eventually([&] { return server.slowCalls() == 1; }));
    std::this_thread::sleep_for(1100ms);  // the first one is late from 1 s on
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> held;
    for (int i = 0; i < 20; ++i)
        held.push_back(writeWithoutDeadline(slow, 2.0 + i));
    EXPECT_EQ(serviceResult(first), UA_STATUSCODE_GOOD);
    using vek::qam::util::OpcUaClientTestAccess;
    ASSERT_TRUE(eventually([&] { return OpcUaClientTestAccess::requestsOnTheWire(client) > 0; }))
        << "no held write was sent after the late answer";
    EXPECT_EQ(OpcUaClientTestAccess::requestsOnTheWire(client), 1u) << "held writes were sent together";
    auto unrelated = write(other, 7.0, 10s);
    ASSERT_EQ(unrelated.wait_for(boost::chrono::seconds(10)), boost::future_status::ready)
        << "another node's write waited behind the held ones past its deadline";
    // The first, the one on the wire, and one sent after that one's answer.
    EXPECT_LE(server.slowCalls(), 3) << "held writes nobody waits for reached the slow node together";
    EXPECT_EQ(unrelated.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
}

// Within the first second of a node's stall its answers are not late yet,
// but a burst of writes without a deadline still puts no more than the
// node's bound on the wire: the rest wait unsent.
TEST_F(LateAnswerTest, AStalledNodeHasNoMoreThanItsBoundOnTheWire) {
    auto first = writeWithoutDeadline(slow, 1.0);
    ASSERT_TRUE(eventually([&] { return server.slowCalls() == 1; }));
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> burst;
    for (int i = 0; i < 500; ++i)
        burst.push_back(writeWithoutDeadline(slow, 2.0 + i));
    EXPECT_FALSE(first.is_ready()) << "the stall ended during the burst: nothing shown";
    EXPECT_LE(vek::qam::util::OpcUaClientTestAccess::requestsOnTheWire(client), OpcUaClient::maxOutstandingPerNode);
}

}  // namespace
