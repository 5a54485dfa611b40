#pragma once
// Encoding and decoding of the message behind a YRK data entity, shared by
// every entity class.
#include <cstddef>
#include <string>

#include <google/protobuf/message_lite.h>
#include <zmq.hpp>

#include "qam/ps/DataEntity.h"

namespace vorel::yrk::detail {

// The encoding of the fields that are set, written straight into frame, which
// is rebuilt to exactly its size. Unset required fields do not fail it: a
// receiver rejects such an encoding. A ZeroMQ error of rebuilding passes.
bool encodeInto(const google::protobuf::MessageLite& message, zmq::message_t& frame);
bool encodeInto(const google::protobuf::MessageLite& message, std::string& bytes);

// Clears message and parses the bytes into it; false when they are malformed
// or leave a required field unset.
bool decodeFrom(google::protobuf::MessageLite& message, const void* data, std::size_t size);

// Hands the trace context of from to to when both carry one.
void copyTraceContext(const vek::qam::ps::DataEntityBase& from, vek::qam::ps::DataEntityBase& to);

}  // namespace vorel::yrk::detail
