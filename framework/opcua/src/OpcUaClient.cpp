#include "qam/util/OpcUaClient.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log.h>

#include "qam/util/OpcUaHelpers.h"

namespace vek::qam::util {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr UA_UInt32 defaultRequestTimeoutMs = 5000;
// open62541 takes the answer to a request it has already given up for a
// protocol violation and closes the secure channel: every request, monitored
// item and connection of the endpoint would pay for one slow node. So the
// client never gives a request up at its deadline (the caller's own wait
// decides, and a late answer completes a future nobody waits for any more);
// this window only reclaims the requests of a server that never answers.
constexpr auto lateAnswerWindow = 60s;
// The synchronous services (subscriptions, monitored items) wait as long for
// their answer: a server samples a new monitored item while it creates it,
// so a slow node's creation answers as late as its reads.
constexpr UA_UInt32 synchronousTimeoutMs =
    defaultRequestTimeoutMs + static_cast<UA_UInt32>(std::chrono::milliseconds(lateAnswerWindow).count());
// Values a monitored item keeps between two publishes at most: the server may
// grant fewer (logged), which loses values written faster than it publishes.
constexpr UA_UInt32 maxMonitoredQueueSize = 1000;
constexpr auto firstReconnectDelay = 50ms;
constexpr auto maxReconnectDelay = 2000ms;
constexpr UA_UInt32 loopTimeoutMs = 10;

std::string statusText(UA_StatusCode code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    return std::string(UA_StatusCode_name(code)) + " code:" + hex;
}

// open62541's log lines go to log4cplus, one level lower than open62541 rates
// them: it reports every failed reconnection attempt as a warning. Runs
// inside open62541: nothing may leave it, whatever an appender throws.
void logToLog4cplus(void*, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args) {
    try {
        static const log4cplus::Logger logger = log4cplus::Logger::getInstance("zoc.qam.opcua.client.stack");
        log4cplus::LogLevel l = log4cplus::TRACE_LOG_LEVEL;
        if (level >= UA_LOGLEVEL_ERROR)
            l = log4cplus::WARN_LOG_LEVEL;
        else if (level >= UA_LOGLEVEL_WARNING)
            l = log4cplus::INFO_LOG_LEVEL;
        else if (level >= UA_LOGLEVEL_INFO)
            l = log4cplus::DEBUG_LOG_LEVEL;
        if (!logger.isEnabledFor(l))
            return;
        char buffer[1024];
        std::vsnprintf(buffer, sizeof buffer, msg, args);
        logger.forcedLog(l, buffer);
    } catch (...) {
    }
}

UA_Logger stackLogger{logToLog4cplus, nullptr, nullptr};

UA_UInt32 timeoutHint(Clock::time_point deadline, Clock::time_point now) {
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), 0ms) +
                      std::chrono::duration_cast<std::chrono::milliseconds>(lateAnswerWindow);
    return static_cast<UA_UInt32>(std::clamp<long>(left.count(), 1, 0x7fffffff));
}

// One node a request names: its hash, compared first, and its own copy of
// the id (the caller's is only lent), which tells two nodes of one hash apart.
class NodeKey {
public:
    explicit NodeKey(const UA_NodeId& node) : hash(UA_NodeId_hash(&node)) {
        if (UA_NodeId_copy(&node, &id) != UA_STATUSCODE_GOOD)
            throw std::bad_alloc();
    }
    ~NodeKey() { UA_NodeId_clear(&id); }
    NodeKey(NodeKey&& other) noexcept : hash(other.hash), id(other.id) { UA_NodeId_init(&other.id); }
    NodeKey(const NodeKey&) = delete;
    NodeKey& operator=(const NodeKey&) = delete;
    NodeKey& operator=(NodeKey&&) = delete;

    bool operator==(const NodeKey& other) const { return hash == other.hash && UA_NodeId_equal(&id, &other.id); }

private:
    UA_UInt32 hash;
    UA_NodeId id;
};

// The nodes a request names: two requests that share one are kept in order
// behind a late answer, and a node's outstanding requests are bounded.
using NodeKeys = std::vector<NodeKey>;

template <class Entry>
NodeKeys nodeKeys(const Entry* entries, std::size_t count) {
    NodeKeys keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        keys.emplace_back(entries[i].nodeId);
    return keys;
}

NodeKeys nodeKeys(const UA_WriteRequest& request) { return nodeKeys(request.nodesToWrite, request.nodesToWriteSize); }

NodeKeys nodeKeys(const UA_ReadRequest& request) { return nodeKeys(request.nodesToRead, request.nodesToReadSize); }

bool shareNode(const NodeKeys& a, const NodeKeys& b) {
    for (const NodeKey& x : a)
        if (std::find(b.begin(), b.end(), x) != b.end())
            return true;
    return false;
}

