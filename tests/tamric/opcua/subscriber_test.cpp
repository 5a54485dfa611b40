// The queued OPC UA subscriber against a real server, in both acquisition
// modes: samples of every type with their source times, failures as events,
// a server restart, QoS bounds, and closing while data flows.
#include <atomic>
#include <cmath>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/OpcUaSubscriber.h"
#include "qam/ps/OpcUaMrvSubscriber.h"
#include "qam/testing/LogCapture.h"

using namespace opcua_test;
using namespace std::chrono_literals;
using vek::qam::IllegalStateException;
using vek::qam::Uri;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::ps::InstanceEvent;
using vek::qam::ps::InstanceState;
using vek::qam::testing::OpcUaTestServer;

namespace {

using Properties = vek::qam::Qam::Properties;
// The polling period is also the deadline of each read: one that takes longer
// loses the source (see LateReadIsAWarning), which a loaded machine must not
// bring about.
const Properties pollMode{{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "1000"}};
const Properties monitorMode{{"opc.ps.pollingPeriodMs", "20"}};

// Writes the sample's fields to the type's nodes, all stamped sourceSeconds,
// so that no read of the subscriber sees only some of them.
template <class T>
void writeSample(OpcUaTestServer& server, const std::string& type, const T& sample, double sourceSeconds) {
    const auto nodes = OpcUaTestServer::fieldNodes(type);
    const auto& entity = dynamic_cast<const vek::qam::ps::OpcUaSerializer&>(sample);
    const UA_DataValue* values = entity.getOpcUaDataValues();
    std::vector<UA_Variant> variants;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        variants.push_back(values[i].value);
    server.writeTogether(nodes, variants, uaTime(sourceSeconds));
}

template <class T>
std::vector<std::shared_ptr<DataEvent<T>>> events(vek::qam::ps::Subscriber<T>& subscriber, std::size_t count,
                                                  std::chrono::milliseconds timeout = 10000ms) {
    std::vector<std::shared_ptr<DataEvent<T>>> got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        std::vector<std::shared_ptr<DataEvent<T>>> more;
        subscriber.readDataEvents(DataEventFilter<T>(), more, count - got.size(), 200ms);
        got.insert(got.end(), more.begin(), more.end());
    }
    return got;
}

// Reads events until one with valid data equal to expected arrives.
template <class T>
std::shared_ptr<DataEvent<T>> waitForSample(vek::qam::ps::Subscriber<T>& subscriber, const std::vector<double>& expected) {
    const auto end = std::chrono::steady_clock::now() + 10000ms;
    while (std::chrono::steady_clock::now() < end) {
        for (auto& event : events(subscriber, 1, 200ms))
            if (event->hasValidData() && fields(*event->getData()) == expected)
                return event;
    }
    return nullptr;
}

template <class C>
class SubscribeTypeTest : public ServerTest {
protected:
    using T = typename C::T;
    using ST = typename C::ST;
    std::unique_ptr<vek::qam::ps::Subscriber<T>> subscriberOf(const Properties& properties) {
        return std::unique_ptr<vek::qam::ps::Subscriber<T>>(vek::qam::ps::createOpcUaSubscriber<T, ST>(
            Uri(this->server.typeUri(C::name)), this->noQos, properties, this->qam));
    }

    void roundTrip(const Properties& properties) {
        // Pollers deliver only values newer than the last: stamp them ahead of the server's.
        const double t0 = std::floor(nowSeconds()) + 2.5;
        ST sample;
        fill(sample, 4);
        // Written first, the sample comes with the subscriber's first read
        // instead of a period later.
        writeSample(this->server, C::name, sample, t0);
        auto subscriber = subscriberOf(properties);
        auto event = waitForSample(*subscriber, fields(sample));
        ASSERT_TRUE(event) << "no sample";
        EXPECT_DOUBLE_EQ(event->getSourceTimestamp(), t0);
        EXPECT_EQ(event->getInstanceState(), InstanceState::ALIVE);
        fill(sample, 6);
        writeSample(this->server, C::name, sample, t0 + 1);
        event = waitForSample(*subscriber, fields(sample));
        ASSERT_TRUE(event) << "no second sample";
        EXPECT_EQ(event->getInstanceEvent(), InstanceEvent::NEXT_SAMPLE);
        subscriber->close();
    }
};
TYPED_TEST_SUITE(SubscribeTypeTest, AllTypes, CaseNames);

