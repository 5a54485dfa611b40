// Helper process of the Python tests: a compiled program on the other end of a
// Python publisher or subscriber, through the qam core by URI.
//   vorel_python_peer publish <Type> <uri> <count>
//       publishes probes (the sample of seed 0, source time -1, -2, ...) every
//       20 ms until a line arrives on its standard input, then the samples of
//       seeds 1..count, source time 1000 + seed;
//   vorel_python_peer subscribe <Type> <uri> <count> <timeoutMs>
//       prints "ready", then "connected" when the first probe (source time
//       below 0) arrives, then one line per other event received: the source
//       time and the sample as text; exits 0 when count events arrived, 3
//       otherwise.
// A subscriber connects to a publisher some time after both exist, and what
// is published before is lost; the probes tell the other end when it can
// start, so no side waits a fixed time.
// The values of a seed and the text of a sample follow the rules in
// vorel_catalogue.py (the Python side computes the same).
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qam/ZocFactory.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "vorel/DataTypes.h"
#include "vorel/VorelTypeTraits.h"

namespace {

std::string number(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

double doubleOf(int seed, int index) { return seed * 100 + index + 0.25; }
bool boolOf(int seed, int index) { return (seed + index) % 2 == 1; }
std::string stringOf(int seed, int index) {
    return "s" + std::to_string(seed) + "-" + std::to_string(index) + "-\xc3\xa9";
}
int enumOf(int seed, int index) { return (seed + index) % 2; }

// Nested entities: filled and written through their own accessors.
void fillNested(qelif::CommonSvParameters& common, int seed, int index) {
    common.setTimestamp(seed * 100 + index + 0.5);
    common.setQuality((seed + index) % 2 == 0);
    common.setDisplay_value("c" + std::to_string(seed) + "-" + std::to_string(index));
}
void fillNested(vorel::PointingCorrection& correction, int seed, int index) {
    int j = 0;
#define PEER_FILL_CORRECTION(Kind, FieldType, Accessor, field) \
    correction.set##Accessor(seed * 1000 + index * 10 + j + 0.125); \
    ++j;
    VOREL_POINTINGCORRECTION_FIELDS(PEER_FILL_CORRECTION)
#undef PEER_FILL_CORRECTION
}
void textOf(std::string& out, const std::string& prefix, const qelif::CommonSvParameters& common) {
    out += prefix + ".timestamp=" + number(common.getTimestamp()) + ";";
    out += prefix + ".quality=" + (common.getQuality() ? "1" : "0") + ";";
    out += prefix + ".display_value=" + common.getDisplay_value() + ";";
}
void textOf(std::string& out, const std::string& prefix, const vorel::PointingCorrection& correction) {
#define PEER_TEXT_CORRECTION(Kind, FieldType, Accessor, field) \
    out += prefix + "." #field "=" + number(correction.get##Accessor()) + ";";
    VOREL_POINTINGCORRECTION_FIELDS(PEER_TEXT_CORRECTION)
#undef PEER_TEXT_CORRECTION
}

#define PEER_FILL_DOUBLE(Accessor) sample.set##Accessor(doubleOf(seed, index));
#define PEER_FILL_BOOL(Accessor) sample.set##Accessor(boolOf(seed, index));
#define PEER_FILL_STRING(Accessor) sample.set##Accessor(stringOf(seed, index));
#define PEER_FILL_ENUM(Accessor) \
    sample.set##Accessor(static_cast<std::decay_t<decltype(sample.get##Accessor())>>(enumOf(seed, index)));
#define PEER_FILL_ENTITY(Accessor) fillNested(*sample.get##Accessor(), seed, index);
#define PEER_FILL_FIELD(Kind, FieldType, Accessor, field) PEER_FILL_##Kind(Accessor) ++index;

#define PEER_TEXT_DOUBLE(Accessor, field) out += #field "=" + number(sample.get##Accessor()) + ";";
#define PEER_TEXT_BOOL(Accessor, field) out += #field "=" + std::string(sample.get##Accessor() ? "1" : "0") + ";";
#define PEER_TEXT_STRING(Accessor, field) out += #field "=" + sample.get##Accessor() + ";";
#define PEER_TEXT_ENUM(Accessor, field) out += #field "=" + std::to_string(static_cast<int>(sample.get##Accessor())) + ";";
#define PEER_TEXT_ENTITY(Accessor, field) textOf(out, #field, *sample.get##Accessor());
#define PEER_TEXT_FIELD(Kind, FieldType, Accessor, field) PEER_TEXT_##Kind(Accessor, field)

template <class T>
struct Sample;

#define PEER_SAMPLE(Type, Fields, typeHash)                   \
    template <>                                               \
    struct Sample<vorel::Type> {                              \
        static void fill(vorel::Type& sample, int seed) {     \
            int index = 0;                                    \
            Fields(PEER_FILL_FIELD)                           \
        }                                                     \
        static std::string text(const vorel::Type& sample) {  \
            std::string out;                                  \
            Fields(PEER_TEXT_FIELD)                           \
            return out;                                       \
        }                                                     \
    };
VOREL_DATA_TYPES(PEER_SAMPLE)

template <class T>
int publish(const std::string& uri, int count) {
    vek::qam::ZocFactory factory;
    auto publisher = factory.getPublisher<T>(uri, {}, {});
    auto probe = publisher->createDataEntity();
    Sample<T>::fill(*probe, 0);
    pollfd input{STDIN_FILENO, POLLIN, 0};
    for (int k = 1; poll(&input, 1, 20) == 0; ++k)
        publisher->publish(-static_cast<double>(k), *probe, std::chrono::milliseconds(1000));
    for (int seed = 1; seed <= count; ++seed) {
        auto sample = publisher->createDataEntity();
        Sample<T>::fill(*sample, seed);
        publisher->publish(1000.0 + seed, *sample, std::chrono::milliseconds(1000));
    }
    // Let the last publications leave before the socket closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    publisher->close();
    return 0;
}

template <class T>
int subscribe(const std::string& uri, int count, int timeoutMs) {
    vek::qam::ZocFactory factory;
    auto subscriber = factory.getSubscriber<T>(uri, {}, {});
    std::cout << "ready" << std::endl;
    std::vector<std::shared_ptr<vek::qam::ps::DataEvent<T>>> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool connected = false;
    while (static_cast<int>(events.size()) < count && std::chrono::steady_clock::now() < deadline) {
        std::vector<std::shared_ptr<vek::qam::ps::DataEvent<T>>> read;
        subscriber->readDataEvents(vek::qam::ps::DataEventFilter<T>(), read, 1, std::chrono::milliseconds(50));
        for (auto& event : read) {
            if (event->getSourceTimestamp() >= 0) {
                events.push_back(std::move(event));
            } else if (!connected) {
                connected = true;
                std::cout << "connected" << std::endl;
            }
        }
    }
    for (const auto& event : events)
        std::cout << number(event->getSourceTimestamp()) << " " << Sample<T>::text(*event->getData()) << "\n";
    std::cout.flush();
    subscriber->close();
    return static_cast<int>(events.size()) == count ? 0 : 3;
}

using Run = std::function<int(const std::string& mode, const std::string& uri, int count, int timeoutMs)>;

template <class T>
int run(const std::string& mode, const std::string& uri, int count, int timeoutMs) {
    return mode == "publish" ? publish<T>(uri, count) : subscribe<T>(uri, count, timeoutMs);
}

const std::map<std::string, Run>& runs() {
    static const std::map<std::string, Run> table = {
#define PEER_RUN(Type, Fields, typeHash) {#Type, run<vorel::Type>},
        VOREL_DATA_TYPES(PEER_RUN)
#undef PEER_RUN
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: " << argv[0] << " publish|subscribe <Type> <uri> <count> [timeoutMs]\n";
        return 2;
    }
    const std::string mode = argv[1];
    const auto entry = runs().find(argv[2]);
    if ((mode != "publish" && mode != "subscribe") || entry == runs().end()) {
        std::cerr << "unknown mode or type\n";
        return 2;
    }
    try {
        return entry->second(mode, argv[3], std::atoi(argv[4]), argc > 5 ? std::atoi(argv[5]) : 10000);
    } catch (const std::exception& e) {
        std::cerr << "peer failed: " << e.what() << "\n";
        return 1;
    }
}
