// The OPC UA publisher against a real server: every type written and read
// back, the refusals of the server, timeouts, and the publisher's life.
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/OpcUaPublisher.h"
#include "qam/testing/LogCapture.h"
#include "qam/util/OpcUaClient.h"

using namespace opcua_test;
using namespace std::chrono_literals;
using vek::qam::IllegalStateException;
using vek::qam::TimeoutException;
using vek::qam::Uri;
using vek::qam::testing::OpcUaTestServer;

namespace {

template <class C>
class PublishTypeTest : public ServerTest {};
TYPED_TEST_SUITE(PublishTypeTest, AllTypes, CaseNames);

TYPED_TEST(PublishTypeTest, WritesEveryFieldToItsNodeWithTheSourceTime) {
    using T = typename TypeParam::T;
    using ST = typename TypeParam::ST;
    const std::string uri = this->server.typeUri(TypeParam::name);
    std::unique_ptr<vek::qam::ps::Publisher<T>> publisher(
        vek::qam::ps::createOpcUaPublisher<T, ST>(Uri(uri), this->noQos, {}, this->qam));
    auto sample = publisher->createDataEntity();
    fill(*sample, 3);
    publisher->publish(1700000000.25, *sample, 5000ms);
    const auto nodes = OpcUaTestServer::fieldNodes(TypeParam::name);
    const auto expected = fields(*sample);
    ASSERT_EQ(nodes.size(), expected.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(nodes[i]);
        UA_DataValue value = this->server.read(nodes[i]);
        EXPECT_EQ(asDouble(value.value), expected[i]);
        EXPECT_TRUE(value.hasSourceTimestamp);
        EXPECT_EQ(value.sourceTimestamp, 116444736000000000LL + 17000000002500000LL);
        UA_DataValue_clear(&value);
    }
    // Without a source time, and again through an instance publisher.
    fill(*sample, 8);
    auto instance = publisher->createInstancePublisher(*sample);
    fill(*sample, 9);
    instance->publish(*sample, 5000ms);
    UA_DataValue value = this->server.read(nodes[0]);
    EXPECT_EQ(asDouble(value.value), fields(*sample)[0]);  // the data, not the instance
    UA_DataValue_clear(&value);
}

class PublisherTest : public ServerTest {
protected:
    template <class T = tamric::M5PosMeasurements, class ST = generated::opcua::tamric::M5PosMeasurements>
    std::unique_ptr<vek::qam::ps::Publisher<T>> publisherOf(const std::string& uri) {
        return std::unique_ptr<vek::qam::ps::Publisher<T>>(
            vek::qam::ps::createOpcUaPublisher<T, ST>(Uri(uri), noQos, {}, qam));
    }
};

TEST_F(PublisherTest, RefusedWritesNameTheNodeAndTheStatus) {
    struct Case {
        const char* node;
        const char* status;
    };
    const Case cases[] = {{"ns=1;s=ReadOnly.double", "BadNotWritable"},
                          {"ns=1;s=Nowhere.double", "BadNodeIdUnknown"},
                          {"ns=1;s=Wrong.int32", "BadTypeMismatch"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        const std::string uri = server.uri({c.node});
        auto publisher = publisherOf(uri);
        auto sample = publisher->createDataEntity();
        try {
            publisher->publish(*sample, 5000ms);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("OpcUaPublisher for nodes ") + c.node +
                                                 ": failed to write to node " + c.node + ": " + c.status +
                                                 " Uri:" + uri);
        }
    }
}

TEST_F(PublisherTest, OnlyTheFirstRefusedNodeIsNamed) {
    auto nodes = OpcUaTestServer::fieldNodes("AltMeasurements");
    nodes[1] = "ns=1;s=ReadOnly.double";
    nodes[4] = "ns=1;s=Nowhere.double";
    auto publisher =
        publisherOf<tamric::AltMeasurements, generated::opcua::tamric::AltMeasurements>(server.uri(nodes));
    auto sample = publisher->createDataEntity();
    try {
        publisher->publish(*sample, 5000ms);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        const auto named = text.find(": failed to write to node ");
        ASSERT_NE(named, std::string::npos) << text;
        EXPECT_EQ(text.substr(named, text.find(" Uri:") - named),
                  ": failed to write to node ns=1;s=ReadOnly.double: BadNotWritable");
    }
}

TEST(PublisherLimits, TooManyOperationsIsTheServiceResult) {
    OpcUaTestServer::Options options;
    options.maxNodesPerWrite = 4;
    OpcUaTestServer server(vek::qam::testing::freePort(), options);
    auto qam = vek::qam::OpcUaQam::create();
    const std::string uri = server.typeUri("AltMeasurements");
    std::unique_ptr<vek::qam::ps::Publisher<tamric::AltMeasurements>> publisher(
        vek::qam::ps::createOpcUaPublisher<tamric::AltMeasurements, generated::opcua::tamric::AltMeasurements>(
            Uri(uri), {}, {}, qam));
    auto sample = publisher->createDataEntity();
    try {
        publisher->publish(*sample, 5000ms);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(": write returned BadTooManyOperations Uri:" + uri), std::string::npos)
            << e.what();
    }
}