TYPED_TEST(SubscribeTypeTest, PollingDeliversSamplesWithTheirSourceTimes) { this->roundTrip(pollMode); }

TYPED_TEST(SubscribeTypeTest, MonitoredItemsDeliverSamplesWithTheirSourceTimes) { this->roundTrip(monitorMode); }

class SubscriberTest : public ServerTest {
protected:
    using M5 = tamric::M5PosMeasurements;
    using M5Impl = generated::opcua::tamric::M5PosMeasurements;
    using Alt = tamric::AltMeasurements;
    using AltImpl = generated::opcua::tamric::AltMeasurements;

    template <class T = M5, class ST = M5Impl>
    std::unique_ptr<vek::qam::ps::Subscriber<T>> subscriberOf(
        const std::string& uri, const Properties& properties,
        const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>& qos = {}) {
        return std::unique_ptr<vek::qam::ps::Subscriber<T>>(
            vek::qam::ps::createOpcUaSubscriber<T, ST>(Uri(uri), qos, properties, qam));
    }

    const std::string position = "ns=1;s=M5PosMeasurements.position";
};

// The node holds a Double, then an Int32 stamped later, then a Double stamped
// between the two. The wrongly typed value is one alive event without valid
// data at its own source time, and it moves no last timestamp: the value
// after it gets through although it is older.
TEST_F(SubscriberTest, WronglyTypedValueIsAnAliveEventWithoutValidData) {
    const std::string untyped = "ns=1;s=Untyped.value";
    double t = std::floor(nowSeconds()) + 10;
    for (const auto& [mode, properties] : {std::pair{"monitoring", monitorMode}, std::pair{"polling", pollMode}}) {
        SCOPED_TRACE(mode);
        vek::qam::testing::LogCapture logs;
        t += 10;
        server.writeDouble(untyped, 1.5, uaTime(t));
        auto subscriber = subscriberOf(server.uri({untyped}), properties);
        ASSERT_TRUE(waitForSample(*subscriber, {1.5}));
        writeInt32(server, untyped, 7, uaTime(t + 2));
        auto got = events(*subscriber, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0]->hasValidData());
        EXPECT_EQ(got[0]->getInstanceState(), InstanceState::ALIVE);
        EXPECT_EQ(got[0]->getSourceTimestamp(), t + 2);
        EXPECT_TRUE(logs.contains("zoc.qam.opcua.subscriber", "Can't set sample value from OpcUa value: "));
        EXPECT_TRUE(subscriber->read(0).empty());
        // Reported once, not at every poll of the same values (more than a
        // poll period; a read that times out may lose the source meanwhile).
        for (const auto& again : events(*subscriber, 5, 1500ms))
            EXPECT_EQ(again->getInstanceState(), InstanceState::NOT_ALIVE) << "reported again";
        server.writeDouble(untyped, 2.5, uaTime(t + 1));
        auto after = waitForSample(*subscriber, {2.5});
        ASSERT_TRUE(after) << "the value after the wrongly typed one was not delivered";
        EXPECT_EQ(after->getSourceTimestamp(), t + 1);
        EXPECT_EQ(logs.find("zoc.qam.opcua.subscriber", "Can't set sample value").size(), 1u);
        subscriber->close();
    }
}

