#pragma once
// How many frames readFrame has taken on the calling thread. The core compares
// it around an events() call to learn whether the entity read its message.
#include <cstdint>

namespace vek::qam::detail {

std::uint64_t framesReadOnThisThread();

}  // namespace vek::qam::detail
