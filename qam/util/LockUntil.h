#pragma once
// Takes a timed mutex by a deadline of the steady clock.
//
// try_lock_until with a steady-clock time point needs pthread_mutex_clocklock,
// which libstdc++ leaves out of some builds (ThreadSanitizer's among them), so
// such code does not compile there. try_lock_for compiles everywhere; taken in
// short slices, each measured again on the steady clock, the deadline holds
// even where the library waits on the wall clock and that clock is set.
#include <algorithm>
#include <chrono>

namespace vek::qam::util {

template <class Lockable>
bool lockUntil(Lockable& lockable, std::chrono::steady_clock::time_point deadline) {
    constexpr std::chrono::steady_clock::duration slice = std::chrono::milliseconds(10);
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return lockable.try_lock();
        if (lockable.try_lock_for(std::min(left, slice)))
            return true;
    }
}

}  // namespace vek::qam::util
