#pragma once
// Interface of every request/reply client entity.
#include <functional>
#include <memory>

#include "qam/Export.h"
#include "qam/Future.h"
#include "qam/rr/ListenerRegistration.h"
#include "qam/rr/RrEntity.h"

namespace vek::qam {
class Qam;
}

namespace vek::qam::rr {

class QAM_EXPORT ClientRrEntity : public virtual RrEntity {
public:
    ~ClientRrEntity() override = default;
    // The middleware instance the client belongs to.
    virtual std::shared_ptr<Qam> getQam() const = 0;
    // Releases the client.
    virtual void close() {}
    // Ready once the client is connected to its server.
    virtual future<void> asyncConnect() = 0;
    // The listener is called with true on every connection and false on every
    // disconnection while the returned handle lives.
    virtual ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) = 0;
};

}  // namespace vek::qam::rr
