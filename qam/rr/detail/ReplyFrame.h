#pragma once
// Parsing a reply frame, whose length comes from another process. Protobuf
// parses at most INT_MAX bytes and takes the length as an int: a larger frame
// cast to int would be parsed as a wrong (possibly negative) length, so it is
// refused, as the server and the data entities refuse theirs.
#include <climits>
#include <cstddef>

namespace vek::qam::rr::detail {

template <class Message>
bool parseReplyFrame(Message& message, const void* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        message.Clear();
        return false;
    }
    return message.ParseFromArray(data, static_cast<int>(size));
}

}  // namespace vek::qam::rr::detail
