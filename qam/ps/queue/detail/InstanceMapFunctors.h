#pragma once
// Hash and equality of the engine's instance map. Keys are compared with the
// data type's key comparison; every key hashes alike.
#include <cstddef>
#include <memory>

#include "qam/ps/queue/detail/ObtainImpl.h"

namespace vek::qam::ps::queue::detail {

template <class T, class ST>
struct STHash {
    std::size_t operator()(const std::unique_ptr<T>& key) const {
        (void)obtainImpl<T, ST>(*key);
        return 0;
    }
};

template <class T, class ST>
struct STEqual {
    bool operator()(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) const {
        return obtainImpl<T, ST>(*a).keyEquals(obtainImpl<T, ST>(*b));
    }
};

}  // namespace vek::qam::ps::queue::detail
