#pragma once
// The data event of the DDS subscriber: one received sample with its source
// time and what the sample info says about its instance. It is immutable and
// always owns its own copy of the sample, so it outlives the loan the sample
// came from, the reader and the subscriber.
#include <memory>
#include <utility>

#include "qam/ps/DataEvent.h"

namespace vek::qam::ps {

template <class T>
class DdsDataEvent : public DataEvent<T> {
public:
    DdsDataEvent(double sourceTimestamp, bool validData, std::shared_ptr<T> data, InstanceState instanceState,
                 InstanceEvent instanceEvent)
        : sourceTimestamp(sourceTimestamp),
          validData(validData),
          data(std::move(data)),
          instanceState(instanceState),
          instanceEvent(instanceEvent) {}

    bool hasValidData() const override { return validData; }
    const std::shared_ptr<T>& getData() const override { return data; }
    InstanceState getInstanceState() const override { return instanceState; }
    InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }
    ~DdsDataEvent() override = default;

private:
    const double sourceTimestamp;
    const bool validData;
    const std::shared_ptr<T> data;
    const InstanceState instanceState;
    const InstanceEvent instanceEvent;
};

}  // namespace vek::qam::ps
