#pragma once
// A publisher bound to one instance of an ICD data type.
#include <chrono>
#include <memory>

#include "qam/Export.h"
#include "qam/ps/DataEntityFactory.h"

namespace vek::qam {
class Qam;
}

namespace vek::qam::ps {

template <class T>
class QAM_EXPORT InstancePublisher : public virtual DataEntityFactory<T> {
public:
    ~InstancePublisher() override = default;
    // The middleware instance through which the publisher was made.
    virtual std::shared_ptr<Qam> getQam() const = 0;
    // Sends data with the present time as its source time; timeout bounds the sending.
    virtual void publish(const T& data, const std::chrono::milliseconds& timeout) = 0;
    // Sends data with the given source time (seconds since the epoch).
    virtual void publish(double timestamp, const T& data, const std::chrono::milliseconds& timeout) = 0;
    virtual void close() = 0;
};

}  // namespace vek::qam::ps
