#pragma once
// The serialisation interface every YRK data entity implements.
#include <cstddef>
#include <string>

#include <zmq.hpp>

#include "qam/ps/DataEntity.h"

namespace vek::qam::ps {

template <class T>
class QAM_EXPORT YrkDataEntity : public DataEntity<T> {
public:
    ~YrkDataEntity() override = default;
    // The entity's message encoded into frame (resized to fit); a ZeroMQ error
    // of resizing passes to the caller.
    virtual bool toByteArray(zmq::message_t& frame) const = 0;
    virtual bool toByteArray(std::string& bytes) const = 0;
    // Replace the values by the message parsed from the bytes; true when they
    // hold a complete message of the type.
    virtual bool fromByteArray(const std::string& bytes) = 0;
    virtual bool fromByteArray(const void* data, std::size_t size) = 0;
    // Every field set to the value other reports through its getters.
    virtual void copy(const T& other) = 0;
};

}  // namespace vek::qam::ps
