#pragma once
// Helpers of the YRK subscriber tests: free ports, URIs, properties, and
// sample values filled and compared generically through the messages' own
// descriptions, so that one table covers every data type.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qam/testing/FreePort.h"
#include "qam/Qam.h"
#include "qam/QamTypeTraits.h"
#include "qam/ps/YrkDataEntity.h"

namespace yrktest {

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
using vek::qam::testing::freePort;

// "yrk://127.0.0.1:<port>/<topic>".
std::string uriOf(int port, const std::string& topic);

// Properties of the tests' publishers: a slow-joiner delay long enough for
// subscribers that already exist to connect and subscribe.
vek::qam::Qam::Properties publisherProperties();

// The bytes of a complete message of the named data type ("AltAz", ...) with
// every field set to a value derived from seed; distinct seeds give distinct
// values.
std::string filledMessage(const std::string& typeName, int seed);

// True when the two byte strings hold equal messages of the named type;
// otherwise false with the difference in *report.
bool sameMessage(const std::string& typeName, const std::string& a, const std::string& b, std::string* report);

template <class T>
vek::qam::ps::YrkDataEntity<T>& yrkEntity(T& entity) {
    return dynamic_cast<vek::qam::ps::YrkDataEntity<T>&>(entity);
}

template <class T>
std::string bytesOf(const T& entity) {
    std::string bytes;
    if (!dynamic_cast<const vek::qam::ps::YrkDataEntity<T>&>(entity).toByteArray(bytes)) {
        throw std::runtime_error("entity does not serialize");
    }
    return bytes;
}

template <class T>
void fill(T& entity, int seed) {
    if (!yrkEntity(entity).fromByteArray(filledMessage(vek::qam::QamTypeTraits<T, true>::name, seed))) {
        throw std::runtime_error("entity does not take its own message");
    }
}

// Calls probe every 20 ms until it returns true or timeout has passed.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace yrktest
