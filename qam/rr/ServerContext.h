#pragma once
// The context of the request a server implementation is serving: reached
// through ServerContextProvider on the thread that calls the implementation.
#include <memory>

#include <boost/thread/future.hpp>

#include "qam/Export.h"

namespace vek::qam {
class Qam;
}

namespace vek::qam::rr {

class QAM_EXPORT ServerContextBase {
public:
    // The qam instance under which the service was registered.
    virtual std::shared_ptr<Qam> getQam() const = 0;
    virtual ~ServerContextBase() = default;
};

template <class T>
class QAM_EXPORT ServerContext : public virtual ServerContextBase {
public:
    ~ServerContext() override = default;
    // Asynchronous method invocation: the promise through which the reply is
    // given later. Servers that do not offer it throw IllegalStateException.
    virtual std::shared_ptr<boost::promise<T>> createAmi() = 0;
};

}  // namespace vek::qam::rr
