#pragma once
// Serialising a request into its frame. Protobuf writes at most INT_MAX bytes
// and takes the length as an int: a larger request cast to int would go out
// cut (or as a wrong, possibly negative, length), so it is refused before any
// memory is taken for it, as the server and the data entities refuse theirs.
#include <climits>
#include <cstddef>
#include <string>

#include <zmq.hpp>

#include "qam/QamException.h"

namespace vek::qam::rr::detail {

// The request's encoding (unset required fields included: the server answers
// such a request as a bad one); throws QamException when it is too large.
template <class Message>
zmq::message_t serializeRequestFrame(const Message& request) {
    const std::size_t size = request.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX))
        throw QamException("Request of " + std::to_string(size) + " bytes is too large to send (at most " +
                           std::to_string(INT_MAX) + " bytes)");
    zmq::message_t frame(size);
    request.SerializePartialToArray(frame.data(), static_cast<int>(size));
    return frame;
}

}  // namespace vek::qam::rr::detail
