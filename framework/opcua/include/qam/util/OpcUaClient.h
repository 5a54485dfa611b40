#pragma once
// The OPC UA client of one server endpoint, shared by every entity that names
// the endpoint (OpcUaQam::getClient).
//
// Threads. A network thread owns the open62541 client: it runs its event loop,
// connects, reconnects with back-off after a loss (a fresh session, on which
// every monitored item is created again), and receives responses and
// data changes. Reads and writes are sent from the caller's thread (the
// open62541 build is thread-safe for its asynchronous services); their futures
// complete on whichever thread runs the open62541 loop when the answer comes
// (the network thread or a caller waiting in awaitResponse), or on the
// caller's own when the request is refused or fails at once. Monitored-item
// values and connection changes are handed to a dispatch thread (Dispatcher),
// which calls the registered callbacks and catches whatever they throw.
//
// Deadlines. The caller's own wait decides: the client keeps a read or write
// until its answer comes, even long after its deadline (a deadline of
// time_point() stands for 5 s), because open62541 closes the secure channel
// of an answer it no longer expects; a late answer completes a future nobody
// waits for. What bounds the requests: a node is slow while one of
// its requests has gone unanswered for a second or past its deadline; a
// request that names a slow node waits unsent, in order, until the node's
// late answers come, and fails with Bad_Timeout at its own deadline instead
// of being sent; after a late answer the node gets one request at a time
// until one is answered within a second; a node never has more than
// maxOutstandingPerNode requests on the wire (the rest wait, in order);
// a request a server never answers is given up a minute after
// its deadline (Bad_Timeout); beyond maxOutstandingRequests sent or waiting,
// or maxOutstandingPerNode of them naming a slow node, a request is refused
// at once (Bad_ResourceUnavailable). A request made while the client is not connected
// completes at once with Bad_ServerNotConnected. Whoever runs the open62541
// loop, the network thread or a waiting caller, sends the waiting requests
// that are due.
//
// The network thread never waits for a server: it creates and deletes
// subscriptions and monitored items with open62541's asynchronous services,
// kept as long as reads and writes, and takes their answers as they come.
// Once the client is stopping it deletes nothing: closing the session ends
// them at the server, and the session's goodbye waits 5 s at most.
//
// Monitored items ask for a queue of the values of one publishing interval,
// oldest dropped first; a server that grants less is logged.
//
// Waiting. A caller that waits for its response through awaitResponse runs
// the open62541 loop itself meanwhile (the network thread steps aside), so
// responses reach a waiting caller as directly as with a plain client.
//
// Responses are the client's copies: a future's holder owns its response.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/future.hpp>
#include <open62541/types.h>
#include <open62541/types_generated.h>

#include "qam/util/NotificationQueue.h"
#include "qam/util/UaCpp.h"

namespace vek::qam::util {

class OpcUaClient {
public:
    struct MonitoredNode {
        SharedNodeId nodeId;
        std::chrono::milliseconds samplingInterval;
        std::function<void(UA_DataValue*)> callback;
        // The outcome of the item's first creation on the server, for monitor().
        std::shared_ptr<boost::promise<UA_StatusCode>> created;
    };
    using ConnectionCallback = std::function<void(bool)>;
    static constexpr std::size_t maxOutstandingRequests = 1000;
    static constexpr std::size_t maxOutstandingPerNode = 100;

    // Connects to the endpoint ("opc.tcp://host:port/path"). Throws
    // std::runtime_error when no session is up within connectTimeout.
    explicit OpcUaClient(const std::string& endpoint,
                         std::chrono::milliseconds connectTimeout = std::chrono::milliseconds(5000));
    ~OpcUaClient();
    OpcUaClient(const OpcUaClient&) = delete;
    OpcUaClient& operator=(const OpcUaClient&) = delete;

    const std::string& getEndpoint() const;
    bool isConnected() const;

    // One Write request with the values. What the request points to is encoded
    // before the call returns; the caller keeps ownership of it.
    boost::future<UaCpp<UA_WriteResponse>> writeValuesAsync(UA_WriteValue* values, unsigned long count,
                                                            std::chrono::steady_clock::time_point deadline);

    // One Read request of the values' attributes, source and server times
    // requested; the results come in the order of the ids.
    boost::future<UaCpp<UA_ReadResponse>> readValuesAsync(UA_ReadValueId* ids, unsigned long count,
                                                          std::chrono::steady_clock::time_point deadline);

    // Waits until ready or end; false at end. ready(d) says whether the
    // response is there, waiting up to d for it (d may be 0). While it waits,
    // the caller's thread runs the client's network loop itself when nobody
    // else does, so the response wakes the waiter directly rather than
    // through the network thread.
    bool awaitResponse(const std::function<bool(std::chrono::microseconds)>& ready,
                       std::chrono::steady_clock::time_point end);

    // One read-value id (Value attribute) per node id, in order. The entries
    // borrow the node ids' storage: free the vector alone, never its entries.
    static std::vector<UA_ReadValueId> makeReadValueIds(const std::vector<SharedNodeId>& nodeIds);

    // A monitored item of the node's Value at the sampling interval; callback
    // gets each new value (source and server times requested) on the dispatch
    // thread until the handle is destroyed. While connected, waits for the
    // item's creation and throws std::runtime_error when the server refuses it;
    // while not connected, the item is created once the session is up.
    NotificationQueue<MonitoredNode>::Handle monitor(const SharedNodeId& nodeId, std::chrono::milliseconds interval,
                                                     std::function<void(UA_DataValue*)> callback);

    // callback(false) on each loss of the session, callback(true) when it is up
    // again, on the dispatch thread, until the handle is destroyed.
    NotificationQueue<ConnectionCallback>::Handle addConnectionCallback(ConnectionCallback callback);

    struct Impl;

private:
    friend struct OpcUaClientTestAccess;
    std::unique_ptr<Impl> impl;
};

}  // namespace vek::qam::util
