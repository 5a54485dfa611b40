// A listener that closes or drops a most-recent-value subscriber, for a
// sample from another process, runs on Fast DDS's receive thread, which the
// deletion of a reader of its participant waits for: the call must return at
// once, and the thread go on serving the listener. The samples come from
// tamric_dds_two_process_peer in another process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "PeerProcess.h"
#include "qam/ZocFactory.h"
#include "qam/ps/MrvSubscriber.h"
#include "qam/ps/Subscriber.h"
#include "qam/testing/DdsDomain.h"
#include "qam/testing/Watchdog.h"
#include "tamric/TamricTypeTraits.h"

namespace {

using namespace std::chrono_literals;
using T = tamric::AltMeasurements;
using tamric_dds_peer::Peer;

class MrvReleasedInACallback : public ::testing::TestWithParam<const char*> {};

TEST_P(MrvReleasedInACallback, ReturnsAndTheReceiveThreadGoesOn) {
    const bool drop = std::string(GetParam()) == "drop";
    const int domain = vek::qam::testing::reserveDdsDomainId();
    const std::string topic = GetParam();
    const std::string base = "dds://" + std::to_string(domain) + "/" + topic;
    const vek::qam::Qam::Properties properties{{"dds.wait_for_ack.timeout_ms", "0"}};
    vek::qam::ZocFactory factory;
    std::unique_ptr<vek::qam::ps::MrvSubscriber<T>> mrv = factory.getMrvSubscriber<T>(base + "_mrv", {}, properties);
    auto subscriber = factory.getSubscriber<T>(base + "_trigger", {}, properties);

    std::atomic<int> calls{0};
    std::promise<void> released, servedAgain;
    auto handle = subscriber->subscribeAsync({}, [&](vek::qam::ps::Subscriber<T>&, const vek::qam::ps::DataEvent<T>&) {
        const int call = ++calls;
        if (call == 1) {
            if (drop)
                mrv.reset();
            else
                mrv->close();
            released.set_value();
        } else if (call == 2) {
            servedAgain.set_value();
        }
    });
    Peer trigger("tamric_dds_two_process_peer", domain, topic + "_trigger");
    vek::qam::testing::runWithin(60s, std::string("an MRV subscriber ") + (drop ? "dropped" : "closed") +
                                          " in a callback on the receive thread",
                                 [&] { released.get_future().get(); });
    vek::qam::testing::runWithin(10s, "the next sample from the other process",
                                 [&] { servedAgain.get_future().get(); });

    handle->close();
    subscriber->close();
    const int status = trigger.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Both, MrvReleasedInACallback, ::testing::Values("close", "drop"));

}  // namespace
