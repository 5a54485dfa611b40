#pragma once
// The state of the instance a data event belongs to.
#include <cstdint>

namespace vek::qam::ps {

enum class InstanceState : std::int32_t {
    ALIVE = 0,
    // Also reported when nothing is known about the instance.
    NOT_ALIVE = 1,
    // Any state; only meaningful in a DataEventFilter, never reported by an event.
    ANY = 2,
};

}  // namespace vek::qam::ps
