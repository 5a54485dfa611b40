#pragma once
// The 32-bit interface tag a client writes into every request header. Each
// client interface specialises it next to its binding.
#include <cstdint>

namespace vek::qam::rr::detail {

template <class Intf>
struct InterfaceTypeHash;  // static constexpr std::uint32_t value

}  // namespace vek::qam::rr::detail
