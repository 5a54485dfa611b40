#pragma once
// The publisher of one ICD data type.
#include <memory>

#include "qam/Export.h"
#include "qam/ps/InstancePublisher.h"

namespace vek::qam::ps {

template <class T>
class QAM_EXPORT Publisher : public virtual InstancePublisher<T> {
public:
    ~Publisher() override = default;
    // A publisher bound to a copy of instance, owned by the caller.
    virtual std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) = 0;
};

}  // namespace vek::qam::ps
