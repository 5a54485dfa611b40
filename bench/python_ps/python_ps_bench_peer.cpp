// The compiled ends of the Python publish/subscribe benchmark:
//   python_ps_bench_peer publish <uri> <count>
//       waits for subscribers to connect, prints "started <seconds>", publishes
//       count AltAz samples as fast as the publisher takes them (source time =
//       index), then exits;
//   python_ps_bench_peer subscribe <uri> <count>
//       a C++ listener counts the samples; prints "ready" once subscribed and,
//       when count arrived or nothing came for two seconds, "<received>
//       <seconds of the last receipt>".
// Times are seconds of the system's monotonic clock, which every process of
// the benchmark shares (Python's time.monotonic()).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "qam/ZocFactory.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "vorel/DataTypes.h"
#include "vorel/VorelTypeTraits.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string secondsOf(Clock::time_point t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(t.time_since_epoch()).count());
    return text;
}

int publish(const std::string& uri, long count) {
    vek::qam::ZocFactory factory;
    auto publisher = factory.getPublisher<vorel::AltAz>(uri, {}, {{"yrk.ps.slowJoinerDelayMs", "1000"}});
    auto sample = publisher->createDataEntity();
    sample->setAz(1.0);  // a sample travels only with every field set
    std::cout << "started " << secondsOf(Clock::now()) << std::endl;
    for (long i = 0; i < count; ++i) {
        sample->setAlt(static_cast<double>(i));
        publisher->publish(static_cast<double>(i), *sample, std::chrono::milliseconds(5000));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    publisher->close();
    return 0;
}

int subscribe(const std::string& uri, long count) {
    vek::qam::ZocFactory factory;
    auto subscriber = factory.getSubscriber<vorel::AltAz>(uri, {}, {});
    std::atomic<long> received{0};
    std::atomic<Clock::rep> last{0};
    auto subscription = subscriber->subscribeAsync(
        vek::qam::ps::DataEventFilter<vorel::AltAz>(),
        [&](vek::qam::ps::Subscriber<vorel::AltAz>&, const vek::qam::ps::DataEvent<vorel::AltAz>& event) {
            (void)event.getData()->getAlt();
            last = Clock::now().time_since_epoch().count();
            ++received;
        });
    std::cout << "ready" << std::endl;
    long seen = -1;
    auto idleSince = Clock::now();
    while (received < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (received != seen) {
            seen = received;
            idleSince = Clock::now();
        } else if (Clock::now() - idleSince > std::chrono::seconds(seen > 0 ? 2 : 30)) {
            break;
        }
    }
    subscription->close();
    subscriber->close();
    std::cout << received << " " << secondsOf(Clock::time_point(Clock::duration(last))) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " publish|subscribe <uri> <count>\n";
        return 2;
    }
    const std::string mode = argv[1];
    try {
        return mode == "publish" ? publish(argv[2], std::atol(argv[3])) : subscribe(argv[2], std::atol(argv[3]));
    } catch (const std::exception& e) {
        std::cerr << "peer failed: " << e.what() << "\n";
        return 1;
    }
}
