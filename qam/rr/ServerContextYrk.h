#pragma once
// Server context of a YRK request. It refers to the qam shared pointer that
// the service was registered with (the registering caller keeps that object
// alive), so getQam answers whatever that pointer holds at the time.
#include <memory>

#include "qam/Export.h"
#include "qam/QamException.h"
#include "qam/rr/ServerContext.h"

namespace vek::qam::rr {

template <class T>
class QAM_EXPORT ServerContextYrk : public virtual ServerContext<T> {
public:
    explicit ServerContextYrk(const std::shared_ptr<Qam>& qam) : qam_(qam) {}
    ~ServerContextYrk() override = default;

    std::shared_ptr<Qam> getQam() const override { return qam_; }

    // YRK servers offer no asynchronous method invocation.
    std::shared_ptr<boost::promise<T>> createAmi() override { throw IllegalStateException("Non AMI request"); }

private:
    const std::shared_ptr<Qam>& qam_;
};

}  // namespace vek::qam::rr
