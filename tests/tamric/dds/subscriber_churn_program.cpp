// Creates a DDS subscriber (made by the qam core by URI), reads one sample,
// closes it, round after round, with no other DDS entity open in the process;
// the samples come from tamric_dds_two_process_peer in another process.
// Exit status 0 when every round got its sample.
//
//   tamric_dds_subscriber_churn <domain> <topic> <rounds>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qam/ZocFactory.h"
#include "qam/ps/Subscriber.h"
#include "tamric/TamricTypeTraits.h"

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    using T = tamric::AltMeasurements;
    const std::string uri = std::string("dds://") + argv[1] + "/" + argv[2];
    const int rounds = std::atoi(argv[3]);
    vek::qam::ZocFactory factory;
    for (int round = 0; round < rounds; ++round) {
        auto subscriber = factory.getSubscriber<T>(uri, {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
        std::vector<std::shared_ptr<vek::qam::ps::DataEvent<T>>> events;
        subscriber->readDataEvents({}, events, 1, std::chrono::seconds(20));
        if (events.empty()) {
            std::fprintf(stderr, "round %d: no sample\n", round);
            return 3;
        }
        subscriber->close();
    }
    return 0;
}
