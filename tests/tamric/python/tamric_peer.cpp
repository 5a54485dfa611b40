// The compiled end of the Python tests of ModTamric: publishes or subscribes
// one measurement type through the qam core by URI, exactly as a C++
// application would, so what Python publishes is checked by a C++ subscriber
// of the real plug-in and the reverse. Every field gets a value of its own, so
// a field mapped onto another, a float widened or narrowed on the way, or an
// integer that wraps shows up as a difference.
//
//   tamric_peer describe
//       one line per type, in catalogue order:
//       TYPE KIND:Accessor:field=value ...   (the value this peer sends and
//       expects)
//   tamric_peer publish URI TYPE [--timestamp=SECONDS] [key=value ...]
//       prints "ready", then publishes the type's values every 50 ms until its
//       standard input closes (at most 60 s)
//   tamric_peer subscribe URI TYPE [key=value ...]
//       prints "ready", waits for a sample holding the type's values and
//       prints  ts=SOURCE_TIMESTAMP Accessor=value ...  then exits 0; after
//       60 s it prints the last sample it saw to standard error and exits 1.
//       (A middleware may first report the values it held before: OPC UA
//       reports the nodes' values when it starts monitoring them.)
//
// key=value arguments are properties handed to the qam factory.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qam/ZocFactory.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "tamric/MeasurementCatalog.h"
#include "tamric/Measurements.h"
#include "tamric/TamricTypeTraits.h"

namespace {

using namespace std::chrono_literals;
using Properties = vek::qam::Qam::Properties;

// The value of field `field` of the type at catalogue position `type`: far
// from zero, different for every field and type, and for float a value that
// single precision rounds.
template <class F>
F valueOf(int type, int field);
template <>
uint32_t valueOf<uint32_t>(int type, int field) { return 4000000000u + 1000u * type + field; }
template <>
int32_t valueOf<int32_t>(int type, int field) { return -2000000000 + 1000 * type + field; }
template <>
uint8_t valueOf<uint8_t>(int type, int field) { return static_cast<uint8_t>(200 + 7 * type + field); }
template <>
float valueOf<float>(int type, int field) { return static_cast<float>(type * 100 + field + 0.3); }
template <>
double valueOf<double>(int type, int field) { return type * 100 + field + 0.1; }

std::string text(uint32_t v) { return std::to_string(v); }
std::string text(int32_t v) { return std::to_string(v); }
std::string text(uint8_t v) { return std::to_string(static_cast<unsigned>(v)); }
std::string text(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}
std::string text(float v) { return text(static_cast<double>(v)); }

template <class T>
struct Measurement;

// Per type: its catalogue position, and the fields written, printed and filled.
enum TypeIndex {
#define TYPE_INDEX(Type, Fields) k##Type,
    TAMRIC_MEASUREMENTS(TYPE_INDEX)
#undef TYPE_INDEX
};

#define FIELD_DESCRIBE(Kind, FieldType, Accessor, field) \
    line += " " #Kind ":" #Accessor ":" #field "=" + text(valueOf<FieldType>(index, fieldIndex++));
#define FIELD_FILL(Kind, FieldType, Accessor, field) data.set##Accessor(valueOf<FieldType>(index, fieldIndex++));
#define FIELD_PRINT(Kind, FieldType, Accessor, field) line += " " #Accessor "=" + text(data.get##Accessor());
#define FIELD_MATCH(Kind, FieldType, Accessor, field) \
    same = same && data.get##Accessor() == valueOf<FieldType>(index, fieldIndex++);

#define MEASUREMENT(Type, Fields)                                  \
    template <>                                                    \
    struct Measurement<tamric::Type> {                             \
        static constexpr int index = k##Type;                      \
        static std::string describe() {                            \
            std::string line = #Type;                              \
            int fieldIndex = 0;                                    \
            Fields(FIELD_DESCRIBE) return line;                    \
        }                                                          \
        static void fill(tamric::Type& data) {                     \
            int fieldIndex = 0;                                    \
            Fields(FIELD_FILL)                                     \
        }                                                          \
        static std::string print(const tamric::Type& data) {       \
            std::string line;                                      \
            Fields(FIELD_PRINT) return line;                       \
        }                                                          \
        static bool matches(const tamric::Type& data) {            \
            bool same = true;                                      \
            int fieldIndex = 0;                                    \
            Fields(FIELD_MATCH) return same;                       \
        }                                                          \
    };
TAMRIC_MEASUREMENTS(MEASUREMENT)
#undef MEASUREMENT
#undef FIELD_MATCH
#undef FIELD_PRINT
#undef FIELD_FILL
#undef FIELD_DESCRIBE

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// True once the parent has closed our standard input (or it never was open).
bool stdinClosed(std::chrono::milliseconds wait) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[64];
    return ::read(STDIN_FILENO, buf, sizeof buf) <= 0;
}

