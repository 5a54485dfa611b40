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
// waits for. What bounds the requests is a window per node: the requests
// naming a node that may be on the wire at once. It starts at
// initialWindowPerNode and never has fewer; each answer within a second
// widens it by one while the node uses all of it (a burst doubles it every
// round trip, up to maxOutstandingPerNode); a late answer, or a request of
// the node on the wire unanswered for a second, narrows it to the start
// again. So a node that stalls its server has a few requests there, never a
// flood that every other node would wait behind. A request naming a node
// without room waits unsent, in order behind the node's other waiting
// requests, and fails with Bad_Timeout at its own deadline instead of being
// sent; nothing else holds a request back, whatever earlier requests timed
// out. While it waits for no node known to answer late (its own, or those
// of the waiting requests ahead of it sharing a node with it), its caller
// waits until it is sent (running the loop meanwhile, as a waiting caller
// does): the node's callers keep pace with its server, as they would sending
// each request themselves, however fast they write, instead of piling up
// requests until a bound refuses them. A request is refused at once
// (Bad_ResourceUnavailable) when a node it names has maxOutstandingPerNode
// requests sent or waiting and is not known
// to answer in time (its answers come late, or it has not answered yet on
// this connection: its first request may be the one that stalls the server),
// so a node that stops answering costs only its own callers; a node whose
// last answer came in time goes past its own bound while the endpoint has
// more than maxOutstandingPerNode left, so a burst to it waits for its window
// and the other nodes keep room should it stall before it is found late. A
// request a server never answers is given up a minute after its deadline
// (Bad_Timeout). A node turning slow and turning well again is logged once
// each (WARN), not each refusal. A request made while the client is not
// connected completes at once with Bad_ServerNotConnected. Whoever runs the
// open62541 loop, the network thread or a waiting caller, sends the waiting
// requests that are due.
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
    static constexpr std::size_t initialWindowPerNode = 3;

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
    // before the call returns; the caller keeps ownership of it. Both requests
    // throw std::logic_error in a child forked from the client's process.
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
    // through the network thread. On a thread the process's end waits for
    // (one of the OPC UA core's, see ProcessEnd), false as soon as the end
    // begins.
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
