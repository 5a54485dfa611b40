// A program that calls std::exit(0) from a callback of the plug-in, on the
// kind of thread its argument names:
//   delivery  a listener of samples published in the process: a thread of
//             the plug-in's delivery pool;
//   receive   a listener of samples from another process (the test runs
//             tamric_dds_two_process_peer): Fast DDS's receive thread;
//   poll      a poll's callback: the program's main thread;
//   release   the destruction of what a listener holds, once a listener of
//             another subscriber has closed its handle: the release thread.
// A listener or a poll's callback exits on its third sample. The program
// prints "exiting" just before it calls the exit; "no exit" and status 1
// when none came within a minute.
//
//   tamric_dds_exit_from_callback <domain> <topic> <thread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "tamric/TamricTypeTraits.h"

namespace {

using Alt = tamric::AltMeasurements;
using Sub = vek::qam::ps::Subscriber<Alt>;
using Event = vek::qam::ps::DataEvent<Alt>;

const vek::qam::Qam::Properties properties{{"dds.wait_for_ack.timeout_ms", "0"}};

[[noreturn]] void exitHere() {
    std::puts("exiting");
    std::fflush(stdout);
    std::exit(0);
}

void exitOnThirdSample(Sub&, const Event&) {
    static std::atomic<int> seen{0};
    if (++seen == 3)
        exitHere();
}

struct ExitOnDestruction {
    ~ExitOnDestruction() { exitHere(); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const std::string uri = std::string("dds://") + argv[1] + "/" + argv[2];
    const std::string thread = argv[3];
    vek::qam::ZocFactory factory;
    std::unique_ptr<Sub> subscriber = factory.getSubscriber<Alt>(uri, {}, properties);
    std::unique_ptr<vek::qam::ps::Publisher<Alt>> publisher;
    if (thread != "receive")
        publisher = factory.getPublisher<Alt>(uri, {}, properties);

    std::unique_ptr<vek::qam::ps::Subscription> handle;
    std::unique_ptr<Sub> other;
    std::shared_ptr<vek::qam::ps::Subscription> otherHandle;
    if (thread == "delivery" || thread == "receive") {
        handle = subscriber->subscribeAsync({}, Sub::Callback(exitOnThirdSample));
    } else if (thread == "poll") {
        handle = subscriber->subscribe({}, Sub::Callback(exitOnThirdSample));
    } else if (thread == "release") {
        other = factory.getSubscriber<Alt>(uri + "_other", {}, properties);
        otherHandle = other->subscribeAsync(
            {}, Sub::Callback([held = std::make_shared<ExitOnDestruction>()](Sub&, const Event&) {}));
        handle = subscriber->subscribeAsync({}, Sub::Callback([&otherHandle](Sub&, const Event&) {
                                                 otherHandle->close();
                                             }));
    } else {
        return 2;
    }
    if (publisher) {
        auto value = publisher->createDataEntity();
        for (int i = 0; i < 3; ++i)
            publisher->publish(*value, std::chrono::seconds(1));
    }
    if (thread == "poll")
        subscriber->poll(0, std::chrono::minutes(1));
    else
        std::this_thread::sleep_for(std::chrono::minutes(1));
    std::puts("no exit");
    return 1;
}
