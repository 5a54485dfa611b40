#pragma once
// A deadline a timeout after a start, for callers that take timeouts from the
// application: a timeout as long as the duration type allows (a Python
// timedelta.max, milliseconds::max()) would overflow the clock's
// representation and wrap into the past, so such a deadline never comes
// instead; one as short (timedelta.min) would wrap as well.
#include <chrono>

namespace vek::qam::ps::internal {

// start + timeout, saturated at the clock's latest time point; a negative
// timeout, however long (timedelta.min, milliseconds::min()), has come at
// start.
template <class TimePoint>
TimePoint deadlineAfter(TimePoint start, std::chrono::milliseconds timeout) {
    using Duration = typename TimePoint::duration;
    if (timeout.count() < 0)
        return start;
    const auto room = TimePoint::max() - start;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= timeout)
        return TimePoint::max();
    return start + std::chrono::duration_cast<Duration>(timeout);
}

}  // namespace vek::qam::ps::internal
