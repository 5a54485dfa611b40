// A program whose DDS publisher and subscriber (made by the qam core by URI)
// are released after main has returned, in one of the ways a C++ program
// may hold them; its exit status must be 0 whichever it is.
//
//   tamric_dds_released_after_main <domain> <form>
//   form: unique (namespace-scope std::unique_ptr), shared (namespace-scope
//         std::shared_ptr), static (function-local static), atexit (closed
//         and released from a std::atexit handler)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/ps/Subscription.h"
#include "tamric/TamricTypeTraits.h"

namespace {

using T = tamric::AltMeasurements;
using namespace std::chrono_literals;

struct Entities {
    std::unique_ptr<vek::qam::ps::Publisher<T>> publisher;
    std::unique_ptr<vek::qam::ps::Subscriber<T>> subscriber;
    std::unique_ptr<vek::qam::ps::Subscription> subscription;
};

std::unique_ptr<Entities> uniqueHeld;
std::shared_ptr<Entities> sharedHeld;
Entities* atexitHeld = nullptr;

Entities& staticHeld() {
    static Entities entities;
    return entities;
}

// Publishes until the subscriber's listener has had one sample, so that
// every entity has run its operations on this thread before it outlives
// main.
bool exchangeOne(const std::string& uri, Entities& entities) {
    vek::qam::ZocFactory factory;
    const vek::qam::Qam::Properties properties{{"dds.wait_for_ack.timeout_ms", "1000"}};
    entities.subscriber = factory.getSubscriber<T>(uri, {}, properties);
    entities.publisher = factory.getPublisher<T>(uri, {}, properties);
    auto received = std::make_shared<std::promise<void>>();
    auto arrived = received->get_future();
    entities.subscription = entities.subscriber->subscribeAsync(
        {}, [received, once = std::make_shared<std::once_flag>()](vek::qam::ps::Subscriber<T>&,
                                                                  const vek::qam::ps::DataEvent<T>&) {
            std::call_once(*once, [&] { received->set_value(); });
        });
    auto value = entities.publisher->createDataEntity();
    for (int attempt = 0; attempt < 200; ++attempt) {
        entities.publisher->publish(*value, 0ms);
        if (arrived.wait_for(100ms) == std::future_status::ready)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string uri = std::string("dds://") + argv[1] + "/after_main";
    const std::string form = argv[2];
    Entities* entities = nullptr;
    if (form == "unique") {
        uniqueHeld = std::make_unique<Entities>();
        entities = uniqueHeld.get();
    } else if (form == "shared") {
        sharedHeld = std::make_shared<Entities>();
        entities = sharedHeld.get();
    } else if (form == "static") {
        entities = &staticHeld();
    } else if (form == "atexit") {
        atexitHeld = new Entities;
        entities = atexitHeld;
        std::atexit([] {
            atexitHeld->subscription->close();
            atexitHeld->subscriber->close();
            atexitHeld->publisher->close();
            delete atexitHeld;
        });
    } else {
        return 2;
    }
    if (!exchangeOne(uri, *entities)) {
        std::fprintf(stderr, "no sample\n");
        return 3;
    }
    std::puts("exchanged");
    return 0;
}
