#pragma once
// What only tests may do to an OpcUaClient.
#include <cstddef>

#include "qam/util/OpcUaClient.h"

namespace vek::qam::util {

struct OpcUaClientTestAccess {
    // While on, the network thread stays out of the loop for as long as
    // callers drive it, so whatever a driving caller leaves undone stays
    // undone until it returns, however the threads are scheduled.
    static void keepNetworkThreadOutWhileDriven(OpcUaClient& client, bool on);

    // Reads and writes sent and not yet answered.
    static std::size_t requestsOnTheWire(OpcUaClient& client);
};

}  // namespace vek::qam::util
