// One slow node of an endpoint (the test server's Slow.double answers after
// 1.5 s) must cost only the calls that name it: while a publisher or a poller
// of it times out again and again and its answers arrive late, a subscriber
// and a publisher of another type on the same endpoint stay connected and
// every value reaches the subscriber.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/OpcUaPublisher.h"
#include "qam/ps/OpcUaSubscriber.h"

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
    void expectOthersUnaffected(const std::function<void()>& slowStep, int rounds) {
        auto subscriber = subscriberOf(otherUri, {{"opc.ps.pollingPeriodMs", "20"}});
        auto publisher = publisherOf(otherUri);
        auto sample = publisher->createDataEntity();
        for (int i = 1; i <= rounds; ++i) {
            SCOPED_TRACE("round " + std::to_string(i));
            slowStep();
            sample->setPosition(i);
            ASSERT_NO_THROW(publisher->publish(*sample, 5000ms));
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
    // The poller had at most one read nobody waited for at the server.
    const int atClose = server.slowCalls();
    std::this_thread::sleep_for(3200ms);
    EXPECT_LE(server.slowCalls() - atClose, 1);
}

}  // namespace
