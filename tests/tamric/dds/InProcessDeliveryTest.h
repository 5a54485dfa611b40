#pragma once
// What the tests of deliveries within one process share: publishers and
// subscribers of the plug-in on the test's DDS core, each on a topic of the
// test's own named by a suffix, and numbered samples.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "SubscriberTestSupport.h"
#include "qam/ps/Publisher.h"

extern "C" vek::qam::ps::Publisher<tamric::AltMeasurements>* generated_dds_Publisher_tamric_AltMeasurements(
    const std::shared_ptr<vek::qam::DdsQam>&, const vek::qam::Uri&, const QosList&, const vek::qam::Qam::Properties&);

namespace tamric_dds_inprocess_test {

using namespace tamric_dds_sub_test;
using vek::qam::ps::DataEventFilter;
using vek::qam::ps::Subscription;
using T = tamric::AltMeasurements;
using Sub = vek::qam::ps::Subscriber<T>;
using Pub = vek::qam::ps::Publisher<T>;
using Event = vek::qam::ps::DataEvent<T>;
using Handle = std::unique_ptr<Subscription>;

// The number a sample was published with.
inline int number(const Event& event) {
    return static_cast<int>(event.getData()->getHQT_Interface_altAxis_status_status());
}

class InProcessDeliveryTest : public DdsTest {
protected:
    vek::qam::Uri topicUri(const std::string& suffix) const { return vek::qam::Uri(uri().string() + "_" + suffix); }

    std::unique_ptr<Sub> subscriberOf(const std::string& suffix) {
        return std::unique_ptr<Sub>(AltMeasurementsKind::subscriberFactory(core, topicUri(suffix), {}, {}));
    }

    std::unique_ptr<Pub> publisherOf(const std::string& suffix) {
        return std::unique_ptr<Pub>(generated_dds_Publisher_tamric_AltMeasurements(
            core, topicUri(suffix), {}, {{"dds.wait_for_ack.timeout_ms", "0"}}));
    }

    static void publish(Pub& publisher, int n) {
        auto value = publisher.createDataEntity();
        value->setHQT_Interface_altAxis_status_status(static_cast<std::uint32_t>(n));
        publisher.publish(*value, 1s);
    }
};

}  // namespace tamric_dds_inprocess_test