// A poller delivers only values newer than the last it delivered: reading the
// same values again delivers nothing, and neither do values stamped older (a
// server clock set back), until a newer one comes. Reads that time out on a
// loaded machine only lose the source, so only valid data counts here.
TEST_F(SubscriberTest, PollersDeliverOnlyNewerValues) {
    const Properties quickPoll{{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "50"}};
    const double t = std::floor(nowSeconds()) + 10;
    server.writeDouble(position, 1.5, uaTime(t));
    auto subscriber = subscriberOf(server.uri({position}), quickPoll);
    auto mrv = std::unique_ptr<vek::qam::ps::MrvSubscriber<M5>>(
        vek::qam::ps::createOpcUaMrvSubscriber<M5, M5Impl>(Uri(server.uri({position})), noQos, quickPoll, qam));
    auto stored = [&] {
        auto got = mrv->readMostRecent(0ms);
        return got.size() == 1 ? got[0]->getPosition() : -1.0;
    };
    ASSERT_TRUE(waitForSample(*subscriber, {1.5}));
    ASSERT_TRUE(eventually([&] { return stored() == 1.5; }));
    auto validDuringPolls = [&] {
        std::vector<double> delivered;
        for (const auto& e : events(*subscriber, 100, 500ms))
            if (e->hasValidData())
                delivered.push_back(e->getData()->getPosition());
        return delivered;
    };
    EXPECT_EQ(validDuringPolls(), std::vector<double>{}) << "the same values delivered again";
    server.writeDouble(position, 2.5, uaTime(t - 1));
    EXPECT_EQ(validDuringPolls(), std::vector<double>{}) << "older values delivered";
    EXPECT_EQ(stored(), 1.5) << "older values stored";
    server.writeDouble(position, 3.5, uaTime(t + 1));
    EXPECT_TRUE(waitForSample(*subscriber, {3.5}));
    EXPECT_TRUE(eventually([&] { return stored() == 3.5; }));
}

TEST_F(SubscriberTest, FailedReadsAreLoggedAndLoseTheSource) {
    vek::qam::testing::LogCapture logs;
    auto nodes = OpcUaTestServer::fieldNodes("AltMeasurements");
    nodes[3] = "ns=1;s=Nowhere.double";
    auto subscriber = subscriberOf<Alt, AltImpl>(server.uri(nodes), pollMode);
    EXPECT_TRUE(eventually([&] {
        return logs.contains("zoc.qam.opcua.subscriber", ": failed to read node ns=1;s=Nowhere.double: BadNodeIdUnknown");
    }));
    const auto message = logs.find("zoc.qam.opcua.subscriber", "failed to read node")[0].message;
    EXPECT_EQ(message.rfind("Msg:OpcUaSubscriber for nodes ns=1;s=AltMeasurements.", 0), 0u) << message;
    // No sample ever arrived, so there is no source to lose.
    EXPECT_TRUE(events(*subscriber, 1, 300ms).empty());
    // An unknown node cannot be monitored at all.
    EXPECT_THROW(subscriberOf(server.uri({"ns=1;s=Nowhere.double"}), monitorMode), std::runtime_error);
}

TEST_F(SubscriberTest, LateReadIsAWarning) {
    vek::qam::testing::LogCapture logs;
    auto subscriber = subscriberOf(server.uri({"ns=1;s=Slow.double"}),
                                   {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "200"}});
    EXPECT_TRUE(eventually([&] { return logs.contains("zoc.qam.opcua.subscriber", ": read timed out"); }));
    subscriber->close();
}

TEST_F(SubscriberTest, ServerRestartLosesTheSourceThenRecovers) {
    for (const auto& properties : {monitorMode, pollMode}) {
        SCOPED_TRACE(properties.size());
        auto subscriber = subscriberOf(server.uri({position}), properties);
        server.writeDouble(position, 1.25);
        auto first = waitForSample(*subscriber, {1.25});
        ASSERT_TRUE(first);  // a first read of the initial 0 may have come before it
        server.stop();
        std::shared_ptr<DataEvent<M5>> lost;
        for (int i = 0; i < 50 && !lost; ++i)
            for (auto& e : events(*subscriber, 1, 200ms))
                if (!e->hasValidData())
                    lost = e;
        ASSERT_TRUE(lost) << "no lost-source event";
        EXPECT_EQ(lost->getInstanceState(), InstanceState::NOT_ALIVE);
        EXPECT_EQ(lost->getInstanceEvent(), InstanceEvent::INSTANCE_GONE);
        EXPECT_EQ(lost->getSourceTimestamp(), 0.0);
        server.start();
        // The new server starts at 0; write until the subscriber is back.
        std::shared_ptr<DataEvent<M5>> back;
        for (int i = 0; i < 100 && !back; ++i) {
            server.writeDouble(position, 2.5 + i);
            for (auto& e : events(*subscriber, 5, 100ms))
                if (!back && e->hasValidData())
                    back = e;
        }
        ASSERT_TRUE(back) << "no recovery";
        EXPECT_EQ(back->getInstanceEvent(), InstanceEvent::FIRST_SAMPLE);
        subscriber->close();
    }
}