TEST_F(PublisherTest, SlowServerGivesTimeoutAndZeroTimeoutNeverWaits) {
    auto publisher = publisherOf(server.uri({"ns=1;s=Slow.double"}));
    auto sample = publisher->createDataEntity();
    try {
        publisher->publish(*sample, 200ms);
        FAIL() << "no exception";
    } catch (const TimeoutException& e) {
        EXPECT_STREQ(e.what(), "timeout when publishing");
    }
    // A negative timeout is not refused: the wait ends at once.
    EXPECT_THROW(publisher->publish(*sample, -5ms), TimeoutException);
    const auto start = std::chrono::steady_clock::now();
    publisher->publish(*sample, 0ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(PublisherTest, TimeoutsBeyondTheClockWaitForTheWrite) {
    // now + timeout does not fit the steady clock for these: a publish must
    // wait for its write as for any long timeout, not time out at once.
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {{"1e10 s", std::chrono::seconds(10000000000LL)},
                          {"timedelta.max", std::chrono::milliseconds(86399999999999999LL)},
                          {"milliseconds::max", std::chrono::milliseconds::max()}};
    const std::string position = "ns=1;s=M5PosMeasurements.position";
    auto publisher = publisherOf(server.uri({position}));
    auto sample = publisher->createDataEntity();
    double written = 0.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        written += 1;
        sample->setPosition(written);
        EXPECT_NO_THROW(publisher->publish(*sample, c.timeout));
        UA_DataValue value = server.read(position);
        EXPECT_EQ(asDouble(value.value), written);
        UA_DataValue_clear(&value);
    }
}

TEST_F(PublisherTest, NegativeTimeoutsBeyondTheClockTimeOutAtOnce) {
    // now + timeout does not fit the steady clock for these either: wrapped,
    // one would wait for the slow node's write instead of timing out.
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout;
    };
    const Case cases[] = {{"timedelta.min", std::chrono::milliseconds(-86399999999999999LL)},
                          {"milliseconds::min", std::chrono::milliseconds::min()}};
    auto publisher = publisherOf(server.uri({"ns=1;s=Slow.double"}));
    auto sample = publisher->createDataEntity();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(publisher->publish(*sample, c.timeout), TimeoutException);
    }
}

TEST_F(PublisherTest, ZeroTimeoutRefusalIsOnlyLogged) {
    vek::qam::testing::LogCapture logs;
    const std::string uri = server.uri({"ns=1;s=ReadOnly.double"});
    auto publisher = publisherOf(uri);
    auto sample = publisher->createDataEntity();
    publisher->publish(*sample, 0ms);
    const std::string expected = "OpcUaPublisher for nodes ns=1;s=ReadOnly.double: failed to write to node "
                                 "ns=1;s=ReadOnly.double: BadNotWritable Uri:" + uri;
    EXPECT_TRUE(eventually([&] { return logs.contains("zoc.qam.opcua.publisher", expected); }));
    // The check may complete after the publisher is gone; the refusal, the
    // second of the turn, is counted and said at the close or after it.
    publisher->publish(*sample, 0ms);
    publisher.reset();
    const std::string counted = "OpcUaPublisher for nodes ns=1;s=ReadOnly.double: 1 more zero-timeout write failed "
                                "after the last error logged Uri:" + uri;
    EXPECT_TRUE(eventually([&] { return logs.contains("zoc.qam.opcua.publisher", counted); }));
    EXPECT_EQ(logs.find("zoc.qam.opcua.publisher", expected).size(), 1u);
}

