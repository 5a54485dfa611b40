#pragma once
// Typed reading of a property of the properties map given to a factory.
#include <stdexcept>
#include <string>

#include <boost/lexical_cast.hpp>

#include "qam/Qam.h"

namespace vek::qam::util {

// The value of key converted to V with boost::lexical_cast (the text up to its
// first NUL), or def when the key is absent. A text that does not convert
// throws std::runtime_error: invalid value for QAM property "<key>": <text>.
template <class V>
V getQamProperty(const Qam::Properties& properties, const std::string& key, const V& def) {
    const auto entry = properties.find(key);
    if (entry == properties.end())
        return def;
    try {
        return boost::lexical_cast<V>(std::string(entry->second.c_str()));
    } catch (const boost::bad_lexical_cast&) {
        throw std::runtime_error("invalid value for QAM property \"" + key + "\": " + entry->second);
    }
}

}  // namespace vek::qam::util
