#pragma once
// New, empty YRK data entities.
#include <memory>

namespace vek::qam::ps {

// For the subscribers, which parse each received message into one.
template <class ST>
std::unique_ptr<ST> createDataEntityImpl() {
    return std::make_unique<ST>();
}

// For the publishers: the entity and its reference counts in one allocation,
// handed out as its T part.
template <class T, class ST>
std::shared_ptr<T> createDataEntityInternal() {
    return std::make_shared<ST>();
}

}  // namespace vek::qam::ps