TEST_F(SubscriberTest, LatencyAndDeadlineDropOldSamples) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (bool latency : {true, false}) {
        SCOPED_TRACE(latency);
        std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>> qos;
        if (latency)
            qos.push_back(std::make_shared<vek::qam::ps::qos::Latency>(5000ms));
        else
            qos.push_back(std::make_shared<vek::qam::ps::qos::Deadline>(5000ms));
        auto subscriber = subscriberOf(server.uri({position}), monitorMode, qos);
        // The node's value at the start comes first, stamped by the server, now.
        ASSERT_EQ(events(*subscriber, 1).size(), 1u);
        server.writeDouble(position, 7.0, uaTime(now - 3600));
        EXPECT_TRUE(events(*subscriber, 1, 500ms).empty());
        server.writeDouble(position, 8.0);
        EXPECT_TRUE(waitForSample(*subscriber, {8.0}));
    }
}

TEST_F(SubscriberTest, PropertiesAreCheckedAtCreation) {
    struct Case {
        Properties properties;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"opc.ps.usePollSubscriber", "true"}},
         "invalid value for QAM property \"opc.ps.usePollSubscriber\": true"},
        {{{"opc.ps.pollingPeriodMs", "abc"}}, "invalid value for QAM property \"opc.ps.pollingPeriodMs\": abc"},
        {{{"opc.ps.usePollSubscriber", "yes"}, {"opc.ps.pollingPeriodMs", "abc"}},
         "invalid value for QAM property \"opc.ps.usePollSubscriber\": yes"},
        {{{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "0"}},
         "invalid value for QAM property \"opc.ps.pollingPeriodMs\": 0 (polling needs a period above 0 ms)"},
        {{{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "-5"}},
         "invalid value for QAM property \"opc.ps.pollingPeriodMs\": -5 (polling needs a period above 0 ms)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            subscriberOf(server.uri({position}), c.properties);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The Mrv subscriber reads the period first.
    try {
        std::unique_ptr<vek::qam::ps::MrvSubscriber<M5>>(vek::qam::ps::createOpcUaMrvSubscriber<M5, M5Impl>(
            Uri(server.uri({position})), noQos,
            {{"opc.ps.usePollSubscriber", "yes"}, {"opc.ps.pollingPeriodMs", "abc"}}, qam));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "invalid value for QAM property \"opc.ps.pollingPeriodMs\": abc");
    }
}

TEST_F(SubscriberTest, CloseTwiceAndReadAfterClose) {
    vek::qam::testing::LogCapture logs;
    const std::string uri = server.uri({position});
    auto subscriber = subscriberOf(uri, monitorMode);
    // The monitored item reports the node's value once, whenever it is
    // created; nothing is written after it, so the queue then stays empty.
    ASSERT_EQ(events(*subscriber, 1).size(), 1u) << "the monitored item's first value";
    EXPECT_FALSE(subscriber->loanedRead());
    auto value = subscriber->createDataEntity();
    EXPECT_FALSE(subscriber->readInstance(*value, *value));
    subscriber->close();
    try {
        subscriber->close();
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Entity closed. Uri:" + uri);
    }
    EXPECT_TRUE(logs.contains("zoc.qam.opcua.internal", "Entity closed. Uri:" + uri));
    try {
        subscriber->read(0);
        FAIL() << "no exception";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Subscriber already closed");
    }
    EXPECT_THROW(subscriber->createDataEntity(), IllegalStateException);
}

TEST_F(SubscriberTest, CloseBeforeTheFactoryInitializedIsRefused) {
    vek::qam::testing::LogCapture logs;
    const std::string uri = server.uri({position});
    const std::string notInitialized = "Entity is not INITIALIZED. Uri:" + uri;
    // Built without the factory, which sets INITIALIZED once it is wrapped.
    vek::qam::ps::OpcUaSubscriber<M5, M5Impl> queued(Uri(uri), noQos, monitorMode, qam);
    vek::qam::ps::OpcUaMrvSubscriber<M5, M5Impl> mrv(Uri(uri), noQos, monitorMode, qam);
    const std::pair<const char*, std::function<void()>> closes[] = {{"queued", [&] { queued.close(); }},
                                                                    {"most recent value", [&] { mrv.close(); }}};
    for (const auto& [name, close] : closes) {
        SCOPED_TRACE(name);
        try {
            close();
            ADD_FAILURE() << "no exception";
        } catch (const IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), notInitialized);
        }
    }
    EXPECT_EQ(logs.find("zoc.qam.opcua.internal", notInitialized).size(), 2u);
    // The refused close left both open.
    EXPECT_NO_THROW(queued.read(0));
    EXPECT_NO_THROW(mrv.readMostRecent(0ms));
}

