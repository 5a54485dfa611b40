/*
 * Implements the encoding and decoding helpers shared by every entity class. The frame and decode
 * paths refuse sizes above INT_MAX, because the protobuf array calls take an int length.
 */
#include "vorel/yrk/MessageBytes.h"

#include <climits>

#include "qam/ps/Traceable.h"

namespace vorel::yrk::detail {

bool encodeInto(const google::protobuf::MessageLite& message, zmq::message_t& frame) {
    const std::size_t size = message.ByteSizeLong();
    // Returning before rebuild leaves the frame untouched when the message is too large.
    if (size > static_cast<std::size_t>(INT_MAX)) return false;
    frame.rebuild(size);
    return message.SerializePartialToArray(frame.data(), static_cast<int>(size));
}

bool encodeInto(const google::protobuf::MessageLite& message, std::string& bytes) {
    return message.SerializePartialToString(&bytes);
}

bool decodeFrom(google::protobuf::MessageLite& message, const void* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        // Cleared so an oversized input, like any parse, never leaves the old contents behind.
        message.Clear();
        return false;
    }
    return message.ParseFromArray(data, static_cast<int>(size));
}

void copyTraceContext(const vek::qam::ps::DataEntityBase& from, vek::qam::ps::DataEntityBase& to) {
    if (const auto* source = dynamic_cast<const vek::qam::ps::Traceable*>(&from)) {
        if (auto* target = dynamic_cast<vek::qam::ps::Traceable*>(&to)) target->setTraceContext(source->getTraceContext());
    }
}

}  // namespace vorel::yrk::detail
