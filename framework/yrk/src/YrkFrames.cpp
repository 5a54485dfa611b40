/*
 * Reads, checks and builds the frames of a YRK message on ZeroMQ sockets. The topic id frame is
 * eight bytes: a 32-bit topic hash, then the protocol version, both little-endian. A thread-local
 * chain of FrameOffer objects lets code hand a frame it has already received to the next readFrame
 * on the same socket and thread, which takes that frame before it asks ZeroMQ. Other helpers check
 * that a multipart message has more parts, drop leftover parts, format topic ids for logs and
 * check yrk URIs.
 */
#include "qam/util/YrkFrames.h"

#include "FrameOffer.h"

#include <cstdio>

#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/util/Uninterrupted.h"

namespace vek::qam::detail {

namespace {
// Head of a per-thread stack of offers. Each constructor pushes and each destructor pops, so
// offers must end in the reverse order of their creation.
thread_local FrameOffer* currentOffer = nullptr;
}

FrameOffer::FrameOffer(zmq::socket_t& socket, zmq::message_t& frame)
    : socket_(socket.handle()), frame_(frame), outer_(currentOffer) {
    currentOffer = this;
}

FrameOffer::~FrameOffer() { currentOffer = outer_; }

// Only the innermost offer is looked at, and it is handed out once. An outer offer, or a second
// call, gets nullptr, as does a socket whose handle differs.
zmq::message_t* FrameOffer::take(zmq::socket_t& socket) {
    FrameOffer* offer = currentOffer;
    if (offer == nullptr || offer->taken_ || offer->socket_ != socket.handle())
        return nullptr;
    offer->taken_ = true;
    return &offer->frame_;
}

}  // namespace vek::qam::detail

namespace vek::qam::util {

namespace {

// Low byte first: 0x12345678 appends the bytes 78 56 34 12.
void putLittleEndian(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xffu));
}

// Reads bytes offset+3 down to offset, so the caller must ensure that offset+4 is within the
// string.
std::uint32_t getLittleEndian(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// Frames longer than eight bytes pass, and their extra bytes are ignored.
void requireFrame0(const std::string& frame0) {
    if (frame0.size() < 8)
        throw QamException("Topic id frame too short: " + std::to_string(frame0.size()) + " bytes, expected 8");
}

}  // namespace

// Unsigned arithmetic wraps modulo 2^32, so the multiply overflows with defined results.
std::uint32_t topicNameHash(const std::string& name) {
    // 32-bit FNV-1a.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

std::string createFrame0(unsigned int topicIdHash) {
    std::string frame;
    frame.reserve(8);
    putLittleEndian(frame, topicIdHash);
    putLittleEndian(frame, YrkQam::YRK_VERSION);
    return frame;
}

std::uint32_t getFrame0TopicId(const std::string& frame0) {
    requireFrame0(frame0);
    return getLittleEndian(frame0, 0);
}

std::uint32_t getFrame0Version(const std::string& frame0) {
    requireFrame0(frame0);
    return getLittleEndian(frame0, 4);
}

// Two lowercase digits per byte, high nibble first: the byte 0xa5 becomes "a5".
std::string hexStr(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0f]);
    }
    return out;
}

// A frame shorter than eight bytes is shown as raw hex, so building a log line never throws from
// requireFrame0. The longest formatted text is 30 characters, within the 40-byte buffer.
std::string getSubscriberId(const std::string& topicIdFrame) {
    if (topicIdFrame.size() < 8)
        return "[" + hexStr(topicIdFrame) + "]";
    char text[40];
    std::snprintf(text, sizeof text, "[topic 0x%08x v%u]", getFrame0TopicId(topicIdFrame),
                  getFrame0Version(topicIdFrame));
    return text;
}

std::string getSocketIdentity(zmq::socket_t& socket) { return socket.get(zmq::sockopt::routing_id); }

std::string readFrame(zmq::socket_t& socket) {
    zmq::message_t frame;
    readFrame(socket, frame);
    return frame.to_string();
}

void readFrame(zmq::socket_t& socket, zmq::message_t& frame) {
    // The offered message is moved into the caller's frame. The taken_ flag stops it from being
    // handed out again.
    if (zmq::message_t* offered = detail::FrameOffer::take(socket)) {
        frame.move(*offered);
        return;
    }
    // A frame that is already there is taken without entering ZeroMQ's
    // blocking path, which first waits on the socket's command mailbox.
    if (!recvUninterrupted(socket, frame, zmq::recv_flags::dontwait) &&
        !recvUninterrupted(socket, frame, zmq::recv_flags::none))
        throw QamException("No frame available on socket");
}

bool getSocketHasRcvMore(zmq::socket_t& socket) { return socket.get(zmq::sockopt::rcvmore) != 0; }

// Asks the socket about the frame it last received. The overload below asks the message itself.
void requireMoreFrames(zmq::socket_t& socket) {
    if (!getSocketHasRcvMore(socket))
        throw QamException("Message ended early, missing frames");
}

void requireMoreFrames(const zmq::message_t& frame) {
    if (!frame.more())
        throw QamException("Message ended early, missing frames");
}

// Returns at once when the last frame had no more parts. A failed receive stops the draining
// early.
void discardFrames(zmq::socket_t& socket) {
    zmq::message_t frame;
    // The frames of a multipart message arrive together, so none of these
    // receives waits.
    while (getSocketHasRcvMore(socket)) {
        if (!recvUninterrupted(socket, frame, zmq::recv_flags::none))
            return;
    }
}

void checkYrkUri(const Uri& uri, bool isPublisher, bool pathRequired) {
    const std::string& text = uri.string();
    if (uri.scheme() != "yrk")
        throw QamException("Not a YRK URI (scheme must be yrk): " + text);
    if (uri.host().empty())
        throw QamException("YRK URI without host: " + text);
    if (!isPublisher && uri.host() == "*")
        throw QamException("YRK URI with wildcard host cannot be connected to: " + text);
    if (!uri.has_port() || uri.port_number() == 0)
        throw QamException("YRK URI without port: " + text);
    if (pathRequired && (uri.path().empty() || uri.path() == "/"))
        throw QamException("YRK URI without topic path: " + text);
}

}  // namespace vek::qam::util
