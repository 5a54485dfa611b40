#pragma once
// Request/reply quality-of-service entries given to client factories.
#include <chrono>

namespace vek::qam::rr::qos {

class QoS {
public:
    virtual ~QoS() = default;
};

// How long a client waits for a reply.
class ReplyTime : public virtual QoS {
public:
    explicit ReplyTime(std::chrono::milliseconds t) : timeout(t) {}
    std::chrono::milliseconds getTimeout() const { return timeout; }

    std::chrono::milliseconds timeout;
};

}  // namespace vek::qam::rr::qos
