#pragma once
// ZeroMQ sends and receives that a signal does not cut short.
//
// ZeroMQ ends a call with EINTR when a signal with a handler arrives while it
// looks at the socket's command mailbox, which it does now and then even in a
// call that never waits. The frame was then neither taken nor handed out, so
// the same call is simply made again. Giving up is worse than a lost call in
// the middle of a message of several frames: the part already sent (or read)
// stays open and the next message is joined to it.
#include <cerrno>

#include <zmq.hpp>

namespace vek::qam::util {

// call(), made again while it ends with EINTR; any other ZeroMQ error is
// thrown on.
template <class Call>
auto retryInterrupted(Call&& call) {
    for (;;) {
        try {
            return call();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR)
                throw;
        }
    }
}

// socket.send(frame, flags), made again while it ends with EINTR.
template <class Socket, class Frame>
auto sendUninterrupted(Socket& socket, Frame&& frame, zmq::send_flags flags) {
    return retryInterrupted([&] { return socket.send(frame, flags); });
}

// socket.recv(frame, flags), made again while it ends with EINTR.
template <class Socket>
auto recvUninterrupted(Socket& socket, zmq::message_t& frame, zmq::recv_flags flags) {
    return retryInterrupted([&] { return socket.recv(frame, flags); });
}

// The socket's ZMQ_EVENTS, asked again while the question ends with EINTR
// (it processes the socket's commands, as a send or receive does).
template <class Socket>
int eventsUninterrupted(Socket& socket) {
    return retryInterrupted([&] { return socket.get(zmq::sockopt::events); });
}

}  // namespace vek::qam::util
