// A program whose "stop" listener closes a publisher just before the program
// ends, while the publisher's reliable reader (tamric_dds_ack_peer, stopped by
// the test) no longer answers and its lease has not run out: the release's
// long acknowledgment wait runs on the release thread when the program's end
// begins.
//
// Prints "ready" once its entities are made; on a line from stdin it
// publishes a sample the reader will never acknowledge, has the listener
// close the publisher, and returns from main.
//
//   tamric_dds_publisher_closed_at_exit <domain> <topic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "tamric/TamricTypeTraits.h"

int main(int argc, char** argv) {
    using Alt = tamric::AltMeasurements;
    using Sub = vek::qam::ps::Subscriber<Alt>;
    if (argc != 3)
        return 2;
    const std::string uri = std::string("dds://") + argv[1] + "/" + argv[2];
    const vek::qam::Qam::Properties noWait{{"dds.wait_for_ack.timeout_ms", "0"}};
    vek::qam::ZocFactory factory;
    // Longer than the exit drain's limit and the reader's lease.
    auto publisher = factory.getPublisher<Alt>(uri, {}, {{"dds.wait_for_ack.timeout_ms", "60000"}});
    auto stop = factory.getSubscriber<Alt>(uri + "_stop", {}, noWait);
    auto stopPublisher = factory.getPublisher<Alt>(uri + "_stop", {}, noWait);
    auto value = publisher->createDataEntity();
    std::promise<void> closed;
    bool first = true;
    auto handle = stop->subscribeAsync({}, Sub::Callback([&](Sub&, const vek::qam::ps::DataEvent<Alt>&) {
                                           if (!first)
                                               return;
                                           first = false;
                                           publisher->close();
                                           closed.set_value();
                                       }));
    std::puts("ready");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return 3;
    publisher->publish(*value, std::chrono::milliseconds(0));
    stopPublisher->publish(*value, std::chrono::seconds(1));
    closed.get_future().get();
    return 0;
}
