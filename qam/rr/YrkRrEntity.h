#pragma once
// The server-side entity the YRK server registers under a service name and
// hands every request for that name.
#include <string>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include "qam/Export.h"
#include "qam/rr/RrEntity.h"
#include "yrk.pb.h"

namespace vek::qam::rr {

class QAM_EXPORT YrkRrEntity : private RrEntity {
public:
    YrkRrEntity() : logger(log4cplus::Logger::getInstance("zoc.qam.yrk.server")) {}
    ~YrkRrEntity() override = default;

    // Called on the server's thread with the socket positioned at the request
    // frame (if any), the request's three leading frames and its header.
    virtual void processRequest(zmq::socket_t& socket, const std::string& s1, const std::string& s2,
                                const std::string& s3, const vek::qam::yrk::rr::YrkHeader& header) = 0;
    virtual std::string serviceName() const { return {}; }
    virtual std::string serviceDescription() const { return {}; }

protected:
    log4cplus::Logger logger;
};

}  // namespace vek::qam::rr
