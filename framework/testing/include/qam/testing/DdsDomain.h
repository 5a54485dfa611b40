#pragma once

namespace vek::qam::testing {

// A DDS domain id (1 to 232) that no other process of this machine holds
// through this helper; the process keeps it until it exits. Tests and
// benchmarks that ctest runs in parallel thus never see each other's
// participants. A child process that should share the domain is given the id.
// Throws std::runtime_error when every id is taken.
int reserveDdsDomainId();

}  // namespace vek::qam::testing
