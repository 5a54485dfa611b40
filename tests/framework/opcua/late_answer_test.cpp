// The client against a node that answers late: the test server's Slow.double
// stalls the server for 1.5 s per request, or as long as a test sets, or,
// answering concurrently, delays each answer on its own. A late answer keeps
// the secure channel and completes its request; a node has a window of
// requests on the wire that starts small and grows only while its answers
// come in time, so a stalled node has a few requests at the server, never a
// flood; beyond the window its requests wait unsent and beyond its own bound
// they are refused, while other nodes' requests are neither held nor refused.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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
using vek::qam::util::OpcUaClientTestAccess;
using vek::qam::util::SharedNodeId;
using vek::qam::util::UaCpp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t window = OpcUaClient::initialWindowPerNode;
constexpr std::size_t nodeBound = OpcUaClient::maxOutstandingPerNode;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10000ms) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

template <class R>
bool refused(boost::future<UaCpp<R>>& future) {
    return future.is_ready() && future.get()->responseHeader.serviceResult == UA_STATUSCODE_BADRESOURCEUNAVAILABLE;
}

// Takes out the futures refused at once; how many they were.
template <class R>
std::size_t takeRefused(std::vector<boost::future<UaCpp<R>>>& futures) {
    const auto kept = std::partition(futures.begin(), futures.end(), [](auto& f) { return !refused(f); });
    const auto count = static_cast<std::size_t>(futures.end() - kept);
    futures.erase(kept, futures.end());
    return count;
}

class LateAnswerTest : public ::testing::Test {
protected:
    LateAnswerTest() = default;
    explicit LateAnswerTest(OpcUaTestServer::Options options) : server(vek::qam::testing::freePort(), options) {}

