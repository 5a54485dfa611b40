#pragma once

namespace vek::qam::util::list {

// Deleter of shared pointers that view an object owned elsewhere.
template <class P>
struct NoopDeleter {
    void operator()(P) const noexcept {}
};

}  // namespace vek::qam::util::list
