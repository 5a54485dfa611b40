#pragma once
// The YRK core's callback interface: registered entities receive their socket,
// readable data and connection changes through it, on the core's event thread.
#include <memory>

#include <zmq.hpp>

#include "qam/Export.h"
#include "qam/YrkQamEvent.h"

namespace vek::qam {

class QAM_EXPORT EventsHandler {
public:
    virtual ~EventsHandler() = default;
    virtual bool events(std::shared_ptr<zmq::socket_t>& socket, YrkQamEvent event) = 0;
};

}  // namespace vek::qam
