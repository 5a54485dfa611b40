/*
 * Helpers for the YRK sockets: sockets whose close drops unsent messages, binding that briefly
 * retries a port still held by a just-closed socket, and unique in-process endpoint names.
 */
#include "ZmqSockets.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace vek::qam::detail {

zmq::socket_t makeSocket(zmq::context_t& context, zmq::socket_type type) {
    zmq::socket_t socket(context, type);
    socket.set(zmq::sockopt::linger, 0);
    return socket;
}

void bindWithRetry(zmq::socket_t& socket, const std::string& endpoint) {
    // A listener of a just-closed socket is released by ZeroMQ's I/O thread
    // shortly after the close returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        try {
            socket.bind(endpoint);
            return;
        } catch (const zmq::error_t& e) {
            // Only EADDRINUSE within the 500 ms window is retried; any other error, or one after
            // the deadline, propagates.
            if (e.num() != EADDRINUSE || std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string uniqueInprocEndpoint(const std::string& prefix) {
    // Atomic, so concurrent callers always get distinct numbers; one process-wide count serves all
    // prefixes.
    static std::atomic<unsigned long> counter{0};
    return "inproc://" + prefix + "-" + std::to_string(++counter);
}

}  // namespace vek::qam::detail
