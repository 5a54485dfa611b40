#pragma once
// Reading the header and data frames of one YRK publication. Both YRK
// subscribers use it once the topic-id frame of a publication has matched
// their own; they differ only in the texts they write.
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include "qam/ps/CreateDataEntity.h"
#include "qam/util/Uninterrupted.h"
#include "qam/util/YrkFrames.h"
#include "yrk.pb.h"

namespace vek::qam::ps::internal {

// The texts a subscriber writes while it reads a publication.
struct YrkReaderTexts {
    const char* readHeaderTrace;   // TRACE before the header frame, followed by the subscriber id
    const char* readDataTrace;     // TRACE before the data frame, followed by the subscriber id
    const char* headerParseError;  // error for a header frame that does not parse, followed by the id
    const char* dataParseError;    // error for a data frame that does not parse, followed by the id
};

// The part of a publication after its topic-id frame.
template <class ST>
struct YrkPublicationBody {
    double timestamp = 0.0;      // source time of the header (0.0 when absent)
    std::unique_ptr<ST> entity;  // empty when the data frame could not be received without waiting
};

inline std::string typeHashMismatchText(std::int32_t own, std::int32_t received) {
    return "Remote data entity type hash does not match (" + std::to_string(own) + " != " +
           std::to_string(received) + ").";
}

// Reads the header frame and the data frame that follow topicFrame, a
// matching topic-id frame just read, checks the header's type hash (unless
// checkTypeHash is false) and decodes the data frame into a new entity.
// Throws an exception derived from std::exception for a missing frame, a
// header or data frame that does not parse and a foreign type hash; the
// caller discards what is left of the message. tracing: whether TRACE is
// enabled on logger, asked once by the caller for the whole publication.
template <class ST>
YrkPublicationBody<ST> readYrkPublicationBody(zmq::socket_t& socket, const zmq::message_t& topicFrame,
                                              const std::string& topicIdFrame, std::int32_t typeHash,
                                              bool checkTypeHash, const YrkReaderTexts& texts, bool tracing,
                                              log4cplus::Logger& logger) {
    YrkPublicationBody<ST> body;

    util::requireMoreFrames(topicFrame);
    if (tracing) {
        LOG4CPLUS_TRACE(logger, texts.readHeaderTrace << util::getSubscriberId(topicIdFrame));
    }
    yrk::rr::YrkHeader header;
    zmq::message_t headerFrame;  // parsed where it lies: a copy would cost an allocation per sample
    util::readFrame(socket, headerFrame);
    if (headerFrame.size() > static_cast<std::size_t>(INT_MAX) ||
        !header.ParseFromArray(headerFrame.data(), static_cast<int>(headerFrame.size()))) {
        throw std::runtime_error(texts.headerParseError + util::getSubscriberId(topicIdFrame));
    }
    const auto receivedHash = static_cast<std::int32_t>(header.typehash());
    if (checkTypeHash && receivedHash != typeHash) {
        throw std::runtime_error(typeHashMismatchText(typeHash, receivedHash));
    }
    body.timestamp = header.timestamp();

    util::requireMoreFrames(headerFrame);
    if (tracing) {
        LOG4CPLUS_TRACE(logger, texts.readDataTrace << util::getSubscriberId(topicIdFrame));
    }
    zmq::message_t data;
    if (!util::recvUninterrupted(socket, data, zmq::recv_flags::none)) {
        return body;
    }
    auto entity = createDataEntityImpl<ST>();
    // The entity parses at most INT_MAX bytes; a larger frame is no message of the type.
    if (data.size() > static_cast<std::size_t>(INT_MAX) || !entity->fromByteArray(data.data(), data.size())) {
        throw std::runtime_error(texts.dataParseError + util::getSubscriberId(topicIdFrame));
    }
    body.entity = std::move(entity);
    return body;
}

}  // namespace vek::qam::ps::internal
