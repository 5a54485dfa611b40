#pragma once
// The middleware data entity behind an ICD data entity, and empty entities.
#include <memory>
#include <string>

#include "qam/QamException.h"

namespace vek::qam::ps::queue::detail {

inline const char* const notQamSupportedType = "data type for instance or value is incorrect. Not a Qam supported type";
// What readInstance with an output entity of another middleware says, in
// every plug-in that builds the queue.
inline const char* const notSupportedOutputType =
    "data type for instance or value is incorrect. Not a DDS supported type";

// entity as its middleware implementation ST; throws IllegalStateException when
// it belongs to another implementation (for example another middleware).
template <class T, class ST>
const ST& obtainImpl(const T& entity) {
    const ST* impl = dynamic_cast<const ST*>(&entity);
    if (impl == nullptr)
        throw IllegalStateException(notQamSupportedType);
    return *impl;
}

template <class ST>
std::unique_ptr<ST> createDataEntityImpl() {
    return std::make_unique<ST>();
}

}  // namespace vek::qam::ps::queue::detail
