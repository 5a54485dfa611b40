#pragma once
// The first frame of a message that the core has already taken from a
// subscriber's socket, offered to the entity for the length of one events()
// call. The core must take that frame to learn that a message waits at all
// (asking the socket costs system calls on every message); util::readFrame
// hands it over in its place, so the entity reads the message as if the frame
// were still in the socket, and the core learns from taken() whether it did.
#include <zmq.hpp>

namespace vek::qam::detail {

class FrameOffer {
public:
    // Offers frame as the next frame of socket on this thread until destroyed.
    FrameOffer(zmq::socket_t& socket, zmq::message_t& frame);
    ~FrameOffer();
    FrameOffer(const FrameOffer&) = delete;
    FrameOffer& operator=(const FrameOffer&) = delete;

    bool taken() const { return taken_; }

    // The offered frame of socket on this thread, now taken; null when none.
    static zmq::message_t* take(zmq::socket_t& socket);

private:
    void* socket_;
    zmq::message_t& frame_;
    bool taken_ = false;
    FrameOffer* outer_;
};

}  // namespace vek::qam::detail
