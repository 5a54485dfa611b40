#pragma once
// Shared helpers of the subscriber queue tests.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FakeSamples.h"
#include "qam/ps/qos/QoS.h"
#include "qam/ps/queue/detail/QueuedSubscriberImpl.h"
#include "qam/testing/CerrCapture.h"

namespace queue_test {

using Engine = vek::qam::ps::queue::detail::QueuedSubscriberImpl<Sample, SampleImpl>;
using KeyedEngine = vek::qam::ps::queue::detail::QueuedSubscriberImpl<Keyed, KeyedImpl>;
using Filter = vek::qam::ps::DataEventFilter<Sample>;
using Event = vek::qam::ps::DataEvent<Sample>;
using Events = std::vector<std::shared_ptr<Event>>;
using State = vek::qam::ps::InstanceState;
using InstanceEvent = vek::qam::ps::InstanceEvent;
using QoSList = std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>;
using std::chrono::milliseconds;

// Source times in seconds around a fixed instant; receive times in ms.
constexpr double kSource = 1000.0;
constexpr long kSourceMs = 1000000;

inline QoSList qosOf(long latencyMs, long deadlineMs) {
    QoSList list;
    if (latencyMs != 0)
        list.push_back(std::make_shared<vek::qam::ps::qos::Latency>(milliseconds(latencyMs)));
    if (deadlineMs != 0)
        list.push_back(std::make_shared<vek::qam::ps::qos::Deadline>(milliseconds(deadlineMs)));
    return list;
}

inline std::shared_ptr<Engine> makeEngine(const QoSList& qos = {}) { return std::make_shared<Engine>(qos); }

// Feeds a sample of value v, received when it was sent.
inline void feed(Engine& engine, int v, double source = kSource, long alive = 1) {
    engine.newData(std::make_unique<SampleImpl>(v), source, alive, kSourceMs);
}

// Feeds a sample stamped now, so that deadline purges by the clock keep it.
inline void feedNow(Engine& engine, int v) {
    const long now = vek::qam::util::currentTimeMillis();
    engine.newData(std::make_unique<SampleImpl>(v), vek::qam::util::timestampToDouble(now), 1, now);
}

inline std::vector<int> values(const std::vector<std::shared_ptr<Sample>>& samples) {
    std::vector<int> out;
    for (const auto& s : samples)
        out.push_back(s->getValue());
    return out;
}

inline std::vector<int> values(const Events& events) {
    std::vector<int> out;
    for (const auto& e : events)
        out.push_back(e->hasValidData() ? e->getData()->getValue() : -1);
    return out;
}

inline Filter filterOf(State state, std::set<InstanceEvent> events = {}) {
    Filter filter;
    filter.setInstanceState(state);
    filter.setInstanceEvents(events);
    return filter;
}

// The key of a subscription handle of the engine.
inline std::string keyOf(const vek::qam::ps::Subscription& handle) {
    return dynamic_cast<const vek::qam::ps::queue::detail::QueuedSubscription<Sample, SampleImpl>&>(handle).getKey();
}

using vek::qam::testing::CerrCapture;

}  // namespace queue_test
