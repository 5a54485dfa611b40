#pragma once
// The 32-bit hash that identifies a data type in every YRK publication header.
// Each ICD binding specialises YrkTypeHash<T> for its data types with a
// static constexpr std::uint32_t value; publishers write it, subscribers
// compare it.
#include <cstdint>

namespace vek::qam::ps::internal {

template <class T>
struct YrkTypeHash;

}  // namespace vek::qam::ps::internal