TEST_F(PublisherTest, ZeroTimeoutWritesKeepTheClientDeadline) {
    // The slow node answers each write 1.5 s late: only a deadline of the
    // client's own, not the zero timeout, lets both writes succeed.
    vek::qam::testing::LogCapture logs;
    auto publisher = publisherOf(server.uri({"ns=1;s=Slow.double"}));
    auto sample = publisher->createDataEntity();
    for (int i = 1; i <= 2; ++i) {
        sample->setPosition(i);
        publisher->publish(*sample, 0ms);
    }
    // Answered after the two, so their outcome is known when it returns.
    sample->setPosition(3);
    publisher->publish(*sample, 10000ms);
    EXPECT_EQ(server.slowCalls(), 3);
    EXPECT_TRUE(logs.find("zoc.qam.opcua.publisher", "write returned").empty());
    EXPECT_TRUE(logs.find("zoc.qam.opcua.publisher", "failed to write").empty());
}

// A burst of writes that nobody waits for, from a fresh publisher to a node
// the server answers at once, outruns the node's window of requests on the
// wire by far: its callers keep pace with the server instead of piling up
// requests until a bound refuses them, and none is refused.
TEST_F(PublisherTest, ABurstOfZeroTimeoutWritesToANodeAnsweringInTimeLosesNone) {
    vek::qam::testing::LogCapture logs;
    const std::string position = "ns=1;s=M5PosMeasurements.position";
    auto publisher = publisherOf(server.uri({position}));
    auto sample = publisher->createDataEntity();
    const auto written = [&] {
        UA_DataValue value = server.read(position);
        const double got = asDouble(value.value);
        UA_DataValue_clear(&value);
        return got;
    };
    constexpr int burst = 2000;
    for (int i = 1; i <= burst; ++i) {
        sample->setPosition(i);
        publisher->publish(*sample, 0ms);
    }
    EXPECT_TRUE(eventually([&] { return written() == burst; })) << "the last write was lost";
    // Answered after the burst's writes, so their outcome is known when it returns.
    publisher->publish(*sample, 10000ms);
    std::string said;
    for (const auto& line : logs.lines())
        if (line.level >= log4cplus::WARN_LOG_LEVEL &&
            (line.logger == "zoc.qam.opcua.publisher" || line.logger == "zoc.qam.opcua.client"))
            said += "\n  " + line.logger + ": " + line.message;
    EXPECT_TRUE(said.empty()) << "writes were refused:" << said.substr(0, 2000);
}

TEST_F(PublisherTest, StateErrorsAndClose) {
    vek::qam::testing::LogCapture logs;
    const std::string uri = server.uri({"ns=1;s=M5PosMeasurements.position"});
    auto publisher = publisherOf(uri);
    auto sample = publisher->createDataEntity();
    EXPECT_EQ(publisher->getQam(), qam);
    {
        // Built without the factory, which sets INITIALIZED once it is wrapped.
        vek::qam::ps::OpcUaPublisher<tamric::M5PosMeasurements, generated::opcua::tamric::M5PosMeasurements> raw(
            Uri(uri), noQos, {}, qam);
        const std::string notInitialized = "Entity is not INITIALIZED. Uri:" + uri;
        const std::pair<const char*, std::function<void()>> uses[] = {
            {"publish", [&] { raw.publish(*sample, 1000ms); }},
            {"publish with a source time", [&] { raw.publish(1.5, *sample, 0ms); }},
            {"createDataEntity", [&] { raw.createDataEntity(); }}};
        for (const auto& [name, use] : uses) {
            SCOPED_TRACE(name);
            try {
                use();
                ADD_FAILURE() << "no exception";
            } catch (const IllegalStateException& e) {
                EXPECT_EQ(std::string(e.what()), notInitialized);
            }
        }
        EXPECT_EQ(logs.find("zoc.qam.opcua.internal", notInitialized).size(), 3u);
        try {
            raw.createInstancePublisher(*sample);
            FAIL() << "no exception";
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "createInstancePublisher not implemented");
        }
    }
    auto before = publisher->createInstancePublisher(*sample);
    publisher->close();
    publisher->close();  // silently
    try {
        publisher->publish(*sample, 1000ms);
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Entity closed. Uri:" + uri);
    }
    EXPECT_TRUE(logs.contains("zoc.qam.opcua.internal", "Entity closed. Uri:" + uri));
    EXPECT_EQ(publisher->getQam(), qam);
    try {
        before->publish(*sample, 1000ms);
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "InstanceOpcUaPublisher closed");
    }
    EXPECT_THROW(before->createDataEntity(), IllegalStateException);
    // Made after the close: open, but its publisher refuses.
    auto after = publisher->createInstancePublisher(*sample);
    EXPECT_NO_THROW(after->createDataEntity());
    try {
        after->publish(*sample, 1000ms);
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Entity closed. Uri:" + uri);
    }
}