// Values of one publishing interval, at the sampling interval (0: as often
// as the server samples, at most every millisecond), plus one for the edges.
UA_UInt32 queueSizeFor(double publishingInterval, double samplingInterval) {
    const double perPublish = std::ceil(std::max(publishingInterval, 0.0) / std::max(samplingInterval, 1.0)) + 1;
    return static_cast<UA_UInt32>(std::clamp(perPublish, 1.0, static_cast<double>(maxMonitoredQueueSize)));
}

}  // namespace

// A request of a caller: completed exactly once, by its answer, by the sweep
// after its open62541 client was deleted, or at its deadline while it waits
// unsent behind a late answer.
struct PendingBase {
    virtual ~PendingBase() {
        if (held != nullptr)
            UA_delete(held, requestType);
    }
    virtual void complete(void* response) = 0;
    virtual void fail(UA_StatusCode code) = 0;
    // The last resort when completing threw (an allocation failed): never throws.
    virtual void failWith(std::exception_ptr error) noexcept = 0;
    virtual const UA_DataType* responseType() const = 0;

    std::uint64_t generation = 0;
    Clock::time_point deadline;
    NodeKeys nodes;
    const UA_DataType* requestType = nullptr;
    // The request, copied, while it waits to be sent.
    void* held = nullptr;
    // Where it is in Impl::sent, while it is on the wire.
    bool onWire = false;
    std::multimap<Clock::time_point, PendingBase*>::iterator slot;
};

template <class R>
struct Pending : PendingBase {
    boost::promise<UaCpp<R>> promise;
    void complete(void* response) override {
        auto copy = UaCpp<R>::make();
        // Take the response over; the client clears what is left, now nothing.
        std::memcpy(static_cast<void*>(copy.get()), response, sizeof(R));
        UA_init(response, UaTypeOf<R>::type());
        promise.set_value(std::move(copy));
    }
    void fail(UA_StatusCode code) override {
        auto response = UaCpp<R>::make();
        response->responseHeader.serviceResult = code;
        promise.set_value(std::move(response));
    }
    void failWith(std::exception_ptr error) noexcept override {
        try {
            promise.set_exception(error);
        } catch (...) {
        }
    }
    const UA_DataType* responseType() const override { return UaTypeOf<R>::type(); }
};

struct OpcUaClient::Impl {
    using Items = NotificationQueue<MonitoredNode>;
    using Connections = NotificationQueue<ConnectionCallback>;

    explicit Impl(std::string ep) : endpoint(std::move(ep)) {}

    const std::string endpoint;
    const log4cplus::Logger logger = log4cplus::Logger::getInstance("zoc.qam.opcua.client");
    Dispatcher dispatcher;
    Items items{dispatcher};
    Connections connections{dispatcher};

    // The open62541 client, replaced after a loss; callers send under the
    // shared lock, the network thread replaces it under the exclusive one.
    std::shared_mutex clientMutex;
    UA_Client* ua = nullptr;
    std::uint64_t generation = 0;
    std::atomic<bool> connected{false};

    // The requests of callers: on the wire by deadline, and those that wait
    // unsent, in order, because a node they name has an answer overdue.
    std::mutex pendingMutex;
    std::multimap<Clock::time_point, PendingBase*> sent;
    std::deque<PendingBase*> held;
    bool refusing = false;  // logged that requests are refused
    // The nodes of the last request refused for its nodes' backlog, logged;
    // forgotten once one of them takes a request again.
    NodeKeys refusedNodes;

    // Connection progress for the constructor.
    std::mutex stateMutex;
    std::condition_variable stateChanged;
    enum class First { Connecting, Connected, Failed } first = First::Connecting;
    UA_StatusCode firstFailure = UA_STATUSCODE_GOOD;

    // Whoever runs the open62541 event loop holds loopMutex: the network
    // thread, or a caller that waits for its response (drive). The state
    // below is touched only with it held.
    std::mutex loopMutex;
    std::atomic<int> drivers{0};
    std::mutex parkMutex;
    std::condition_variable parkCv;  // nobody notifies it: the parked thread looks every millisecond
    static thread_local const Impl* loopRunner;
    struct ThreadRunsLoop {
        explicit ThreadRunsLoop(const Impl* impl) : previous(loopRunner) { loopRunner = impl; }
        ~ThreadRunsLoop() { loopRunner = previous; }
        const Impl* previous;
    };
    // Callers that drove the loop lately: the network thread keeps out of
    // the network for driverLinger after the last one left.
    static constexpr std::chrono::milliseconds driverLinger{2};
    std::atomic<Clock::rep> lastDriverExit{0};
    std::atomic<bool> outWhileDriven{false};
    bool driversRecently() const;
    bool drive(const std::function<bool(std::chrono::microseconds)>& ready, Clock::time_point end);