    boost::future<UaCpp<UA_WriteResponse>> write(const SharedNodeId& node, double value, Clock::time_point deadline) {
        UA_WriteValue w;
        UA_WriteValue_init(&w);
        w.nodeId = *node.get();
        w.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_Variant_setScalar(&w.value.value, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
        w.value.hasValue = true;
        return client.writeValuesAsync(&w, 1, deadline);
    }

    boost::future<UaCpp<UA_WriteResponse>> write(const SharedNodeId& node, double value, Clock::duration deadline) {
        return write(node, value, Clock::now() + deadline);
    }

    // As a publish with a zero timeout sends it: with the client's deadline.
    boost::future<UaCpp<UA_WriteResponse>> writeWithoutDeadline(const SharedNodeId& node, double value) {
        return write(node, value, Clock::time_point());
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

    // Waits as a publish or a poll does: driving the client until end.
    template <class R>
    bool awaitAnswer(boost::future<UaCpp<R>>& future, Clock::duration wait) {
        return client.awaitResponse(
            [&](std::chrono::microseconds d) {
                return d.count() <= 0 ? future.is_ready()
                                      : future.wait_for(boost::chrono::microseconds(d.count())) ==
                                            boost::future_status::ready;
            },
            Clock::now() + wait);
    }

    // The most requests on the wire seen until condition holds.
    std::size_t mostOnTheWireUntil(const std::function<bool()>& condition) {
        std::size_t most = 0;
        eventually([&] {
            most = std::max(most, OpcUaClientTestAccess::requestsOnTheWire(client));
            return condition();
        });
        return most;
    }

    OpcUaTestServer server{vek::qam::testing::freePort()};
    OpcUaClient client{server.endpoint()};
    const std::vector<SharedNodeId> ids =
        vek::qam::util::getNodeIds(server.uri({"ns=1;s=Slow.double", "ns=1;s=M5PosMeasurements.position"}));
    const SharedNodeId& slow = ids[0];
    const SharedNodeId& other = ids[1];
};

// Slow.double answered 2 s late, each request on its own: a server that
// handles requests concurrently.
class ConcurrentSlowNodeTest : public LateAnswerTest {
protected:
    ConcurrentSlowNodeTest() : LateAnswerTest(OpcUaTestServer::Options{0, 0, 2000ms, 10ms, true}) {}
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

// A publish that gave up at 300 ms and one that does not wait leave room in
// the node's window: a publish waiting 4 s is sent at once and gets its
// answer after the node's 2 s, whatever the earlier ones' deadlines.
TEST_F(ConcurrentSlowNodeTest, ARequestAnsweredInTimeSucceedsWhateverEarlierOnesTimedOut) {
    auto gaveUp = write(slow, 1.0, 300ms);
    EXPECT_FALSE(awaitAnswer(gaveUp, 300ms)) << "answered before the node's delay";
    auto unwaited = writeWithoutDeadline(slow, 2.0);
    auto waited = write(slow, 3.0, 4s);
    const auto start = Clock::now();
    ASSERT_TRUE(awaitAnswer(waited, 4s)) << "not answered in time: held behind the earlier requests";
    EXPECT_EQ(waited.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    EXPECT_LT(Clock::now() - start, 3500ms) << "sent only after an earlier answer";
    EXPECT_EQ(serviceResult(gaveUp), UA_STATUSCODE_GOOD);
    EXPECT_EQ(serviceResult(unwaited), UA_STATUSCODE_GOOD);
}

// A node's window full, its later requests wait unsent and end at their own
// deadline; the server never sees them. Another node's request is sent.
TEST_F(ConcurrentSlowNodeTest, RequestsBeyondTheWindowWaitUnsentUntilTheirDeadline) {
    std::vector<boost::future<UaCpp<UA_ReadResponse>>> sent;
    auto first = write(slow, 1.0, 100ms);
    for (std::size_t i = 1; i < window; ++i)
        sent.push_back(read(slow, 5s));
    std::vector<boost::future<UaCpp<UA_ReadResponse>>> beyond;
    for (int i = 0; i < 3; ++i)
        beyond.push_back(read(slow, 200ms));
    auto unrelated = read(other, 1s);
    EXPECT_TRUE(awaitAnswer(unrelated, 1s)) << "another node's request was held";
    for (auto& f : beyond)
        EXPECT_EQ(serviceResult(f), UA_STATUSCODE_BADTIMEOUT);
    EXPECT_EQ(serviceResult(first), UA_STATUSCODE_GOOD);
    for (auto& f : sent)
        EXPECT_EQ(serviceResult(f), UA_STATUSCODE_GOOD);
    EXPECT_EQ(server.slowCalls(), static_cast<int>(window)) << "requests beyond the window reached the node";
}

// Answered in 400 ms, within the second that makes an answer late: the
// window of a node answering in time grows with its answers while its
// callers keep its bound full, until all of the bound is on the wire; none
// of their writes is refused.
TEST_F(ConcurrentSlowNodeTest, ANodeAnsweringInTimeWidensItsWindowToItsBound) {
    server.setSlowDelay(400ms);
    std::size_t made = 0;
    std::size_t good = 0;
    std::size_t most = 0;
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> writes;
    // Until the bound is on the wire (an answer that a slow machine makes late
    // starts the window again), then until every write is answered.
    eventually([&] {
        for (auto it = writes.begin(); it != writes.end();) {
            if (!it->is_ready()) {
                ++it;
                continue;
            }
            good += it->get()->responseHeader.serviceResult == UA_STATUSCODE_GOOD;
            it = writes.erase(it);
        }
        most = std::max(most, OpcUaClientTestAccess::requestsOnTheWire(client));
        for (; writes.size() < nodeBound && most < nodeBound; ++made)
            writes.push_back(writeWithoutDeadline(slow, static_cast<double>(made)));
        return writes.empty();
    }, 30000ms);
    EXPECT_EQ(good, made) << "a node answering in time had writes refused";
    EXPECT_EQ(most, nodeBound) << "the window did not reach the node's bound";
}

// A burst widens the node's window to its bound; then, for a few seconds,
// its callers use one request at a time or leave it idle; then it stalls
// (each answer 2 s late, not yet late within the first second): a burst of
// writes finds no more than the first window on the wire, not the bound the
// earlier burst left.
class NarrowingTest : public ConcurrentSlowNodeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NarrowingTest, AWindowLeftUnusedNarrowsBeforeALaterStall) {
    const bool idle = GetParam();
    server.setSlowDelay(50ms);
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> writes;
    const bool widened = eventually([&] {
        std::erase_if(writes, [](auto& f) { return f.is_ready(); });
        while (writes.size() < nodeBound)
            writes.push_back(writeWithoutDeadline(slow, 1.0));
        return OpcUaClientTestAccess::requestsOnTheWire(client) == nodeBound;
    });
    ASSERT_TRUE(widened) << "the burst did not widen the window";
    for (auto& f : writes)
        ASSERT_EQ(serviceResult(f), UA_STATUSCODE_GOOD);
    writes.clear();
    for (const auto quietUntil = Clock::now() + 3s; Clock::now() < quietUntil;) {
        if (idle) {
            std::this_thread::sleep_until(quietUntil);
            continue;
        }
        auto one = write(slow, 2.0, 5s);
        ASSERT_EQ(serviceResult(one), UA_STATUSCODE_GOOD);
    }
    server.setSlowDelay(2000ms);
    for (std::size_t i = 0; i < nodeBound; ++i)
        writes.push_back(writeWithoutDeadline(slow, 3.0));
    EXPECT_LE(OpcUaClientTestAccess::requestsOnTheWire(client), window) << "the burst's window was kept";
}

INSTANTIATE_TEST_SUITE_P(Quiet, NarrowingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Idle" : "OneAtATime"; });

// A request held for its node's window is sent by its caller, who keeps
// pace with the node, once an answer makes room: the network thread, kept
// out of the loop while callers drive it, never sends it.
TEST_F(ConcurrentSlowNodeTest, ARequestHeldForItsNodesWindowIsSentByItsWaitingCaller) {
    server.setSlowDelay(300ms);
    OpcUaClientTestAccess::keepNetworkThreadOutWhileDriven(client, true);
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> filling;
    for (std::size_t i = 0; i < window; ++i)
        filling.push_back(writeWithoutDeadline(slow, 1.0));
    auto held = write(slow, 2.0, 5s);
    ASSERT_TRUE(std::any_of(filling.begin(), filling.end(), [](auto& f) { return f.is_ready(); }))
        << "sent before an answer made room in the window";
    ASSERT_TRUE(awaitAnswer(held, 5s)) << "the held write was never sent";
    EXPECT_EQ(held.get()->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    OpcUaClientTestAccess::keepNetworkThreadOutWhileDriven(client, false);
}

// A write naming a healthy node and a stalled one waits behind the stalled
// node's full window; its caller returns once that node is found late. A
// write to the healthy node alone then waits unsent behind it, in order, but
// its caller does not keep pace with the stalled node: it returns before the
// stalled node answers, not at that answer or at its own deadline.
TEST_F(ConcurrentSlowNodeTest, AWriteHeldBehindAnotherWaitingForALateNodeReturnsAtOnce) {
    server.setSlowDelay(4000ms);
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> filling;
    for (std::size_t i = 0; i < window; ++i)
        filling.push_back(writeWithoutDeadline(slow, 1.0));
    double values[] = {1.0, 2.0};
    UA_WriteValue both[2];
    for (int i = 0; i < 2; ++i) {
        UA_WriteValue_init(&both[i]);
        both[i].nodeId = *(i == 0 ? other : slow).get();
        both[i].attributeId = UA_ATTRIBUTEID_VALUE;
        UA_Variant_setScalar(&both[i].value.value, &values[i], &UA_TYPES[UA_TYPES_DOUBLE]);
        both[i].value.hasValue = true;
    }
    auto twoNodes = client.writeValuesAsync(both, 2, Clock::time_point());
    auto healthy = writeWithoutDeadline(other, 3.0);
    EXPECT_FALSE(filling.front().is_ready()) << "the healthy node's caller waited for the stalled node's answer";
    EXPECT_EQ(serviceResult(twoNodes), UA_STATUSCODE_GOOD);
    EXPECT_EQ(serviceResult(healthy), UA_STATUSCODE_GOOD);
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
    ASSERT_GT(fillers.size() * nodeBound, OpcUaClient::maxOutstandingRequests);
    std::vector<boost::future<UaCpp<UA_ReadResponse>>> queued;
    for (std::size_t i = 1; i < OpcUaClient::maxOutstandingRequests; ++i)
        queued.push_back(read(fillers[i % fillers.size()], 10s));
    auto refusedOne = write(other, -1.0, 10s);
    ASSERT_TRUE(refusedOne.is_ready()) << "refused at once";
    EXPECT_EQ(serviceResult(refusedOne), UA_STATUSCODE_BADRESOURCEUNAVAILABLE);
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
// a search of the numeric ids) is another node: its request is not held for
// the slow node's full window but sent, and answered at once.
TEST_F(ConcurrentSlowNodeTest, ANodeSharingOnlyTheHashOfAFullNodeIsNotHeld) {
    const SharedNodeId twin = vek::qam::util::getNodeIds(server.uri({"ns=4;i=640677106"}))[0];
    if (UA_NodeId_hash(twin.get()) != UA_NodeId_hash(slow.get()))
        GTEST_SKIP() << "this open62541 hashes node ids otherwise";
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> filling;
    for (std::size_t i = 0; i < window; ++i)
        filling.push_back(writeWithoutDeadline(slow, 1.0));
    auto twinRead = read(twin, 500ms);
    EXPECT_TRUE(awaitAnswer(twinRead, 500ms)) << "held unsent for the other node's window";
    for (auto& f : filling)
        EXPECT_EQ(serviceResult(f), UA_STATUSCODE_GOOD);
}

// Within the first second of a node's stall its answers are not late yet,
// but a burst of writes still puts no more than the node's first window on
// the wire: the server is not handed a stall per write of the burst.
TEST_F(LateAnswerTest, AStalledNodeHasNoMoreThanItsWindowOnTheWire) {
    auto first = writeWithoutDeadline(slow, 1.0);
    ASSERT_TRUE(eventually([&] { return server.slowCalls() == 1; }));
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> burst;
    for (int i = 0; i < 500; ++i)
        burst.push_back(writeWithoutDeadline(slow, 2.0 + i));
    EXPECT_FALSE(first.is_ready()) << "the stall ended during the burst: nothing shown";
    EXPECT_LE(OpcUaClientTestAccess::requestsOnTheWire(client), window);
}

// A flood of writes to a stalled node, beyond the endpoint's bound: its
// requests on the wire stay within its first window while its answers come
// late, the requests it holds stop at its own bound and the rest of the
// flood is refused at once; another node's read and write are taken and
// answered behind no more than the window's stalls.
TEST_F(LateAnswerTest, AStalledNodesFloodCostsOnlyItsOwnCallers) {
    auto first = writeWithoutDeadline(slow, 1.0);
    ASSERT_TRUE(eventually([&] { return server.slowCalls() == 1; }));
    std::vector<boost::future<UaCpp<UA_WriteResponse>>> flood;
    const std::size_t floodSize = 2 * OpcUaClient::maxOutstandingRequests;
    for (std::size_t i = 0; i < floodSize; ++i)
        flood.push_back(writeWithoutDeadline(slow, 2.0));
    EXPECT_EQ(takeRefused(flood), floodSize + 1 - nodeBound) << "the node's held requests are not bounded by its own";
    auto otherRead = read(other, 10s);
    auto otherWrite = write(other, 3.0, 10s);
    // Sent, to a server busy with the stalled node's window.
    EXPECT_FALSE(otherRead.is_ready()) << "another node's read was refused";
    EXPECT_FALSE(otherWrite.is_ready()) << "another node's write was refused";
    // Two late answers and what they let on the wire.
    const std::size_t most = mostOnTheWireUntil([&] { return server.slowCalls() >= 3; });
    EXPECT_LE(most, window + 2) << "the window grew with late answers (the other node's two included)";
    EXPECT_TRUE(awaitAnswer(otherRead, 10s));
    EXPECT_EQ(serviceResult(otherRead), UA_STATUSCODE_GOOD);
    EXPECT_EQ(serviceResult(otherWrite), UA_STATUSCODE_GOOD);
}

// Callers keep a node's bound full while its answers come late, and while
// its writes held since the start end at their deadline, each answer and
// each end making room for another write (a refusal between two accepted
// writes is no news); then it answers in time again: one WARN when it turns
// slow, one when it is well again, and none per refusal.
TEST_F(ConcurrentSlowNodeTest, ANodeTurningSlowAndWellAgainIsLoggedOnceEach) {
    vek::qam::testing::LogCapture logs;
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> expired{0};
    std::thread flood([&] {
        std::vector<boost::future<UaCpp<UA_WriteResponse>>> writes;
        while (flooding) {
            writes.push_back(writeWithoutDeadline(slow, 1.0));
            for (auto it = writes.begin(); it != writes.end();) {
                if (!it->is_ready()) {
                    ++it;
                    continue;
                }
                const UA_StatusCode result = it->get()->responseHeader.serviceResult;
                answered += result == UA_STATUSCODE_GOOD;
                expired += result == UA_STATUSCODE_BADTIMEOUT;
                it = writes.erase(it);
            }
            std::this_thread::sleep_for(5ms);  // about two hundred a second
        }
    });
    const bool stalled = eventually([&] { return answered >= 3 * window && expired >= 10 * window; }, 30000ms);
    flooding = false;
    flood.join();
    ASSERT_TRUE(stalled) << "the node's answers stopped";
    server.setSlowDelay(0ms);
    // Answered at once, a write of its own is in time.
    EXPECT_TRUE(eventually([&] {
        auto probe = write(slow, 2.0, 5s);
        return awaitAnswer(probe, 5s) && logs.contains("zoc.qam.opcua.client", "are answered in time again");
    }, 20000ms));
    const auto named = logs.find("zoc.qam.opcua.client", "naming node ns=1;s=Slow.double");
    std::string said;
    for (const auto& line : named)
        said += "\n  " + line.message;
    const std::size_t late = logs.find("zoc.qam.opcua.client", "are answered late").size();
    const std::size_t well = logs.find("zoc.qam.opcua.client", "are answered in time again").size();
    // Its bound filled before its first answer was late: refused once, then.
    const std::size_t full = logs.find("zoc.qam.opcua.client", "are refused: ").size();
    EXPECT_LE(named.size(), 3u) << "a line per refusal:" << said;
    EXPECT_EQ(late, 1u) << said;
    EXPECT_EQ(well, 1u) << said;
    EXPECT_LE(full, 1u) << said;
    EXPECT_EQ(named.size(), late + well + full) << said;
}

}  // namespace
