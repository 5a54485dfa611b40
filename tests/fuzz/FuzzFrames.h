#pragma once
// The fuzz targets' input format and the replay driver's seed hooks.
//
// An input is a list of ZeroMQ frames: each frame is a two-byte little-endian
// length and that many bytes; a length that runs past the end takes what is
// left. Frames beyond maxFrames are dropped. Seeds are written with joinFrames,
// so every committed corpus file reads as the frames it was made from.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace fuzz {

inline std::vector<std::string> splitFrames(const std::uint8_t* data, std::size_t size, std::size_t maxFrames = 8) {
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (at + 2 <= size && frames.size() < maxFrames) {
        std::size_t length = data[at] | (std::size_t{data[at + 1]} << 8);
        at += 2;
        length = std::min(length, size - at);
        frames.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return frames;
}

// An input whose first byte picks a variant of the target and whose rest is
// frames; no frames when the input is empty.
struct SelectedFrames {
    std::uint8_t selector = 0;
    std::vector<std::string> frames;
};

inline SelectedFrames selectorAndFrames(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return {};
    return {data[0], splitFrames(data + 1, size - 1)};
}

inline std::string joinFrames(const std::vector<std::string>& frames) {
    std::string input;
    for (const auto& frame : frames) {
        const std::size_t length = std::min<std::size_t>(frame.size(), 0xffff);
        input.push_back(static_cast<char>(length & 0xff));
        input.push_back(static_cast<char>(length >> 8));
        input.append(frame, 0, length);
    }
    return input;
}

// The targets' own sends and receives. libFuzzer's timer signal can end any
// ZeroMQ call with EINTR, which says nothing about the code under test: the
// call is made again (a frame refused with EINTR was not taken).
inline void sendFrames(zmq::socket_t& socket, const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        for (;;) {
            try {
                socket.send(zmq::buffer(frames[i]), flags);
                break;
            } catch (const zmq::error_t& e) {
                if (e.num() != EINTR)
                    throw;
            }
        }
    }
}

inline bool receive(zmq::socket_t& socket, zmq::message_t& frame, zmq::recv_flags flags = zmq::recv_flags::none) {
    for (;;) {
        try {
            return socket.recv(frame, flags).has_value();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR)
                throw;
        }
    }
}

// Takes whatever waits on the socket.
inline void drain(zmq::socket_t& socket) {
    zmq::message_t frame;
    while (receive(socket, frame, zmq::recv_flags::dontwait)) {
    }
}

// Written by each target: the seed inputs, by name (the replay driver's
// --write-seeds puts them into a folder).
std::vector<std::pair<std::string, std::string>> seeds();

}  // namespace fuzz