TEST_F(SubscriberTest, ListenersGetTriggeredReadsOfAllNodes) {
    auto subscriber = subscriberOf<Alt, AltImpl>(server.typeUri("AltMeasurements"), monitorMode);
    AltImpl sample;
    fill(sample, 2);
    const double t = std::floor(nowSeconds()) + 5.5;
    std::mutex mutex;
    std::vector<std::vector<double>> got;
    auto subscription = subscriber->subscribeAsync(
        DataEventFilter<Alt>(), [&](vek::qam::ps::Subscriber<Alt>&, const DataEvent<Alt>& e) {
            if (e.hasValidData() && e.getSourceTimestamp() == t) {
                std::lock_guard<std::mutex> lock(mutex);
                got.push_back(fields(*e.getData()));
            }
        });
    writeSample(server, "AltMeasurements", sample, t);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !got.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], fields(sample)) << "not all eight nodes read";
}

// Every Read of more than four nodes fails with its service result, so each
// read of an eight-node type leaves one line in the log.
class LimitedReadsTest : public ServerTest {
protected:
    LimitedReadsTest() : ServerTest(limit()) {}
    static OpcUaTestServer::Options limit() {
        OpcUaTestServer::Options options;
        options.maxNodesPerRead = 4;
        return options;
    }
    std::size_t reads(const vek::qam::testing::LogCapture& logs) const {
        return logs.find("zoc.qam.opcua.subscriber", ": read returned BadTooManyOperations").size();
    }
};

TEST_F(LimitedReadsTest, PollsLogTheServiceResultAndDeliverNothing) {
    using Alt = tamric::AltMeasurements;
    using AltImpl = generated::opcua::tamric::AltMeasurements;
    const std::string uri = server.typeUri("AltMeasurements");
    std::string nodes;
    for (const auto& node : OpcUaTestServer::fieldNodes("AltMeasurements"))
        nodes += " " + node;
    vek::qam::testing::LogCapture logs;
    std::unique_ptr<vek::qam::ps::Subscriber<Alt>> subscriber(
        vek::qam::ps::createOpcUaSubscriber<Alt, AltImpl>(Uri(uri), noQos, pollMode, qam));
    std::unique_ptr<vek::qam::ps::MrvSubscriber<Alt>> mrv(
        vek::qam::ps::createOpcUaMrvSubscriber<Alt, AltImpl>(Uri(uri), noQos, pollMode, qam));
    for (const std::string id : {"Msg:OpcUaSubscriber for nodes", "Msg:OpcUaMrvDataPoller for nodes"}) {
        SCOPED_TRACE(id);
        const std::string expected = id + nodes + ": read returned BadTooManyOperations";
        EXPECT_TRUE(eventually([&] { return logs.contains("zoc.qam.opcua.subscriber", expected); }));
        for (const auto& line : logs.find("zoc.qam.opcua.subscriber", expected)) {
            EXPECT_EQ(line.message, expected);
            EXPECT_EQ(line.level, log4cplus::ERROR_LOG_LEVEL);
        }
    }
    // No sample ever arrived, so there is no source to lose and nothing to store.
    EXPECT_TRUE(events(*subscriber, 1, 300ms).empty());
    EXPECT_TRUE(mrv->readMostRecent(0ms).empty());
}

