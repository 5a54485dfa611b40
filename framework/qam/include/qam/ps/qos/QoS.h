#pragma once
// Publish/subscribe quality-of-service entries given to publisher and
// subscriber factories.
#include <chrono>

namespace vek::qam::ps::qos {

class QoS {
public:
    virtual ~QoS() = default;
};

// An entry that holds one duration.
class DurationBasedQoS : public virtual QoS {
public:
    explicit DurationBasedQoS(std::chrono::milliseconds d) : duration(d) {}
    std::chrono::milliseconds getDuration() const { return duration; }

    std::chrono::milliseconds duration;
};

// Samples older than this (source time to receive time) are dropped.
class Latency : public virtual DurationBasedQoS {
public:
    explicit Latency(std::chrono::milliseconds d) : DurationBasedQoS(d) {}
};

// Samples older than this are removed from the subscriber's queue.
class Deadline : public virtual DurationBasedQoS {
public:
    explicit Deadline(std::chrono::milliseconds d) : DurationBasedQoS(d) {}
};

}  // namespace vek::qam::ps::qos