    std::atomic<bool> stopping{false};
    std::thread loop;
    // Written by open62541's state callback, which may run on a sending
    // thread; read by the network thread.
    struct ConnectionState {
        UA_SessionState session = UA_SESSIONSTATE_CLOSED;
        UA_StatusCode status = UA_STATUSCODE_GOOD;
    };
    std::mutex connectionStateMutex;
    ConnectionState connectionState;
    ConnectionState readConnectionState();
    void setConnectStatus(UA_StatusCode status);
    bool everConnected = false;
    Clock::time_point attemptStarted;
    Clock::time_point nextAttempt;
    std::chrono::milliseconds reconnectDelay = firstReconnectDelay;
    struct Subscription {
        UA_UInt32 id = 0;
        double publishingInterval = 0;
        std::size_t items = 0;
    };
    std::map<long, Subscription> subscriptions;  // by sampling interval
    struct ItemState {
        long interval = 0;
        UA_UInt32 subscriptionId = 0;
        UA_UInt32 monitoredItemId = 0;
    };
    std::unordered_map<UA_UInt32, std::shared_ptr<Items::Entry>> itemsById;
    std::unordered_map<const Items::Entry*, std::pair<UA_UInt32, ItemState>> itemStates;
    UA_UInt32 nextItemId = 1;

    void run();
    void startClient();
    void destroyClient(UA_StatusCode reason);
    void checkState();
    void onConnected();
    void onLost(UA_StatusCode status);
    void syncItems();
    void createItem(const std::shared_ptr<Items::Entry>& entry);
    Subscription* subscriptionFor(long interval, UA_StatusCode& result);
    void releaseSubscription(long interval);
    void notifyConnection(bool up);
    void setFirst(First result, UA_StatusCode code);

    template <class Req, class R>
    boost::future<UaCpp<R>> send(Req& request, const UA_DataType* requestType, Clock::time_point deadline);
    bool waitsLocked(const PendingBase& p, Clock::time_point now) const;
    bool nodeBacklogFullLocked(const PendingBase& p) const;
    bool refuseLocked(PendingBase& p);
    void putOnWireLocked(PendingBase* p);
    void transmit(PendingBase* p, void* request);
    void sendHeld();
    void sendHeldLocked();
    static void onResponse(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response);

    static void onStateChange(UA_Client* client, UA_SecureChannelState channel, UA_SessionState session,
                              UA_StatusCode status);
    static void onDataChange(UA_Client* client, UA_UInt32 subId, void* subContext, UA_UInt32 monId,
                             void* monContext, UA_DataValue* value);
};

thread_local const OpcUaClient::Impl* OpcUaClient::Impl::loopRunner = nullptr;

void OpcUaClient::Impl::onStateChange(UA_Client* client, UA_SecureChannelState, UA_SessionState session,
                                      UA_StatusCode status) {
    auto* self = static_cast<Impl*>(UA_Client_getContext(client));
    if (self == nullptr)
        return;
    std::lock_guard<std::mutex> lock(self->connectionStateMutex);
    self->connectionState = ConnectionState{session, status};
}

OpcUaClient::Impl::ConnectionState OpcUaClient::Impl::readConnectionState() {
    std::lock_guard<std::mutex> lock(connectionStateMutex);
    return connectionState;
}

void OpcUaClient::Impl::setConnectStatus(UA_StatusCode status) {
    std::lock_guard<std::mutex> lock(connectionStateMutex);
    connectionState.status = status;
}

void OpcUaClient::Impl::onResponse(UA_Client* client, void* userdata, UA_UInt32, void* response) {
    // Runs inside open62541: nothing may leave it, not even a failed allocation.
    auto* impl = static_cast<Impl*>(UA_Client_getContext(client));
    auto* p = static_cast<PendingBase*>(userdata);
    {
        std::lock_guard<std::mutex> guard(impl->pendingMutex);
        if (!p->onWire)
            return;
        impl->sent.erase(p->slot);
        p->onWire = false;
    }
    try {
        p->complete(response);
    } catch (...) {
        p->failWith(std::current_exception());
    }
    delete p;
}

// A request waits while an earlier one that names one of its nodes waits too,
// or is on the wire past its deadline: a node that answers late gets at most
// one request of which nobody waits for the answer, instead of a backlog.
bool OpcUaClient::Impl::waitsLocked(const PendingBase& p, Clock::time_point now) const {
    for (const PendingBase* h : held) {
        if (h == &p)
            break;
        if (shareNode(h->nodes, p.nodes))
            return true;
    }
    for (auto it = sent.begin(); it != sent.end() && it->first < now; ++it)
        if (shareNode(it->second->nodes, p.nodes))
            return true;
    return false;
}

