// A program whose callbacks end the thread that runs them, and whose end
// comes while a delivery of samples it published itself still runs and lets
// go of the last owners of subscribers. Later samples of the process must
// still be delivered (status 1 and "lost" if not), the subscribers must be
// released before the libraries they need are torn down, and the program must
// end with status 0.
//
// The waiting callback is let go by an exit handler registered last, so that
// it goes on only once the program's end has begun.
//
//   tamric_dds_exit_drain_program <domain> <topic>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "tamric/TamricTypeTraits.h"

namespace {

using Alt = tamric::AltMeasurements;
using Sub = vek::qam::ps::Subscriber<Alt>;
using Handle = std::unique_ptr<vek::qam::ps::Subscription>;

std::promise<void> ending;

const vek::qam::Qam::Properties properties{{"dds.wait_for_ack.timeout_ms", "0"}};

// A subscriber known only to the handle its callback holds, with the handles
// of others subscribers known only to them: the callback waits for wait, then
// lets go of them all, and so of the subscribers.
void subscribeDroppingItself(vek::qam::ZocFactory& factory, const std::string& uri, int others,
                             std::shared_future<void> wait, std::shared_ptr<std::promise<void>> entered) {
    auto holders = std::make_shared<std::vector<Handle>>();
    for (int i = 0; i <= others; ++i) {
        std::unique_ptr<Sub> application = factory.getSubscriber<Alt>(uri + std::to_string(i), {}, properties);
        holders->push_back(application->subscribeAsync({}, Sub::Callback([](Sub&, const vek::qam::ps::DataEvent<Alt>&) {})));
    }
    std::unique_ptr<Sub> application = factory.getSubscriber<Alt>(uri, {}, properties);
    holders->push_back(application->subscribeAsync(
        {}, Sub::Callback([holders, wait, entered](Sub&, const vek::qam::ps::DataEvent<Alt>&) {
            if (holders->empty())
                return;
            entered->set_value();
            wait.wait();
            holders->clear();
        })));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string uri = std::string("dds://") + argv[1] + "/" + argv[2];
    vek::qam::ZocFactory factory;
    auto publisher = factory.getPublisher<Alt>(uri, {}, properties);
    auto value = publisher->createDataEntity();

    // A callback ending its thread (a forced unwind through the delivery).
    {
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> endedSeen = ended->get_future();
        std::unique_ptr<Sub> quitting = factory.getSubscriber<Alt>(uri + "quit", {}, properties);
        auto quitPublisher = factory.getPublisher<Alt>(uri + "quit", {}, properties);
        Handle h = quitting->subscribeAsync({}, Sub::Callback([ended](Sub&, const vek::qam::ps::DataEvent<Alt>&) {
                                                ended->set_value();
                                                ::pthread_exit(nullptr);
                                            }));
        quitPublisher->publish(*value, std::chrono::seconds(1));
        endedSeen.get();
        h.reset();
        quitting->close();
        quitPublisher->close();
    }

    // Both kinds of work to the end: a delivery that lets go of its subscriber.
    std::promise<void> nothing;
    nothing.set_value();
    auto firstEntered = std::make_shared<std::promise<void>>();
    std::future<void> first = firstEntered->get_future();
    subscribeDroppingItself(factory, uri, 0, nothing.get_future().share(), firstEntered);
    publisher->publish(*value, std::chrono::seconds(1));
    if (first.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::puts("lost");
        return 1;
    }

    auto lastEntered = std::make_shared<std::promise<void>>();
    std::future<void> last = lastEntered->get_future();
    subscribeDroppingItself(factory, uri, 6, ending.get_future().share(), lastEntered);
    publisher->publish(*value, std::chrono::seconds(1));
    last.get();
    std::atexit([] { ending.set_value(); });
    publisher->close();
    return 0;
}
