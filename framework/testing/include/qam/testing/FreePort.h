#pragma once

namespace vek::qam::testing {

// A TCP port of 127.0.0.1 that nobody listens on right now. Throws
// std::runtime_error when none can be found.
int freePort();

}  // namespace vek::qam::testing
