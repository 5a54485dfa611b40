#pragma once
// Time helpers: receive times are milliseconds since the epoch, source times
// travel as double seconds. The conversions saturate, since source times come
// off the wire and may be NaN, infinite or absurdly large.
#include <cstdint>

namespace vek::qam::util {

// The present wall-clock time in milliseconds since the epoch.
long currentTimeMillis();

// Seconds since the epoch (as a source timestamp) to milliseconds. NaN gives 0;
// values beyond the range of long saturate at its limits.
long timestampFromDouble(double seconds);

// Milliseconds since the epoch to seconds.
double timestampToDouble(long millis);

// a + b and a - b on milliseconds, clamped to the range of long.
long saturatingAdd(long a, long b);
long saturatingSub(long a, long b);

}  // namespace vek::qam::util
