#pragma once
// What a data event says about its instance.
#include <cstdint>

namespace vek::qam::ps {

enum class InstanceEvent : std::int32_t {
    // The first sample of an instance, or the first after it stopped being alive.
    FIRST_SAMPLE = 0,
    // A further sample of an alive instance.
    NEXT_SAMPLE = 1,
    // The instance stopped being alive; the event carries no valid sample.
    INSTANCE_GONE = 2,
};

}  // namespace vek::qam::ps
