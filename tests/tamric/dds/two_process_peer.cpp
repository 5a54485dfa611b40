// The publishing side of the two-process test: publishes numbered
// AltMeasurements through the plug-in (made by the qam core) until its stdin
// closes, so that the subscriber in the other process sees samples whenever
// discovery has matched them.
//
//   tamric_dds_two_process_peer <domain> <topic>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "tamric/TamricTypeTraits.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string uri = std::string("dds://") + argv[1] + "/" + argv[2];
    vek::qam::ZocFactory factory;
    auto publisher = factory.getPublisher<tamric::AltMeasurements>(uri, {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    auto value = publisher->createDataEntity();
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        done = true;
    });
    for (uint32_t n = 1; !done; ++n) {
        value->setHQT_Interface_altAxis_status_status(n);
        value->setHQT_Interface_altAxis_status_error_code(-static_cast<int32_t>(n));
        value->setHQT_Interface_altAxis_fast_status_vel_ref(0.5f);
        value->setHQT_Interface_altAxis_fast_commands_command_byte_0(static_cast<uint8_t>(n));
        publisher->publish(1000.0 + n, *value, std::chrono::milliseconds(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    watcher.join();
    publisher->close();
    return 0;
}
