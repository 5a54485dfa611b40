#pragma once
// A received sample together with what is known about its instance.
#include <memory>

#include "qam/Export.h"
#include "qam/ps/InstanceEvent.h"
#include "qam/ps/InstanceState.h"

namespace vek::qam::ps {

template <class T>
class QAM_EXPORT DataEvent {
public:
    // Whether the event carries a sample the reader may use.
    virtual bool hasValidData() const = 0;
    // The sample; may be empty, or not a received sample, when hasValidData() is false.
    virtual const std::shared_ptr<T>& getData() const = 0;
    // ALIVE or NOT_ALIVE, never ANY.
    virtual InstanceState getInstanceState() const = 0;
    virtual InstanceEvent getInstanceEvent() const = 0;
    // Source time of the sample in seconds since the epoch.
    virtual double getSourceTimestamp() const = 0;
    virtual ~DataEvent() = default;
};

}  // namespace vek::qam::ps
