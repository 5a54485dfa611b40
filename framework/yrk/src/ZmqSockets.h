#pragma once
// Socket set-up shared by the YRK core and its server.
#include <string>

#include <zmq.hpp>

namespace vek::qam::detail {

// A socket of the given type whose close discards unsent messages at once.
zmq::socket_t makeSocket(zmq::context_t& context, zmq::socket_type type);

// Binds endpoint. A port that a socket closed a moment ago still holds is
// retried for a short while; any other failure throws zmq::error_t.
void bindWithRetry(zmq::socket_t& socket, const std::string& endpoint);

// A unique name for an in-process endpoint of this process.
std::string uniqueInprocEndpoint(const std::string& prefix);

}  // namespace vek::qam::detail