TEST_F(PublisherTest, InstancePublishersOutliveTheDelegatorAndCopyTheirInstance) {
    auto publisher = publisherOf(server.uri({"ns=1;s=M5PosMeasurements.position"}));
    auto instance = publisher->createDataEntity();
    instance->setPosition(4.5);
    auto one = publisher->createInstancePublisher(*instance);
    auto two = publisher->createInstancePublisher(*instance);
    instance->setPosition(9.0);
    auto made = one->createDataEntity();
    EXPECT_EQ(made->getPosition(), 4.5);
    EXPECT_NE(made, one->createDataEntity());
    EXPECT_EQ(one->getQam(), qam);
    one->close();
    one->close();
    EXPECT_THROW(one->publish(*instance, 1000ms), IllegalStateException);
    publisher.reset();  // the delegator goes; the publisher stays for two
    instance->setPosition(6.25);
    two->publish(*instance, 5000ms);
    UA_DataValue value = server.read("ns=1;s=M5PosMeasurements.position");
    EXPECT_EQ(asDouble(value.value), 6.25);
    UA_DataValue_clear(&value);
}

TEST_F(PublisherTest, ForeignSamplesAndInstancesAreRefused) {
    vek::qam::testing::LogCapture logs;
    auto publisher = publisherOf(server.uri({"ns=1;s=M5PosMeasurements.position"}));
    struct Other : tamric::M5PosMeasurements {
        std::unique_ptr<tamric::M5PosMeasurements> clone() const override { return nullptr; }
        bool keyEquals(const tamric::M5PosMeasurements&) const override { return false; }
        std::unique_ptr<tamric::M5PosMeasurements> cloneKey() const override { return nullptr; }
        bool hasKey() const override { return false; }
        double getPosition() const override { return 0; }
        void setPosition(double) override {}
    } other;
    const char* text = "data type for instance or value is incorrect. Not a OpcUa supported type";
    for (auto timeout : {0ms, 1000ms}) {
        try {
            publisher->publish(other, timeout);
            ADD_FAILURE() << "no exception";
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    EXPECT_THROW(publisher->createInstancePublisher(other), IllegalStateException);
    EXPECT_TRUE(logs.contains("zoc.qam.opcua.publisher", text));
}

TEST_F(PublisherTest, BadUrisAreRefusedBeforeAnyConnection) {
    struct Case {
        std::string uri;
        std::string message;
    };
    const std::string sevenNodes = [&] {
        auto nodes = OpcUaTestServer::fieldNodes("AltMeasurements");
        nodes.pop_back();
        return server.uri(nodes);
    }();
    const std::vector<Case> cases = {
        {"yrk://127.0.0.1:1/x", "URI is not publish/subscribe URI uri:yrk://127.0.0.1:1/x"},
        {sevenNodes, "number of OPC-UA nodes in the URI (7) does not match the number of fields in the data type (8) "
                     "Uri:" + sevenNodes}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        try {
            publisherOf<tamric::AltMeasurements, generated::opcua::tamric::AltMeasurements>(c.uri);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    const int closedPort = vek::qam::testing::freePort();
    EXPECT_THROW(publisherOf("opc.tcp://127.0.0.1:" + std::to_string(closedPort) +
                             "?node=ns=1;s=M5PosMeasurements.position"),
                 std::runtime_error);
}

TEST_F(PublisherTest, TraceRecordOnCreation) {
    vek::qam::testing::LogCapture logs;
    const std::string uri = server.uri({"ns=1;s=M5PosMeasurements.position"});
    auto publisher = publisherOf(uri);
    EXPECT_EQ(logs.find("zoc.qam.opcua.publisher", "Publisher for " + uri + " created").size(), 1u);
}

}  // namespace
