#pragma once
// The qam interface of a most-recent-value subscriber.
#include <chrono>
#include <memory>
#include <vector>

#include "qam/Export.h"

namespace vek::qam::ps {

template <class T>
class QAM_EXPORT MrvSubscriber {
public:
    virtual void close() = 0;
    // Waits for the whole timeout, then returns the latest value of each instance.
    virtual std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) = 0;
    virtual ~MrvSubscriber() = default;
};

}  // namespace vek::qam::ps
