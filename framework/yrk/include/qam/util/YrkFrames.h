#pragma once
// Frame helpers of the YRK core. Frame 0 of every publication, request and
// reply is 8 bytes: the topic-id hash and the protocol version, each an
// unsigned 32-bit little-endian value.
#include <cstdint>
#include <string>

#include <zmq.hpp>

#include "qam/Uri.h"

namespace vek::qam::util {

// 32-bit hash of a topic or service name (the URI path).
std::uint32_t topicNameHash(const std::string& name);
// Frame 0 for a topic-id hash, carrying YrkQam::YRK_VERSION.
std::string createFrame0(unsigned int topicIdHash);
// Decoded from a frame 0 of at least 8 bytes; throw QamException otherwise.
std::uint32_t getFrame0TopicId(const std::string& frame0);
std::uint32_t getFrame0Version(const std::string& frame0);

std::string hexStr(const std::string& bytes);
// Printable form of a topic-id frame, for logs.
std::string getSubscriberId(const std::string& topicIdFrame);
std::string getSocketIdentity(zmq::socket_t& socket);

// The next frame (waits for it).
std::string readFrame(zmq::socket_t& socket);
// The same into frame, whose bytes stay where ZeroMQ put them.
void readFrame(zmq::socket_t& socket, zmq::message_t& frame);
bool getSocketHasRcvMore(zmq::socket_t& socket);
// Returns when the frame just read has a successor, else throws QamException.
void requireMoreFrames(zmq::socket_t& socket);
// The same for frame, just read: its own flag spares asking the socket.
void requireMoreFrames(const zmq::message_t& frame);
// Drops the rest of the current message; at once when none is left.
void discardFrames(zmq::socket_t& socket);

// Throws QamException for a URI that is not a YRK URI the caller can use:
// scheme "yrk", a host and port; pathRequired demands a non-empty path.
void checkYrkUri(const Uri& uri, bool isPublisher, bool pathRequired);

}  // namespace vek::qam::util