// Whether maxOutstandingPerNode requests sent or waiting name a node of p.
bool OpcUaClient::Impl::nodeBacklogFullLocked(const PendingBase& p) const {
    std::size_t count = 0;
    const auto counts = [&](const PendingBase* other) {
        return shareNode(other->nodes, p.nodes) && ++count >= maxOutstandingPerNode;
    };
    for (const PendingBase* h : held)
        if (counts(h))
            return true;
    for (const auto& entry : sent)
        if (counts(entry.second))
            return true;
    return false;
}

// Whether p is refused: the endpoint's bound, then its nodes' own, so that a
// node whose answers come late costs only the callers that name it.
bool OpcUaClient::Impl::refuseLocked(PendingBase& p) {
    if (sent.size() + held.size() >= maxOutstandingRequests) {
        if (!refusing)
            LOG4CPLUS_WARN(logger, "refusing requests to " << endpoint << ": " << maxOutstandingRequests
                                                           << " are unanswered");
        refusing = true;
        return true;
    }
    refusing = false;
    if (sent.size() + held.size() >= maxOutstandingPerNode && nodeBacklogFullLocked(p)) {
        if (!shareNode(refusedNodes, p.nodes))
            LOG4CPLUS_WARN(logger, "refusing requests to " << endpoint << " naming a node of which "
                                                           << maxOutstandingPerNode << " are unanswered");
        refusedNodes = std::move(p.nodes);
        return true;
    }
    if (!refusedNodes.empty() && shareNode(refusedNodes, p.nodes))
        refusedNodes.clear();
    return false;
}

void OpcUaClient::Impl::putOnWireLocked(PendingBase* p) {
    p->slot = sent.emplace(p->deadline, p);
    p->onWire = true;
}

// Sends a request already in `sent`, under the shared client lock with the
// client of its generation.
void OpcUaClient::Impl::transmit(PendingBase* p, void* request) {
    // Every request type begins with its header.
    static_cast<UA_RequestHeader*>(request)->timeoutHint = timeoutHint(p->deadline, Clock::now());
    const auto key = p->deadline;
    const UA_StatusCode rc =
        __UA_Client_AsyncService(ua, request, p->requestType, &Impl::onResponse, p->responseType(), p, nullptr);
    if (rc == UA_STATUSCODE_GOOD)
        return;
    // Whether open62541 answered it through the callback after all (which
    // deleted it) shows only in `sent`.
    bool ours = false;
    {
        std::lock_guard<std::mutex> guard(pendingMutex);
        const auto range = sent.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == p) {
                sent.erase(it);
                p->onWire = false;
                ours = true;
                break;
            }
    }
    if (!ours)
        return;
    try {
        p->fail(rc);
    } catch (...) {
        p->failWith(std::current_exception());
    }
    delete p;
}

template <class Req, class R>
boost::future<UaCpp<R>> OpcUaClient::Impl::send(Req& request, const UA_DataType* requestType,
                                                 Clock::time_point deadline) {
    auto owned = std::make_unique<Pending<R>>();
    auto future = owned->promise.get_future();
    const auto now = Clock::now();
    owned->deadline =
        deadline == Clock::time_point() ? now + std::chrono::milliseconds(defaultRequestTimeoutMs) : deadline;
    owned->nodes = nodeKeys(request);
    owned->requestType = requestType;
    std::shared_lock<std::shared_mutex> lock(clientMutex);
    if (ua == nullptr || !connected) {
        owned->fail(UA_STATUSCODE_BADSERVERNOTCONNECTED);
        return future;
    }
    owned->generation = generation;
    PendingBase* p = owned.get();
    {
        std::lock_guard<std::mutex> guard(pendingMutex);
        if (refuseLocked(*p)) {
            owned->fail(UA_STATUSCODE_BADRESOURCEUNAVAILABLE);
            return future;
        }
        if (waitsLocked(*p, now)) {
            // The caller's storage is only lent for this call.
            void* copy = UA_new(requestType);
            if (copy == nullptr)
                throw std::bad_alloc();
            p->held = copy;
            if (UA_copy(&request, copy, requestType) != UA_STATUSCODE_GOOD)
                throw std::bad_alloc();
            held.push_back(owned.release());
            return future;
        }
        putOnWireLocked(owned.release());
    }
    transmit(p, &request);
    return future;
}

// Sends the waiting requests whose nodes are free again and fails those whose
// deadline has passed; by whoever runs the loop, while connected.
void OpcUaClient::Impl::sendHeld() {
    std::shared_lock<std::shared_mutex> lock(clientMutex);
    sendHeldLocked();
}

