// The most-recent-value OPC UA subscriber against a real server.
#include <chrono>

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/OpcUaMrvSubscriber.h"
#include "qam/testing/LogCapture.h"

using namespace opcua_test;
using namespace std::chrono_literals;
using vek::qam::IllegalStateException;
using vek::qam::Uri;
using vek::qam::testing::OpcUaTestServer;

namespace {

using Properties = vek::qam::Qam::Properties;

// Runs once for each entry of AllTypes, with test names from CaseNames; each TypeParam gives the
// interface type T, its OPC UA implementation ST and the type's name on the test server.
template <class C>
class MrvTypeTest : public ServerTest {};
TYPED_TEST_SUITE(MrvTypeTest, AllTypes, CaseNames);

TYPED_TEST(MrvTypeTest, KeepsTheNewestValueInBothModes) {
    using T = typename TypeParam::T;
    using ST = typename TypeParam::ST;
    // The first mode uses the monitoring path with a 20 ms period; the second turns on
    // usePollSubscriber and polls every 30 ms. Each mode gets its own subscriber, closed before
    // the next one is made.
    const Properties modes[] = {{{"opc.ps.pollingPeriodMs", "20"}},
                                {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "30"}}};
    // Pre-incremented in every round, so the four samples (two modes, two rounds) get seeds 2, 3,
    // 4 and 5. Each differs from the one before, so the second round shows that the stored value
    // was replaced, not just kept.
    int seed = 1;
    for (const auto& properties : modes) {
        std::unique_ptr<vek::qam::ps::MrvSubscriber<T>> subscriber(vek::qam::ps::createOpcUaMrvSubscriber<T, ST>(
            Uri(this->server.typeUri(TypeParam::name)), this->noQos, properties, this->qam));
        for (int round = 0; round < 2; ++round) {
            ST sample;
            fill(sample, ++seed);
            // The server's nodes are written directly, pairing nodes[i] with the sample's i-th
            // value, which relies on both lists having the same field order.
            const auto nodes = OpcUaTestServer::fieldNodes(TypeParam::name);
            const UA_DataValue* values = sample.getOpcUaDataValues();
            for (std::size_t i = 0; i < nodes.size(); ++i)
                this->server.write(nodes[i], values[i].value);
            // readMostRecent(0ms) does not wait, so eventually keeps asking until exactly one
            // value is stored and all its fields match the sample just written.
            EXPECT_TRUE(eventually([&] {
                auto got = subscriber->readMostRecent(0ms);
                return got.size() == 1 && fields(*got[0]) == fields(sample);
            }));
        }
        subscriber->close();
    }
}

class MrvTest : public ServerTest {
protected:
    using M5 = tamric::M5PosMeasurements;
    using M5Impl = generated::opcua::tamric::M5PosMeasurements;
    // Wraps the factory's raw pointer so that each subscriber is destroyed at the end of its test.
    std::unique_ptr<vek::qam::ps::MrvSubscriber<M5>> subscriberOf(const std::string& uri, const Properties& properties) {
        return std::unique_ptr<vek::qam::ps::MrvSubscriber<M5>>(
            vek::qam::ps::createOpcUaMrvSubscriber<M5, M5Impl>(Uri(uri), noQos, properties, qam));
    }
};

TEST_F(MrvTest, CloseAndTimeouts) {
    vek::qam::testing::LogCapture logs;
    const std::string uri = server.uri({"ns=1;s=M5PosMeasurements.position"});
    auto subscriber = subscriberOf(uri, {{"opc.ps.pollingPeriodMs", "20"}});
    // Exactly one creation message is expected for this uri under the subscriber logger.
    EXPECT_EQ(logs.find("zoc.qam.opcua.subscriber", "MrvSubscriber for " + uri + " created").size(), 1u);
    try {
        // Asked before close, so the negative timeout, not the closed state, is what throws here.
        subscriber->readMostRecent(-1ms);
        FAIL() << "no exception";
    } catch (const vek::qam::QamException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to Mrv subscriber readMostRecent");
    }
    subscriber->close();
    try {
        subscriber->readMostRecent(0ms);
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "YrkMrvSubscriber already closed");
    }
    try {
        // A second close fails too, and names the entity's uri in its message.
        subscriber->close();
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Entity closed. Uri:" + uri);
    }
}

TEST_F(MrvTest, FailuresLeaveTheStoredValue) {
    vek::qam::testing::LogCapture logs;
    const std::string position = "ns=1;s=M5PosMeasurements.position";
    auto subscriber = subscriberOf(server.uri({position}), {{"opc.ps.pollingPeriodMs", "20"}});
    server.writeDouble(position, 3.5);
    ASSERT_TRUE(eventually([&] {
        auto got = subscriber->readMostRecent(0ms);
        return got.size() == 1 && got[0]->getPosition() == 3.5;
    }));
    // The stored value must outlive the outage: 300 ms is many 20 ms periods of failing updates,
    // yet 3.5 is still returned.
    server.stop();
    std::this_thread::sleep_for(300ms);
    auto got = subscriber->readMostRecent(0ms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->getPosition(), 3.5);
    server.start();
    {
        // A wrongly typed value stores nothing (its notification shows in the
        // client's log); a right one after it is stored and stays through the
        // next wrong one.
        const std::string untyped = "ns=1;s=Untyped.value";  // Int32 at the start
        // The Int32 value the node starts with cannot become an M5 position, so its first
        // notification is refused and logged under the client logger, and the count of refusals
        // reaches 1.
        const std::string refused = "exception in OPC UA notification callback: wrong OPC UA value type";
        auto refusals = [&] { return logs.find("zoc.qam.opcua.client", refused).size(); };
        auto wrong = subscriberOf(server.uri({untyped}), {{"opc.ps.pollingPeriodMs", "20"}});
        ASSERT_TRUE(eventually([&] { return refusals() == 1; })) << "no notification";
        EXPECT_TRUE(wrong->readMostRecent(0ms).empty());
        server.writeDouble(untyped, 4.5);
        EXPECT_TRUE(eventually([&] {
            auto got = wrong->readMostRecent(0ms);
            return got.size() == 1 && got[0]->getPosition() == 4.5;
        }));
        // Back to the wrong type: a second refusal is logged, and the 4.5 stored before it remains
        // the only value.
        writeInt32(server, untyped, 9);
        ASSERT_TRUE(eventually([&] { return refusals() == 2; })) << "no notification";
        got = wrong->readMostRecent(0ms);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->getPosition(), 4.5);
    }
    // A polled node that does not exist: each read fails with BadNodeIdUnknown, which is logged,
    // and nothing is ever stored.
    auto polled = subscriberOf(server.uri({"ns=1;s=Nowhere.double"}),
                               {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "20"}});
    EXPECT_TRUE(eventually([&] {
        return logs.contains("zoc.qam.opcua.subscriber",
                             "Msg:OpcUaMrvDataPoller for nodes ns=1;s=Nowhere.double: failed to read node "
                             "ns=1;s=Nowhere.double: BadNodeIdUnknown");
    }));
    EXPECT_TRUE(polled->readMostRecent(0ms).empty());
}

}  // namespace
