// Values written close together reach a monitoring subscriber one by one,
// also from a server that publishes less often than it samples, where only a
// queue per monitored item keeps the values between two publishes.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OpcUaTestSupport.h"
#include "qam/ps/OpcUaPublisher.h"
#include "qam/ps/OpcUaSubscriber.h"

using namespace opcua_test;
using namespace std::chrono_literals;
using vek::qam::Uri;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::testing::OpcUaTestServer;

namespace {

using M5 = tamric::M5PosMeasurements;
using M5Impl = generated::opcua::tamric::M5PosMeasurements;

OpcUaTestServer::Options slowPublishing() {
    OpcUaTestServer::Options options;
    options.minPublishingInterval = std::chrono::milliseconds(100);
    return options;
}

class MonitoredBurstTest : public ServerTest {
protected:
    MonitoredBurstTest() : ServerTest(slowPublishing()) {}
};

TEST_F(MonitoredBurstTest, EveryValueOfABurstArrives) {
    const std::string uri = server.uri({"ns=1;s=M5PosMeasurements.position"});
    std::unique_ptr<vek::qam::ps::Subscriber<M5>> subscriber(
        vek::qam::ps::createOpcUaSubscriber<M5, M5Impl>(Uri(uri), noQos, {{"opc.ps.pollingPeriodMs", "10"}}, qam));
    std::unique_ptr<vek::qam::ps::Publisher<M5>> publisher(
        vek::qam::ps::createOpcUaPublisher<M5, M5Impl>(Uri(uri), noQos, {}, qam));
    auto sample = publisher->createDataEntity();
    // Several samples apart, so that a sampling pass delayed by a loaded
    // machine cannot merge two writes, and still two or three values to each
    // publish of the server.
    for (int i = 1; i <= 5; ++i) {
        sample->setPosition(i);
        publisher->publish(*sample, 5000ms);
        std::this_thread::sleep_for(40ms);
    }
    std::vector<double> received;
    const auto end = std::chrono::steady_clock::now() + 5000ms;
    while ((received.empty() || received.back() != 5) && std::chrono::steady_clock::now() < end) {
        std::vector<std::shared_ptr<DataEvent<M5>>> got;
        subscriber->readDataEvents(DataEventFilter<M5>(), got, 10, 100ms);
        for (const auto& e : got)
            if (e->hasValidData() && e->getData()->getPosition() != 0)  // the first value may be the initial 0
                received.push_back(e->getData()->getPosition());
    }
    EXPECT_EQ(received, (std::vector<double>{1, 2, 3, 4, 5}));
}

}  // namespace