TEST_F(LimitedReadsTest, ABurstOfNotificationsCostsOneRead) {
    vek::qam::testing::LogCapture logs;
    auto subscriber = std::unique_ptr<vek::qam::ps::Subscriber<tamric::AltMeasurements>>(
        vek::qam::ps::createOpcUaSubscriber<tamric::AltMeasurements, generated::opcua::tamric::AltMeasurements>(
            Uri(server.typeUri("AltMeasurements")), noQos, monitorMode, qam));
    // The items' first values come as they are created, one by one: let their
    // reads pass first.
    ASSERT_TRUE(eventually([&] { return reads(logs) > 0; }));
    std::size_t before = 0;
    do {
        before = reads(logs);
        std::this_thread::sleep_for(300ms);
    } while (reads(logs) != before);
    generated::opcua::tamric::AltMeasurements sample;
    fill(sample, 3);
    writeSample(server, "AltMeasurements", sample, nowSeconds() + 5);
    ASSERT_TRUE(eventually([&] { return reads(logs) > before; }));
    std::this_thread::sleep_for(300ms);
    // Eight nodes changed together: eight notifications, which arrive in one
    // or two publishes; a read for each would make eight.
    EXPECT_LE(reads(logs) - before, 3u) << "reads for one change of eight nodes";
}

TEST_F(SubscriberTest, CloseAndDestroyWhileDataFlows) {
    std::atomic<bool> flowing{true};
    std::thread feeder([&] {
        for (int i = 0; flowing; ++i) {
            server.writeDouble(position, i);
            server.writeDouble("ns=1;s=AltMeasurements.HQT_Interface_altAxis_fast_status_pos_actual", i);
            std::this_thread::sleep_for(1ms);
        }
    });
    const std::pair<const char*, Properties> modes[] = {
        {"polling", {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "5"}}},
        {"monitoring", {{"opc.ps.pollingPeriodMs", "10"}}},
    };
    // Each listener's subscription handle and count outlive its subscriber
    // (the handle keeps the queue and the listener in it), so a listener that
    // still ran after its subscriber was destroyed would show.
    struct Listened {
        std::string name;
        std::shared_ptr<std::atomic<int>> calls;
        std::unique_ptr<vek::qam::ps::Subscription> handle;
        int atDestruction = 0;
    };
    std::deque<Listened> listened;
    auto listen = [&]<class T>(vek::qam::ps::Subscriber<T>& subscriber, const std::string& name) -> Listened& {
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto handle = subscriber.subscribeAsync(
            DataEventFilter<T>(), [calls](vek::qam::ps::Subscriber<T>&, const DataEvent<T>&) { ++*calls; });
        return listened.emplace_back(Listened{name, calls, std::move(handle)});
    };
    for (int round = 0; round < 6; ++round) {
        for (const auto& [mode, properties] : modes) {
            const std::string name = "round " + std::to_string(round) + " " + mode;
            SCOPED_TRACE(name);
            auto single = subscriberOf(server.uri({position}), properties);
            auto axis = subscriberOf<Alt, AltImpl>(server.typeUri("AltMeasurements"), properties);
            auto mrv = std::unique_ptr<vek::qam::ps::MrvSubscriber<Alt>>(
                vek::qam::ps::createOpcUaMrvSubscriber<Alt, AltImpl>(Uri(server.typeUri("AltMeasurements")), noQos,
                                                                     properties, qam));
            Listened& singleListener = listen(*single, name + " single");
            Listened& axisListener = listen(*axis, name + " axis");
            // Torn down only once samples reach the listeners.
            EXPECT_TRUE(eventually([&] { return *singleListener.calls > 0 && *axisListener.calls > 0; }))
                << "no sample reached the listeners";
            if (round % 2 == 0) {
                single->close();
                axis->close();
                mrv->close();
            }
            single.reset();
            axis.reset();
            mrv.reset();
            singleListener.atDestruction = *singleListener.calls;
            axisListener.atDestruction = *axisListener.calls;
        }
    }
    std::this_thread::sleep_for(200ms);
    for (const auto& l : listened)
        EXPECT_EQ(*l.calls, l.atDestruction) << l.name << ": a listener ran after its subscriber was destroyed";
    listened.clear();

    // The client side and the server are still sound: a new subscriber gets
    // the values that keep coming.
    for (const auto& [mode, properties] : modes) {
        auto fresh = subscriberOf(server.uri({position}), properties);
        bool valid = false;
        for (int i = 0; i < 20 && !valid; ++i)
            for (auto& event : events(*fresh, 1, 200ms))
                valid = valid || event->hasValidData();
        EXPECT_TRUE(valid) << mode;
    }
    flowing = false;
    feeder.join();
}

}  // namespace
