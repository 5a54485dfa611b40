// Helper process of the two-process test: publishes AltAz samples filled with
// the seeds 1..count on the URI given, then exits 0.
//   yrk_subscriber_peer <uri> <count>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "VorelTestTypes.h"
#include "YrkTestSupport.h"
#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <uri> <count>\n";
        return 2;
    }
    try {
        const std::string uri = argv[1];
        const int count = std::atoi(argv[2]);
        vek::qam::ZocFactory factory;
        auto publisher = factory.getPublisher<vorel::AltAz>(uri, {}, {{"yrk.ps.slowJoinerDelayMs", "1000"}});
        for (int seed = 1; seed <= count; ++seed) {
            auto sample = publisher->createDataEntity();
            yrktest::fill(*sample, seed);
            publisher->publish(1000.0 + seed, *sample, std::chrono::milliseconds(1000));
        }
        // Let the last publications leave before the sockets close.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        publisher->close();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "peer failed: " << e.what() << "\n";
        return 1;
    }
}
