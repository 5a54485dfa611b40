#pragma once
#include <string>

namespace vek::qam::util {

// A new random (version 4) UUID in its canonical text form; never repeats
// within a process.
std::string newUUID();

}  // namespace vek::qam::util