template <class T>
int publish(const std::string& uri, const Properties& props, bool withTimestamp, double timestamp) {
    vek::qam::ZocFactory factory;
    auto publisher = factory.getPublisher<T>(uri, {}, props);
    auto data = publisher->createDataEntity();
    Measurement<T>::fill(*data);
    say("ready");
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        if (withTimestamp)
            publisher->publish(timestamp, *data, 1000ms);
        else
            publisher->publish(*data, 1000ms);
        if (stdinClosed(50ms)) break;
    }
    publisher->close();
    return 0;
}

template <class T>
int subscribe(const std::string& uri, const Properties& props) {
    vek::qam::ZocFactory factory;
    auto subscriber = factory.getSubscriber<T>(uri, {}, props);
    say("ready");
    const vek::qam::ps::DataEventFilter<T> any;
    std::string last = "none";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<std::shared_ptr<vek::qam::ps::DataEvent<T>>> events;
        subscriber->readDataEvents(any, events, 1, 200ms);
        for (const auto& event : events) {
            if (!event->hasValidData() || !event->getData()) continue;
            const std::string line = "ts=" + text(event->getSourceTimestamp()) + Measurement<T>::print(*event->getData());
            if (!Measurement<T>::matches(*event->getData())) {
                last = line;
                continue;
            }
            say(line);
            subscriber->close();
            return 0;
        }
    }
    subscriber->close();
    std::fprintf(stderr, "no sample with the values within 60 s; the last: %s\n", last.c_str());
    return 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tamric_peer describe\n"
                 "       tamric_peer publish URI TYPE [--timestamp=SECONDS] [key=value ...]\n"
                 "       tamric_peer subscribe URI TYPE [key=value ...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "describe") {
#define DESCRIBE(Type, Fields) say(Measurement<tamric::Type>::describe());
        TAMRIC_MEASUREMENTS(DESCRIBE)
#undef DESCRIBE
        return 0;
    }
    if (args.size() < 3 || (args[0] != "publish" && args[0] != "subscribe")) return usage();
    const std::string& uri = args[1];
    const std::string& type = args[2];
    Properties props;
    bool withTimestamp = false;
    double timestamp = 0;
    for (std::size_t i = 3; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--timestamp=", 0) == 0) {
            withTimestamp = true;
            timestamp = std::stod(a.substr(std::strlen("--timestamp=")));
            continue;
        }
        const auto eq = a.find('=');
        if (eq == std::string::npos) return usage();
        props[a.substr(0, eq)] = a.substr(eq + 1);
    }
    try {
#define RUN(Type, Fields)                                                                   \
    if (type == #Type)                                                                      \
        return args[0] == "publish" ? publish<tamric::Type>(uri, props, withTimestamp, timestamp) \
                                    : subscribe<tamric::Type>(uri, props);
        TAMRIC_MEASUREMENTS(RUN)
#undef RUN
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tamric_peer: %s\n", e.what());
        return 3;
    }
    std::fprintf(stderr, "unknown type %s\n", type.c_str());
    return 2;
}