// The same, with the shared client lock held.
void OpcUaClient::Impl::sendHeldLocked() {
    std::vector<PendingBase*> due;
    std::vector<PendingBase*> expired;
    {
        std::lock_guard<std::mutex> guard(pendingMutex);
        if (held.empty())
            return;
        const auto now = Clock::now();
        for (auto it = held.begin(); it != held.end();) {
            PendingBase* p = *it;
            if (p->deadline <= now) {
                expired.push_back(p);
                it = held.erase(it);
            } else if (!waitsLocked(*p, now)) {
                putOnWireLocked(p);
                due.push_back(p);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PendingBase* p : expired) {
        try {
            p->fail(UA_STATUSCODE_BADTIMEOUT);
        } catch (...) {
            p->failWith(std::current_exception());
        }
        delete p;
    }
    for (PendingBase* p : due)
        transmit(p, p->held);
}

void OpcUaClient::Impl::setFirst(First result, UA_StatusCode code) {
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (first != First::Connecting)
            return;
        first = result;
        firstFailure = code;
    }
    stateChanged.notify_all();
}

void OpcUaClient::Impl::startClient() {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = &stackLogger;
    UA_ClientConfig_setDefault(&config);
    config.timeout = synchronousTimeoutMs;
    config.noReconnect = true;  // a loss is handled here, with a fresh client
    config.clientContext = this;
    config.stateCallback = &Impl::onStateChange;
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (client == nullptr) {
        LOG4CPLUS_ERROR(logger, "cannot create an OPC UA client for " << endpoint);
        nextAttempt = Clock::now() + reconnectDelay;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(connectionStateMutex);
        connectionState = ConnectionState{};
    }
    {
        std::unique_lock<std::shared_mutex> lock(clientMutex);
        ua = client;
        ++generation;
    }
    attemptStarted = Clock::now();
    const UA_StatusCode rc = UA_Client_connectAsync(client, endpoint.c_str());
    if (rc != UA_STATUSCODE_GOOD)
        setConnectStatus(rc);
}

void OpcUaClient::Impl::destroyClient(UA_StatusCode reason) {
    UA_Client* old;
    std::uint64_t oldGeneration;
    {
        std::unique_lock<std::shared_mutex> lock(clientMutex);
        old = ua;
        ua = nullptr;
        oldGeneration = generation;
        connected = false;
    }
    if (old == nullptr)
        return;
    // Deleting the client answers its requests in flight (Bad_Shutdown). Its
    // goodbye to the server waits no longer than a request: a server that
    // stopped answering must not hold up a reconnection or the process's end
    // for the synchronous services' long wait.
    UA_Client_getConfig(old)->timeout = defaultRequestTimeoutMs;
    UA_Client_delete(old);
    std::vector<PendingBase*> orphans;
    {
        std::lock_guard<std::mutex> guard(pendingMutex);
        for (auto it = sent.begin(); it != sent.end();) {
            if (it->second->generation == oldGeneration) {
                it->second->onWire = false;
                orphans.push_back(it->second);
                it = sent.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = held.begin(); it != held.end();) {
            if ((*it)->generation == oldGeneration) {
                orphans.push_back(*it);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PendingBase* p : orphans) {
        try {
            p->fail(reason);
        } catch (...) {
            p->failWith(std::current_exception());
        }
        delete p;
    }
    subscriptions.clear();
    itemStates.clear();
    itemsById.clear();
}

void OpcUaClient::Impl::notifyConnection(bool up) {
    for (auto& entry : connections.snapshot())
        dispatcher.post(entry, [entry, up] { entry->value(up); });
}

void OpcUaClient::Impl::onConnected() {
    connected = true;
    reconnectDelay = firstReconnectDelay;
    const bool again = everConnected;
    everConnected = true;
    LOG4CPLUS_DEBUG(logger, "connected to " << endpoint);
    items.takeChanged();
    items.purge();
    for (auto& entry : items.snapshot())
        createItem(entry);
    if (again)
        notifyConnection(true);
    setFirst(First::Connected, UA_STATUSCODE_GOOD);
}

void OpcUaClient::Impl::onLost(UA_StatusCode status) {
    LOG4CPLUS_WARN(logger, "connection to " << endpoint << " lost: " << statusText(status));
    destroyClient(UA_STATUSCODE_BADCONNECTIONCLOSED);
    notifyConnection(false);
    nextAttempt = Clock::now() + reconnectDelay;
}

void OpcUaClient::Impl::checkState() {
    const ConnectionState state = readConnectionState();
    const bool sessionUp = state.session == UA_SESSIONSTATE_ACTIVATED;
    if (connected) {
        if (!sessionUp || state.status != UA_STATUSCODE_GOOD)
            onLost(state.status);
        return;
    }
    if (sessionUp && state.status == UA_STATUSCODE_GOOD) {
        onConnected();
        return;
    }
    const bool failed = state.status != UA_STATUSCODE_GOOD ||
                        Clock::now() - attemptStarted > std::chrono::milliseconds(defaultRequestTimeoutMs);
    if (failed) {
        const UA_StatusCode reason = state.status != UA_STATUSCODE_GOOD ? state.status : UA_STATUSCODE_BADTIMEOUT;
        LOG4CPLUS_DEBUG(logger, "connecting to " << endpoint << " failed: " << statusText(reason));
        destroyClient(reason);
        setFirst(First::Failed, reason);
        nextAttempt = Clock::now() + reconnectDelay;
        reconnectDelay = std::min<std::chrono::milliseconds>(reconnectDelay * 2, maxReconnectDelay);
    }
}

// The subscription of the sampling interval, created with its first item.
OpcUaClient::Impl::Subscription* OpcUaClient::Impl::subscriptionFor(long interval, UA_StatusCode& result) {
    auto found = subscriptions.find(interval);
    if (found != subscriptions.end())
        return &found->second;
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = interval > 0 ? static_cast<double>(interval) : 0.0;
    UA_CreateSubscriptionResponse response = UA_Client_Subscriptions_create(ua, request, nullptr, nullptr, nullptr);
    result = response.responseHeader.serviceResult;
    Subscription* created = nullptr;
    if (result == UA_STATUSCODE_GOOD)
        created = &subscriptions.emplace(interval, Subscription{response.subscriptionId,
                                                                response.revisedPublishingInterval, 0})
                       .first->second;
    UA_CreateSubscriptionResponse_clear(&response);
    return created;
}

// Deletes the subscription of the sampling interval once it has no item left.
void OpcUaClient::Impl::releaseSubscription(long interval) {
    auto found = subscriptions.find(interval);
    if (found == subscriptions.end() || found->second.items > 0)
        return;
    const UA_UInt32 id = found->second.id;
    subscriptions.erase(found);
    if (ua != nullptr && connected)
        UA_Client_Subscriptions_deleteSingle(ua, id);
}

void OpcUaClient::Impl::createItem(const std::shared_ptr<Items::Entry>& entry) {
    MonitoredNode& node = entry->value;
    const long interval = static_cast<long>(node.samplingInterval.count());
    UA_StatusCode result = UA_STATUSCODE_GOOD;
    Subscription* sub = subscriptionFor(interval, result);
    if (sub != nullptr) {
        const UA_UInt32 id = nextItemId++;
        UA_MonitoredItemCreateRequest request = UA_MonitoredItemCreateRequest_default(*node.nodeId.get());
        request.requestedParameters.samplingInterval = static_cast<double>(interval);
        request.requestedParameters.clientHandle = id;
        // The server samples faster than it publishes: without a queue for
        // the values of a publishing interval only the newest one would come.
        request.requestedParameters.queueSize =
            queueSizeFor(sub->publishingInterval, request.requestedParameters.samplingInterval);
        request.requestedParameters.discardOldest = true;
        UA_MonitoredItemCreateResult created = UA_Client_MonitoredItems_createDataChange(
            ua, sub->id, UA_TIMESTAMPSTORETURN_BOTH, request, reinterpret_cast<void*>(std::uintptr_t{id}),
            &Impl::onDataChange, nullptr);
        result = created.statusCode;
        if (result == UA_STATUSCODE_GOOD) {
            itemsById.emplace(id, entry);
            itemStates[entry.get()] = {id, ItemState{interval, sub->id, created.monitoredItemId}};
            ++sub->items;
            if (created.revisedQueueSize < request.requestedParameters.queueSize)
                LOG4CPLUS_INFO(logger, "node " << nodeIdToString(*node.nodeId.get()) << " of " << endpoint
                                               << ": the server keeps " << created.revisedQueueSize << " of the "
                                               << request.requestedParameters.queueSize
                                               << " values asked per publishing interval of "
                                               << sub->publishingInterval << " ms; faster changes are lost");
        }
        UA_MonitoredItemCreateResult_clear(&created);
        releaseSubscription(interval);
    }
    if (result != UA_STATUSCODE_GOOD)
        LOG4CPLUS_WARN(logger, "cannot monitor node " << nodeIdToString(*node.nodeId.get()) << " of " << endpoint
                                                      << ": " << statusText(result));
    if (node.created) {
        try {
            node.created->set_value(result);
        } catch (const boost::promise_already_satisfied&) {
        }
    }
}

void OpcUaClient::Impl::syncItems() {
    if (!items.takeChanged())
        return;
    for (auto& dropped : items.purge()) {
        auto state = itemStates.find(dropped.get());
        if (state == itemStates.end())
            continue;
        const auto [id, ids] = state->second;
        itemStates.erase(state);
        itemsById.erase(id);
        if (ua != nullptr && connected)
            UA_Client_MonitoredItems_deleteSingle(ua, ids.subscriptionId, ids.monitoredItemId);
        auto sub = subscriptions.find(ids.interval);
        if (sub != subscriptions.end() && sub->second.items > 0)
            --sub->second.items;
        releaseSubscription(ids.interval);
    }
    for (auto& entry : items.snapshot())
        if (itemStates.count(entry.get()) == 0 && connected)
            createItem(entry);
}

void OpcUaClient::Impl::onDataChange(UA_Client* client, UA_UInt32, void*, UA_UInt32, void* monContext,
                                     UA_DataValue* value) {
    // Runs inside open62541: nothing may leave it, not even a failed allocation.
    auto* self = static_cast<Impl*>(UA_Client_getContext(client));
    try {
        const auto id = static_cast<UA_UInt32>(reinterpret_cast<std::uintptr_t>(monContext));
        auto found = self->itemsById.find(id);
        if (found == self->itemsById.end() || found->second->removed)
            return;
        auto copy = std::make_shared<UaCpp<UA_DataValue>>(UaCpp<UA_DataValue>::make());
        if (UA_DataValue_copy(value, copy->get()) != UA_STATUSCODE_GOOD)
            throw std::bad_alloc();
        auto entry = found->second;
        self->dispatcher.post(entry, [entry, copy] { entry->value.callback(copy->get()); });
    } catch (...) {
        try {
            LOG4CPLUS_ERROR(self->logger, "a value of a monitored node of " << self->endpoint << " is lost");
        } catch (...) {
        }
    }
}

bool OpcUaClient::Impl::driversRecently() const {
    return drivers > 0 || Clock::now().time_since_epoch().count() - lastDriverExit.load() <
                              std::chrono::duration_cast<Clock::duration>(driverLinger).count();
}

void OpcUaClient::Impl::run() {
    auto lastTurn = Clock::now();
    while (!stopping) {
        // While callers wait for responses they run the loop themselves
        // (drive), so stay out of the network and let the responses wake
        // them; still look after the connection every loop timeout.
        {
            std::unique_lock<std::mutex> parked(parkMutex);
            while (!stopping && driversRecently() &&
                   (outWhileDriven || Clock::now() - lastTurn < std::chrono::milliseconds(loopTimeoutMs)))
                parkCv.wait_for(parked, 1ms);
        }
        std::lock_guard<std::mutex> loopLock(loopMutex);
        const ThreadRunsLoop mark(this);
        lastTurn = Clock::now();
        if (ua == nullptr) {
            if (Clock::now() < nextAttempt) {
                std::this_thread::sleep_for(std::min<Clock::duration>(nextAttempt - Clock::now(), 10ms));
                continue;
            }
            startClient();
            if (ua == nullptr)
                continue;
        }
        UA_Client_run_iterate(ua, driversRecently() ? 0 : loopTimeoutMs);
        checkState();
        if (connected) {
            syncItems();
            sendHeld();
        } else {
            items.purge();
        }
        connections.purge();
    }
    std::lock_guard<std::mutex> loopLock(loopMutex);
    const ThreadRunsLoop mark(this);
    destroyClient(UA_STATUSCODE_BADSHUTDOWN);
}

bool OpcUaClient::Impl::drive(const std::function<bool(std::chrono::microseconds)>& ready, Clock::time_point end) {
    const auto waitAtMost = [&](Clock::duration d) {
        return ready(std::chrono::ceil<std::chrono::microseconds>(std::max(d, Clock::duration(0))));
    };
    if (ready(0us))
        return true;
    if (loopRunner == this)  // called back from inside the loop: it cannot run again here
        return waitAtMost(end - Clock::now());
    ++drivers;
    struct Leave {
        Impl* impl;
        ~Leave() {
            impl->lastDriverExit = Clock::now().time_since_epoch().count();
            --impl->drivers;
        }
    } leave{this};
    while (!ready(0us)) {
        const auto now = Clock::now();
        if (now >= end)
            return false;
        std::unique_lock<std::mutex> loopLock(loopMutex, std::try_to_lock);
        if (loopLock.owns_lock()) {
            std::shared_lock<std::shared_mutex> clientLock(clientMutex);
            if (ua != nullptr && connected) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
                const ThreadRunsLoop mark(this);
                UA_Client_run_iterate(ua, static_cast<UA_UInt32>(std::clamp<long>(left, 0, loopTimeoutMs)));
                // The network thread may not get the loop while callers keep
                // driving it: a request freed by the answer just taken is
                // sent here, not at the network thread's next turn.
                sendHeldLocked();
                continue;
            }
            clientLock.unlock();
            loopLock.unlock();
        }
        // Someone else runs the loop (and completes our response too), or
        // there is no connection: wait on the response itself for a while.
        waitAtMost(std::min<Clock::duration>(end - now, 1ms));
    }
    return true;
}

OpcUaClient::OpcUaClient(const std::string& endpoint, std::chrono::milliseconds connectTimeout)
    : impl(std::make_unique<Impl>(endpoint)) {
    impl->loop = std::thread([i = impl.get()] { i->run(); });
    std::unique_lock<std::mutex> lock(impl->stateMutex);
    impl->stateChanged.wait_for(lock, connectTimeout, [&] { return impl->first != Impl::First::Connecting; });
    const auto first = impl->first;
    const UA_StatusCode failure = impl->firstFailure;
    lock.unlock();
    if (first != Impl::First::Connected) {
        impl->stopping = true;
        impl->loop.join();
        throw std::runtime_error("cannot connect to OPC UA server " + endpoint + ": " +
                                 statusText(first == Impl::First::Failed ? failure : UA_STATUSCODE_BADTIMEOUT));
    }
}

OpcUaClient::~OpcUaClient() {
    if (!impl)
        return;
    const bool ownThread =
        impl->dispatcher.onDispatchThread() || std::this_thread::get_id() == impl->loop.get_id();
    auto stop = [](std::unique_ptr<Impl> i) {
        i->stopping = true;
        if (i->loop.joinable())
            i->loop.join();
    };
    if (ownThread)
        // Released from one of its own threads (a callback dropped the last
        // entity): those threads cannot join themselves.
        std::thread(stop, std::move(impl)).detach();
    else
        stop(std::move(impl));
}

const std::string& OpcUaClient::getEndpoint() const { return impl->endpoint; }

bool OpcUaClient::awaitResponse(const std::function<bool(std::chrono::microseconds)>& ready,
                                std::chrono::steady_clock::time_point end) {
    return impl->drive(ready, end);
}

bool OpcUaClient::isConnected() const { return impl->connected; }

void OpcUaClient::keepNetworkThreadOutWhileDriven(bool on) { impl->outWhileDriven = on; }

boost::future<UaCpp<UA_WriteResponse>> OpcUaClient::writeValuesAsync(UA_WriteValue* values, unsigned long count,
                                                                     std::chrono::steady_clock::time_point deadline) {
    UA_WriteRequest request;
    UA_WriteRequest_init(&request);
    request.nodesToWrite = values;
    request.nodesToWriteSize = count;
    return impl->send<UA_WriteRequest, UA_WriteResponse>(request, &UA_TYPES[UA_TYPES_WRITEREQUEST], deadline);
}

boost::future<UaCpp<UA_ReadResponse>> OpcUaClient::readValuesAsync(UA_ReadValueId* ids, unsigned long count,
                                                                   std::chrono::steady_clock::time_point deadline) {
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = ids;
    request.nodesToReadSize = count;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    return impl->send<UA_ReadRequest, UA_ReadResponse>(request, &UA_TYPES[UA_TYPES_READREQUEST], deadline);
}

std::vector<UA_ReadValueId> OpcUaClient::makeReadValueIds(const std::vector<SharedNodeId>& nodeIds) {
    std::vector<UA_ReadValueId> ids(nodeIds.size());
    for (std::size_t i = 0; i < nodeIds.size(); ++i) {
        UA_ReadValueId_init(&ids[i]);
        ids[i].nodeId = *nodeIds[i].get();
        ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    return ids;
}

NotificationQueue<OpcUaClient::MonitoredNode>::Handle OpcUaClient::monitor(
    const SharedNodeId& nodeId, std::chrono::milliseconds interval, std::function<void(UA_DataValue*)> callback) {
    auto created = std::make_shared<boost::promise<UA_StatusCode>>();
    auto outcome = created->get_future();
    auto handle = impl->items.add(MonitoredNode{nodeId, interval, std::move(callback), created});
    if (!impl->connected)
        return handle;
    // The network thread creates the item within one turn of its loop; a loss
    // meanwhile leaves it to the next session.
    if (outcome.wait_for(boost::chrono::milliseconds(defaultRequestTimeoutMs)) != boost::future_status::ready)
        return handle;
    const UA_StatusCode result = outcome.get();
    if (result != UA_STATUSCODE_GOOD)
        throw std::runtime_error("cannot monitor OPC UA node " + nodeIdToString(*nodeId.get()) + " of " +
                                 impl->endpoint + ": " + statusText(result));
    return handle;
}

NotificationQueue<OpcUaClient::ConnectionCallback>::Handle OpcUaClient::addConnectionCallback(
    ConnectionCallback callback) {
    return impl->connections.add(std::move(callback));
}

}  // namespace vek::qam::util
