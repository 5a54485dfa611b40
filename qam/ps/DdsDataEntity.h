#pragma once
// How the DDS publishers and subscribers reach the DDS data entity ST behind
// an ICD value T, and make new ones. ST is generated::ddsimpl::tamric::<Type>
// (or any class with the same shape: a DdsType and constructors from nothing
// and from a DdsType).
#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/QamException.h"
#include "qam/ps/CreateDataEntity.h"

namespace vek::qam::ps {

inline const char* const notDdsSupportedType = "Data type for instance or value is incorrect. Not a DDS supported type";

// value as the DDS data entity it is (the same object); a value of another
// middleware is logged on the caller's logger and refused.
template <class T, class ST>
const ST& obtainImpl(const T& value, log4cplus::Logger& logger) {
    if (const ST* impl = dynamic_cast<const ST*>(&value))
        return *impl;
    LOG4CPLUS_ERROR(logger, notDdsSupportedType);
    throw IllegalStateException(notDdsSupportedType);
}

template <class T, class ST>
ST& obtainImpl(T& value, log4cplus::Logger& logger) {
    if (ST* impl = dynamic_cast<ST*>(&value))
        return *impl;
    LOG4CPLUS_ERROR(logger, notDdsSupportedType);
    throw IllegalStateException(notDdsSupportedType);
}

// A new entity owning its own copy of sample (in one allocation with its
// reference counts): later changes to either never reach the other.
template <class T, class ST>
std::shared_ptr<T> createDataEntityFrom(const typename ST::DdsType& sample) {
    return std::make_shared<ST>(sample);
}

}  // namespace vek::qam::ps
