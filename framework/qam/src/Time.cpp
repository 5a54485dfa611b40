/*
 * Converts between milliseconds since the epoch and double seconds. Where a value does not fit in
 * long, it clamps to the nearest limit and does not overflow.
 */
#include "qam/util/Time.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace vek::qam::util {

long currentTimeMillis() {
    using namespace std::chrono;
    return static_cast<long>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

long timestampFromDouble(double seconds) {
    if (std::isnan(seconds))
        return 0;
    // For example, 1.5 seconds gives 1500. The final cast truncates toward zero, so 0.0019 gives 1
    // and -0.0019 gives -1.
    const double millis = seconds * 1000.0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (millis >= limit)
        return std::numeric_limits<long>::max();
    if (millis <= -limit)
        return std::numeric_limits<long>::min();
    return static_cast<long>(millis);
}

double timestampToDouble(long millis) { return static_cast<double>(millis) / 1000.0; }

long saturatingAdd(long a, long b) {
    long r;
    // On overflow the sign of b shows which limit was crossed, since only a positive b can push a
    // sum past the maximum.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
    return r;
}

long saturatingSub(long a, long b) {
    long r;
    // Subtracting a negative b can only overflow upward, and subtracting a positive one only
    // downward.
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
    return r;
}

}  // namespace vek::qam::util
