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
#include <unordered_set>

#include <unistd.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log.h>

#include "qam/util/OpcUaClientTestAccess.h"
#include "qam/util/OpcUaHelpers.h"
#include "qam/util/ProcessEnd.h"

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
// An answer later than this after its request went out is late, whatever
// the caller's deadline: the node's server is slow, not its caller impatient.
constexpr auto slowAfter = 1s;
// open62541 keeps the requests of subscriptions and monitored items as long
// (its own timeout): a server samples a new monitored item while it creates
// it, so a slow node's creation answers as late as its reads.
constexpr UA_UInt32 itemServiceTimeoutMs =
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
    if (ProcessEnd::ending())
        return;  // log4cplus may be gone: a caller's thread may still drive the loop
    try {
        // Never destroyed: open62541 may log while the process's statics go.
        static const log4cplus::Logger& logger =
            *new log4cplus::Logger(log4cplus::Logger::getInstance("zoc.qam.opcua.client.stack"));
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
    std::size_t hashValue() const { return hash; }
    const UA_NodeId& nodeId() const { return id; }

private:
    UA_UInt32 hash;
    UA_NodeId id;
};

struct NodeKeyHash {
    std::size_t operator()(const NodeKey& key) const { return key.hashValue(); }
};

// The nodes a request names: two requests that share one are kept in order,
// and each node has its own window of requests on the wire.
using NodeKeys = std::vector<NodeKey>;

// What the client knows of one node once requests have named it (kept for
// the client's life: a request costs no allocation for it). Its window is how
// many of its requests may be on the wire: it starts small, grows by one with
// each answer that comes in time while the node uses all of it (so a burst
// doubles it every round trip, up to the node's bound), and goes back to the
// start with a late answer, and for as long as one of its requests on the
// wire is late. A window the node leaves partly unused for a whole second
// narrows to twice the most it used then, so a stall long after a burst also
// finds only a few of its requests at the server. So a node that stalls the
// server keeps at most a few requests there, however many its callers make;
// the rest wait unsent, in order, and count against the node's own bound
// until its answers are known to come in time. A request never waits for
// anything but the windows of its nodes and earlier waiting requests naming
// them.
struct NodeState {
    std::size_t outstanding = 0;  // requests naming it, sent or waiting
    std::size_t held = 0;         // of them, waiting
    std::size_t window = OpcUaClient::initialWindowPerNode;
    // The most of its requests in use (on the wire or waiting) since
    // usedSince. Measured over a period, not at an instant: a batch of
    // answers drained one by one leaves the window alone.
    std::size_t mostInUse = 0;
    Clock::time_point usedSince{};
    // When a request of it last went on or left the wire: its use since then
    // is its use now.
    Clock::time_point lastChange{};
    // When each of its requests on the wire turns late, in order; mostly
    // added at the end and taken from the front.
    std::vector<Clock::time_point> lateAt;
    // Said in the log: that it answers late (until an answer comes in time),
    // and that a request of it was refused while it did not (until nothing
    // of it is outstanding).
    bool slow = false;
    bool refusalLogged = false;
    // Its last answer came in time and none of its requests on the wire is
    // late: its waiting requests are on their way out, however many. A node
    // not heard from yet may as well have stalled the server with its first
    // request, so it is bounded as a slow one is.
    bool inTime = false;

    bool late(Clock::time_point now) const { return !lateAt.empty() && lateAt.front() <= now; }
    bool hasRoom(Clock::time_point now) const {
        return lateAt.size() < (late(now) ? OpcUaClient::initialWindowPerNode : window);
    }
    // Before the answered request leaves the wire.
    void answered(bool inTime, Clock::time_point now) {
        if (!inTime)
            window = OpcUaClient::initialWindowPerNode;
        else if (held > 0 || lateAt.size() >= window)
            window = std::min(window + 1, OpcUaClient::maxOutstandingPerNode);
        narrowIfUnused(now);
    }
    // Once a second at most, at an answer or a request going on the wire (a
    // node idle since a burst narrows before its next burst goes out).
    void narrowIfUnused(Clock::time_point now) {
        if (now - usedSince < slowAfter)
            return;
        const std::size_t inUse = lateAt.size() + held;
        const std::size_t most = now - lastChange >= slowAfter ? inUse : mostInUse;
        window = std::max(OpcUaClient::initialWindowPerNode, std::min(window, 2 * most));
        mostInUse = inUse;
        usedSince = now;
    }
    // When a request goes on the wire at now, late at t.
    void addLate(Clock::time_point now, Clock::time_point t) {
        narrowIfUnused(now);
        lateAt.insert(std::upper_bound(lateAt.begin(), lateAt.end(), t), t);
        mostInUse = std::max(mostInUse, lateAt.size() + held);
        lastChange = now;
    }
    void removeLate(Clock::time_point t) {
        const auto it = std::lower_bound(lateAt.begin(), lateAt.end(), t);
        if (it != lateAt.end() && *it == t)
            lateAt.erase(it);
        lastChange = Clock::now();
    }
};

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

// Values of one publishing interval, at the sampling interval (0: as often
// as the server samples, at most every millisecond), plus one for the edges.
UA_UInt32 queueSizeFor(double publishingInterval, double samplingInterval) {
    const double perPublish = std::ceil(std::max(publishingInterval, 0.0) / std::max(samplingInterval, 1.0)) + 1;
    return static_cast<UA_UInt32>(std::clamp(perPublish, 1.0, static_cast<double>(maxMonitoredQueueSize)));
}

}  // namespace

// A request of a caller: completed exactly once, by its answer, by the sweep
// after its open62541 client was deleted, or at its deadline while it waits
// unsent for its nodes' windows.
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
    // Set when it stops waiting unsent, for the caller that waits for that
    // (and nulled then, or when that caller stops waiting); under pendingMutex.
    bool* sentFlag = nullptr;
    // Where it is in Impl::sent, while it is on the wire.
    bool onWire = false;
    std::multimap<Clock::time_point, PendingBase*>::iterator slot;
    // The states of its nodes (in the order of nodes) while it is
    // outstanding, and when it turns late while on the wire.
    std::vector<NodeState*> states;
    Clock::time_point lateAt;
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
    // A forked child has the client's memory but none of its threads.
    const pid_t process = ::getpid();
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
    // unsent, in order, because a node they name has no room on the wire.
    std::mutex pendingMutex;
    std::multimap<Clock::time_point, PendingBase*> sent;
    std::deque<PendingBase*> held;
    bool refusing = false;  // logged that requests are refused
    std::unordered_map<NodeKey, NodeState, NodeKeyHash> nodeStates;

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
    ProcessEnd::Parking loopParking;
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
    // Subscriptions and monitored items are created and deleted with
    // open62541's asynchronous services, so that the network thread never
    // waits for a server: their answers are queued by the open62541 callbacks
    // and taken in by syncItems, the only place that changes the state below.
    struct Subscription {
        bool ready = false;  // its creation answered
        UA_UInt32 id = 0;
        double publishingInterval = 0;
        std::size_t items = 0;  // waiting for it, being created on it or created
    };
    std::map<long, Subscription> subscriptions;  // by sampling interval
    struct Item {
        std::shared_ptr<Items::Entry> entry;  // empty once its handle is gone
        long interval = 0;
        enum class Phase { Waiting, Creating, Created, Refused } phase = Phase::Waiting;
        UA_UInt32 subscriptionId = 0;
        UA_UInt32 monitoredItemId = 0;
        UA_UInt32 queueSize = 0;  // asked of the server
    };
    // By the id open62541 hands back with each value (monContext).
    std::unordered_map<UA_UInt32, Item> itemsById;
    std::unordered_map<const Items::Entry*, UA_UInt32> itemIds;
    UA_UInt32 nextItemId = 1;
    // The items of each creation request on the wire, in request order.
    std::unordered_map<std::uintptr_t, std::vector<UA_UInt32>> itemCreations;
    std::uintptr_t nextCreation = 1;
    // Deletions of monitored items to send, by subscription.
    using Deletions = std::map<UA_UInt32, std::vector<UA_UInt32>>;
    // open62541 answers whatever is outstanding when it drops a connection,
    // which a sending caller's thread may do: the queue has its own lock.
    std::mutex answersMutex;
    std::vector<std::function<void(Deletions&)>> itemAnswers;
    void queueAnswer(std::function<void(Deletions&)> answer);

    void run();
    void startClient();
    void destroyClient(UA_StatusCode reason);
    void checkState();
    void onConnected();
    void onLost(UA_StatusCode status);
    void syncItems(bool anew = false);
    void lostAnswer();
    void dropItem(const Items::Entry* entry, Deletions& deletions);
    void joinSubscription(long interval);
    void leaveSubscription(long interval);
    void createWaitingItems();
    void onSubscriptionCreated(long interval, UA_StatusCode result, UA_UInt32 id, double publishingInterval);
    struct ItemAnswer {
        UA_StatusCode status;
        UA_UInt32 monitoredItemId;
        UA_UInt32 queueSize;
    };
    void onItemsCreated(std::uintptr_t creation, UA_StatusCode result, const std::vector<ItemAnswer>& answers,
                        Deletions& deletions);
    void settle(Item& item, UA_StatusCode result);
    void deleteItems(UA_UInt32 subscriptionId, std::vector<UA_UInt32>& monitoredItemIds);
    void deleteSubscription(UA_UInt32 id);
    static void subscriptionCreated(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response);
    static void itemsCreated(UA_Client* client, void* userdata, UA_UInt32 requestId, void* response);
    static void deletionAnswered(UA_Client*, void*, UA_UInt32, void*) {}
    void notifyConnection(bool up);
    void setFirst(First result, UA_StatusCode code);

    template <class Req, class R>
    boost::future<UaCpp<R>> send(Req& request, const UA_DataType* requestType, Clock::time_point deadline);
    bool refuseLocked(const PendingBase& p);
    void noteLateLocked(const PendingBase& p, Clock::time_point now) noexcept;
    void noteAnswerLocked(const PendingBase& p, bool inTime, Clock::time_point now) noexcept;
    enum class NodeNews { Slow, Well, Full };
    void logNode(NodeNews news, const NodeKey& node) noexcept;
    void trackLocked(PendingBase& p);
    void untrackLocked(PendingBase& p);
    void holdLocked(PendingBase* p);
    void unholdLocked(PendingBase& p);
    bool pacedLocked(const PendingBase& p, Clock::time_point now) const;
    void waitUntilSent(PendingBase* p, bool& sentFlag, Clock::time_point end,
                       const std::function<bool(std::chrono::microseconds)>& answered);
    void putOnWireLocked(PendingBase* p, Clock::time_point now);
    void takeOffWireLocked(PendingBase& p);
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
        const auto now = Clock::now();
        const bool inTime = now < p->lateAt;
        for (NodeState* state : p->states)
            state->answered(inTime, now);
        impl->takeOffWireLocked(*p);
        impl->noteAnswerLocked(*p, inTime, now);
        impl->untrackLocked(*p);
    }
    try {
        p->complete(response);
    } catch (...) {
        p->failWith(std::current_exception());
    }
    delete p;
}

// Whether p, tracked, is refused by its nodes' bound, which counts the
// requests waiting as well as those on the wire, unless the node answers in
// time: a node whose answers come late, or have not come yet, costs only the
// callers that name it, never the endpoint's bound; a burst to a node
// answering in time waits for its window, bounded by the endpoint's bound
// less a node's bound, which stays for the other nodes: such a node may stall
// before it is found late.
bool OpcUaClient::Impl::refuseLocked(const PendingBase& p) {
    const bool endpointHasRoom = sent.size() + held.size() + maxOutstandingPerNode < maxOutstandingRequests;
    for (std::size_t i = 0; i < p.states.size(); ++i) {
        NodeState& state = *p.states[i];
        if (state.outstanding <= maxOutstandingPerNode || (state.inTime && endpointHasRoom))
            continue;
        // A slow node's refusals were announced when it turned slow.
        if (!state.slow && !state.refusalLogged) {
            state.refusalLogged = true;
            logNode(NodeNews::Full, p.nodes[i]);
        }
        return true;
    }
    return false;
}

// Whether p's nodes turned slow since the client last looked: a request of
// theirs on the wire has turned late.
void OpcUaClient::Impl::noteLateLocked(const PendingBase& p, Clock::time_point now) noexcept {
    for (std::size_t i = 0; i < p.states.size(); ++i) {
        NodeState& state = *p.states[i];
        if (!state.slow && state.late(now)) {
            state.slow = true;
            state.inTime = false;
            logNode(NodeNews::Slow, p.nodes[i]);
        }
    }
}

// After p's answer left the wire: a late one makes its nodes slow, one in
// time makes them well again once none of theirs on the wire is late.
void OpcUaClient::Impl::noteAnswerLocked(const PendingBase& p, bool inTime, Clock::time_point now) noexcept {
    for (std::size_t i = 0; i < p.states.size(); ++i) {
        NodeState& state = *p.states[i];
        state.inTime = inTime && !state.late(now);
        if (!inTime && !state.slow) {
            state.slow = true;
            logNode(NodeNews::Slow, p.nodes[i]);
        } else if (inTime && state.slow && !state.late(now)) {
            state.slow = false;
            logNode(NodeNews::Well, p.nodes[i]);
        }
    }
}

// Once per turn of the node, never per request. Runs inside open62541 too:
// nothing may leave it.
void OpcUaClient::Impl::logNode(NodeNews news, const NodeKey& node) noexcept {
    try {
        const std::string named = "requests to " + endpoint + " naming node " + nodeIdToString(node.nodeId());
        switch (news) {
        case NodeNews::Slow:
            LOG4CPLUS_WARN(logger, named << " are answered late: the node gets " << initialWindowPerNode
                                         << " at a time until one is answered within "
                                         << std::chrono::milliseconds(slowAfter).count() << " ms, and beyond "
                                         << maxOutstandingPerNode << " outstanding they are refused");
            break;
        case NodeNews::Well:
            LOG4CPLUS_WARN(logger, named << " are answered in time again");
            break;
        case NodeNews::Full:
            LOG4CPLUS_WARN(logger, named << " are refused: " << maxOutstandingPerNode << " of them are outstanding");
            break;
        }
    } catch (...) {
    }
}

void OpcUaClient::Impl::trackLocked(PendingBase& p) {
    p.states.reserve(p.nodes.size());
    for (const NodeKey& key : p.nodes) {
        auto found = nodeStates.find(key);
        if (found == nodeStates.end())
            found = nodeStates.emplace(NodeKey(key.nodeId()), NodeState{}).first;
        ++found->second.outstanding;
        p.states.push_back(&found->second);
    }
}

void OpcUaClient::Impl::untrackLocked(PendingBase& p) {
    for (NodeState* state : p.states)
        if (--state->outstanding == 0)
            state->refusalLogged = false;
    p.states.clear();
}

void OpcUaClient::Impl::holdLocked(PendingBase* p) {
    for (NodeState* state : p->states)
        ++state->held;
    held.push_back(p);
}

// p, taken out of held, waits unsent no more.
void OpcUaClient::Impl::unholdLocked(PendingBase& p) {
    for (NodeState* state : p.states)
        --state->held;
    if (p.sentFlag != nullptr) {
        *p.sentFlag = true;
        p.sentFlag = nullptr;
    }
}

// Whether the caller of p, held, waits until p is sent: while p waits for no
// node known to answer late, a full window only means the server has not
// caught up with the node's callers yet, and they keep pace with it, as they
// would sending each request themselves, instead of piling up requests until
// a bound refuses them. A node found late holds its callers back no more: its
// requests wait unsent, bounded by its own bound. p waits for its own nodes
// and, in order, for the held requests ahead of it that share a node with it,
// and so for what those wait for.
bool OpcUaClient::Impl::pacedLocked(const PendingBase& p, Clock::time_point now) const {
    if (now >= p.deadline)
        return false;
    std::unordered_set<const NodeState*> stuck;  // waiting for a node found late
    const auto holdsBack = [&](const PendingBase& q) {
        return std::any_of(q.states.begin(), q.states.end(), [&](const NodeState* state) {
            return state->slow || state->late(now) || stuck.count(state) != 0;
        });
    };
    for (const PendingBase* q : held) {
        if (q == &p)
            return !holdsBack(p);
        if (holdsBack(*q))
            stuck.insert(q->states.begin(), q->states.end());
    }
    return false;  // not held any more
}

// Waits, running the loop if nobody else does, until p is sent or ends, or
// its caller need not keep pace any more (see pacedLocked), at end (p's
// deadline) at the latest. answered(d) waits at most d for p's answer.
void OpcUaClient::Impl::waitUntilSent(PendingBase* p, bool& sentFlag, Clock::time_point end,
                                      const std::function<bool(std::chrono::microseconds)>& answered) {
    // p is alive until it leaves held, which sets the flag under pendingMutex
    // as long as p points to it: only this caller unties the two, at the end.
    const auto done = [&] {
        std::lock_guard<std::mutex> guard(pendingMutex);
        return sentFlag || !pacedLocked(*p, Clock::now());
    };
    const auto untie = [&] {
        std::lock_guard<std::mutex> guard(pendingMutex);
        if (!sentFlag)
            p->sentFlag = nullptr;
    };
    try {
        drive([&](std::chrono::microseconds d) { return done() || (answered(d) && done()); }, end);
    } catch (...) {
        untie();
        throw;
    }
    untie();
}

// A request on the wire makes its nodes slow once it is late.
void OpcUaClient::Impl::putOnWireLocked(PendingBase* p, Clock::time_point now) {
    p->slot = sent.emplace(p->deadline, p);
    p->onWire = true;
    p->lateAt = now + std::chrono::duration_cast<Clock::duration>(slowAfter);
    for (NodeState* state : p->states)
        state->addLate(now, p->lateAt);
}

void OpcUaClient::Impl::takeOffWireLocked(PendingBase& p) {
    sent.erase(p.slot);
    p.onWire = false;
    for (NodeState* state : p.states)
        state->removeLate(p.lateAt);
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
                takeOffWireLocked(*p);
                untrackLocked(*p);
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
    // A forked child has the client's memory but none of its threads, and the
    // session is the parent's: its request would go out on the parent's
    // connection, its answer to whichever process reads first, and its wait
    // would run a loop whose locks a thread of the parent may have held at the fork.
    if (::getpid() != process)
        throw std::logic_error("the OPC UA client of " + endpoint +
                               " belongs to the process this one was forked from: a forked child must make its "
                               "own OPC UA entities (start it with spawn, or fork before using OPC UA)");
    auto owned = std::make_unique<Pending<R>>();
    auto future = owned->promise.get_future();
    const auto now = Clock::now();
    owned->deadline =
        deadline == Clock::time_point() ? now + std::chrono::milliseconds(defaultRequestTimeoutMs) : deadline;
    const Clock::time_point end = owned->deadline;
    owned->nodes = nodeKeys(request);
    owned->requestType = requestType;
    std::shared_lock<std::shared_mutex> lock(clientMutex);
    if (ua == nullptr || !connected) {
        owned->fail(UA_STATUSCODE_BADSERVERNOTCONNECTED);
        return future;
    }
    owned->generation = generation;
    PendingBase* p = owned.get();
    // Whether the caller keeps pace with p's nodes, and then, under
    // pendingMutex, whether p was sent.
    bool paced = false;
    bool sentFlag = false;
    {
        std::lock_guard<std::mutex> guard(pendingMutex);
        if (sent.size() + held.size() >= maxOutstandingRequests) {
            if (!refusing)
                LOG4CPLUS_WARN(logger, "refusing requests to " << endpoint << ": " << maxOutstandingRequests
                                                               << " are unanswered");
            refusing = true;
            owned->fail(UA_STATUSCODE_BADRESOURCEUNAVAILABLE);
            return future;
        }
        refusing = false;
        trackLocked(*p);
        noteLateLocked(*p, now);
        if (refuseLocked(*p)) {
            untrackLocked(*p);
            owned->fail(UA_STATUSCODE_BADRESOURCEUNAVAILABLE);
            return future;
        }
        const bool waits = std::any_of(p->states.begin(), p->states.end(), [&](const NodeState* state) {
            return state->held > 0 || !state->hasRoom(now);
        });
        if (!waits) {
            putOnWireLocked(owned.release(), now);
        } else {
            // The caller's storage is only lent for this call.
            void* copy = UA_new(requestType);
            if (copy == nullptr)
                throw std::bad_alloc();
            p->held = copy;
            if (UA_copy(&request, copy, requestType) != UA_STATUSCODE_GOOD)
                throw std::bad_alloc();
            holdLocked(owned.release());
            // Called back from inside the loop, the caller would hold up
            // whoever sends it.
            if (loopRunner == this || !pacedLocked(*p, now))
                return future;
            p->sentFlag = &sentFlag;
            paced = true;
        }
    }
    if (!paced) {
        transmit(p, &request);
        return future;
    }
    lock.unlock();
    waitUntilSent(p, sentFlag, end, [&future](std::chrono::microseconds d) {
        return future.wait_for(boost::chrono::microseconds(d.count())) == boost::future_status::ready;
    });
    return future;
}

// Sends the waiting requests whose nodes have room again and fails those
// whose deadline has passed; by whoever runs the loop, while connected.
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
        // The nodes of requests that stay waiting: later ones naming them
        // wait too, in order.
        std::unordered_set<const NodeState*> waiting;
        for (auto it = held.begin(); it != held.end();) {
            PendingBase* p = *it;
            noteLateLocked(*p, now);
            const bool expires = p->deadline <= now;
            const bool waits =
                !expires && std::any_of(p->states.begin(), p->states.end(), [&](const NodeState* state) {
                    return !state->hasRoom(now) || waiting.count(state) != 0;
                });
            if (waits) {
                waiting.insert(p->states.begin(), p->states.end());
                ++it;
                continue;
            }
            unholdLocked(*p);
            it = held.erase(it);
            if (expires) {
                untrackLocked(*p);
                expired.push_back(p);
            } else {
                putOnWireLocked(p, now);
                due.push_back(p);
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
    config.timeout = itemServiceTimeoutMs;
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
    // for the long wait of the monitored items' services.
    UA_Client_getConfig(old)->timeout = defaultRequestTimeoutMs;
    UA_Client_delete(old);
    std::vector<PendingBase*> orphans;
    {
        std::lock_guard<std::mutex> guard(pendingMutex);
        for (auto it = sent.begin(); it != sent.end();) {
            PendingBase* p = it->second;
            ++it;
            if (p->generation == oldGeneration) {
                takeOffWireLocked(*p);
                untrackLocked(*p);
                orphans.push_back(p);
            }
        }
        for (auto it = held.begin(); it != held.end();) {
            PendingBase* p = *it;
            if (p->generation == oldGeneration) {
                unholdLocked(*p);
                untrackLocked(*p);
                orphans.push_back(p);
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
    {
        // A new connection starts its nodes' windows afresh, with a server
        // that has not answered yet.
        std::lock_guard<std::mutex> guard(pendingMutex);
        for (auto& node : nodeStates) {
            node.second.window = initialWindowPerNode;
            node.second.inTime = false;
        }
    }
    subscriptions.clear();
    itemsById.clear();
    itemIds.clear();
    itemCreations.clear();
    {
        std::lock_guard<std::mutex> lock(answersMutex);
        itemAnswers.clear();
    }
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
    syncItems(true);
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

// Takes in the answers of creations, then the registrations added and
// removed since; only deletions of what the server has created go out, and
// none once the client is stopping (closing the session ends them there).
void OpcUaClient::Impl::syncItems(bool anew) {
    std::vector<std::function<void(Deletions&)>> answers;
    {
        std::lock_guard<std::mutex> lock(answersMutex);
        answers.swap(itemAnswers);
    }
    if (!items.takeChanged() && answers.empty() && !anew)
        return;
    Deletions deletions;
    for (auto& dropped : items.purge())
        dropItem(dropped.get(), deletions);
    for (auto& answer : answers)
        answer(deletions);
    for (auto& entry : items.snapshot()) {
        if (itemIds.count(entry.get()) != 0)
            continue;
        const UA_UInt32 id = nextItemId++;
        Item item;
        item.entry = entry;
        item.interval = static_cast<long>(entry->value.samplingInterval.count());
        itemIds.emplace(entry.get(), id);
        itemsById.emplace(id, std::move(item));
        joinSubscription(itemsById[id].interval);
    }
    createWaitingItems();
    for (auto& [subscriptionId, ids] : deletions) {
        const bool subscriptionLives = std::any_of(subscriptions.begin(), subscriptions.end(), [&](const auto& s) {
            return s.second.ready && s.second.id == subscriptionId;
        });
        if (subscriptionLives)
            deleteItems(subscriptionId, ids);
    }
}

void OpcUaClient::Impl::queueAnswer(std::function<void(Deletions&)> answer) {
    std::lock_guard<std::mutex> lock(answersMutex);
    itemAnswers.push_back(std::move(answer));
}

void OpcUaClient::Impl::lostAnswer() {
    try {
        LOG4CPLUS_ERROR(logger, "an answer about the monitored items of " << endpoint << " is lost");
    } catch (...) {
    }
}

void OpcUaClient::Impl::dropItem(const Items::Entry* entry, Deletions& deletions) {
    auto found = itemIds.find(entry);
    if (found == itemIds.end())
        return;
    const UA_UInt32 id = found->second;
    itemIds.erase(found);
    Item& item = itemsById.at(id);
    if (item.phase == Item::Phase::Creating) {
        item.entry.reset();  // deleted once its creation is answered
        return;
    }
    if (item.phase == Item::Phase::Created)
        deletions[item.subscriptionId].push_back(item.monitoredItemId);
    const bool counted = item.phase != Item::Phase::Refused;
    const long interval = item.interval;
    itemsById.erase(id);
    if (counted)
        leaveSubscription(interval);
}

// The subscription of the sampling interval is asked for with its first item.
void OpcUaClient::Impl::joinSubscription(long interval) {
    auto found = subscriptions.find(interval);
    if (found != subscriptions.end()) {
        ++found->second.items;
        return;
    }
    subscriptions[interval].items = 1;
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    request.requestedPublishingInterval = interval > 0 ? static_cast<double>(interval) : 0.0;
    const UA_StatusCode rc = UA_Client_Subscriptions_create_async(
        ua, request, nullptr, nullptr, nullptr, &Impl::subscriptionCreated,
        reinterpret_cast<void*>(static_cast<std::intptr_t>(interval)), nullptr);
    if (rc != UA_STATUSCODE_GOOD)
        queueAnswer([this, interval, rc](Deletions&) { onSubscriptionCreated(interval, rc, 0, 0); });
}

// Deletes the subscription of the sampling interval once it has no item left;
// one still being created is deleted when its creation is answered.
void OpcUaClient::Impl::leaveSubscription(long interval) {
    auto found = subscriptions.find(interval);
    if (found == subscriptions.end())
        return;
    if (found->second.items > 0)
        --found->second.items;
    if (found->second.items > 0 || !found->second.ready)
        return;
    const UA_UInt32 id = found->second.id;
    subscriptions.erase(found);
    deleteSubscription(id);
}

void OpcUaClient::Impl::subscriptionCreated(UA_Client* client, void* userdata, UA_UInt32, void* response) {
    // Runs inside open62541: nothing may leave it, not even a failed allocation.
    auto* self = static_cast<Impl*>(UA_Client_getContext(client));
    if (self == nullptr || client != self->ua)
        return;  // the answer of a client being deleted
    const auto* r = static_cast<const UA_CreateSubscriptionResponse*>(response);
    const long interval = static_cast<long>(reinterpret_cast<std::intptr_t>(userdata));
    const UA_StatusCode result = r->responseHeader.serviceResult;
    const UA_UInt32 id = r->subscriptionId;
    const double publishingInterval = r->revisedPublishingInterval;
    try {
        self->queueAnswer([self, interval, result, id, publishingInterval](Deletions&) {
            self->onSubscriptionCreated(interval, result, id, publishingInterval);
        });
    } catch (...) {
        self->lostAnswer();
    }
}

void OpcUaClient::Impl::onSubscriptionCreated(long interval, UA_StatusCode result, UA_UInt32 id,
                                              double publishingInterval) {
    auto found = subscriptions.find(interval);
    if (found == subscriptions.end() || found->second.ready)
        return;
    if (result != UA_STATUSCODE_GOOD) {
        subscriptions.erase(found);
        for (auto& [itemId, item] : itemsById)
            if (item.interval == interval && item.phase == Item::Phase::Waiting)
                settle(item, result);
        return;
    }
    found->second.ready = true;
    found->second.id = id;
    found->second.publishingInterval = publishingInterval;
    if (found->second.items == 0) {
        subscriptions.erase(found);
        deleteSubscription(id);
    }
}

// One creation request per subscription for the items waiting for it.
void OpcUaClient::Impl::createWaitingItems() {
    std::map<long, std::vector<UA_UInt32>> waiting;
    for (auto& [id, item] : itemsById)
        if (item.phase == Item::Phase::Waiting && item.entry && !item.entry->removed)
            waiting[item.interval].push_back(id);
    for (auto& [interval, ids] : waiting) {
        auto sub = subscriptions.find(interval);
        if (sub == subscriptions.end() || !sub->second.ready)
            continue;
        std::sort(ids.begin(), ids.end());
        std::vector<UA_MonitoredItemCreateRequest> requests;
        std::vector<void*> contexts;
        std::vector<UA_Client_DataChangeNotificationCallback> callbacks(ids.size(), &Impl::onDataChange);
        std::vector<UA_Client_DeleteMonitoredItemCallback> deleteCallbacks(ids.size(), nullptr);
        for (const UA_UInt32 id : ids) {
            Item& item = itemsById.at(id);
            UA_MonitoredItemCreateRequest request =
                UA_MonitoredItemCreateRequest_default(*item.entry->value.nodeId.get());
            request.requestedParameters.samplingInterval = static_cast<double>(interval);
            // The server samples faster than it publishes: without a queue for
            // the values of a publishing interval only the newest one would come.
            request.requestedParameters.queueSize =
                queueSizeFor(sub->second.publishingInterval, request.requestedParameters.samplingInterval);
            request.requestedParameters.discardOldest = true;
            item.queueSize = request.requestedParameters.queueSize;
            item.subscriptionId = sub->second.id;
            item.phase = Item::Phase::Creating;
            requests.push_back(request);
            contexts.push_back(reinterpret_cast<void*>(std::uintptr_t{id}));
        }
        UA_CreateMonitoredItemsRequest request;
        UA_CreateMonitoredItemsRequest_init(&request);
        request.subscriptionId = sub->second.id;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        request.itemsToCreate = requests.data();
        request.itemsToCreateSize = requests.size();
        const std::uintptr_t creation = nextCreation++;
        itemCreations.emplace(creation, ids);
        const UA_StatusCode rc = UA_Client_MonitoredItems_createDataChanges_async(
            ua, request, contexts.data(), callbacks.data(), deleteCallbacks.data(), &Impl::itemsCreated,
            reinterpret_cast<void*>(creation), nullptr);
        if (rc != UA_STATUSCODE_GOOD)
            queueAnswer([this, creation, rc](Deletions& deletions) { onItemsCreated(creation, rc, {}, deletions); });
    }
}

void OpcUaClient::Impl::itemsCreated(UA_Client* client, void* userdata, UA_UInt32, void* response) {
    // Runs inside open62541: nothing may leave it, not even a failed allocation.
    auto* self = static_cast<Impl*>(UA_Client_getContext(client));
    if (self == nullptr || client != self->ua)
        return;  // the answer of a client being deleted
    const auto* r = static_cast<const UA_CreateMonitoredItemsResponse*>(response);
    const auto creation = reinterpret_cast<std::uintptr_t>(userdata);
    const UA_StatusCode result = r->responseHeader.serviceResult;
    try {
        std::vector<ItemAnswer> answers;
        answers.reserve(r->resultsSize);
        for (std::size_t i = 0; i < r->resultsSize; ++i)
            answers.push_back(
                ItemAnswer{r->results[i].statusCode, r->results[i].monitoredItemId, r->results[i].revisedQueueSize});
        self->queueAnswer([self, creation, result, answers = std::move(answers)](Deletions& deletions) {
            self->onItemsCreated(creation, result, answers, deletions);
        });
    } catch (...) {
        self->lostAnswer();
    }
}

void OpcUaClient::Impl::onItemsCreated(std::uintptr_t creation, UA_StatusCode result,
                                       const std::vector<ItemAnswer>& answers,
                                       Deletions& deletions) {
    auto found = itemCreations.find(creation);
    if (found == itemCreations.end())
        return;
    const std::vector<UA_UInt32> ids = std::move(found->second);
    itemCreations.erase(found);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto it = itemsById.find(ids[i]);
        if (it == itemsById.end() || it->second.phase != Item::Phase::Creating)
            continue;
        Item& item = it->second;
        UA_StatusCode status = result;
        if (status == UA_STATUSCODE_GOOD)
            status = i < answers.size() ? answers[i].status : UA_STATUSCODE_BADUNEXPECTEDERROR;
        if (status == UA_STATUSCODE_GOOD)
            item.monitoredItemId = answers[i].monitoredItemId;
        if (!item.entry) {  // its handle went while it was being created
            if (status == UA_STATUSCODE_GOOD)
                deletions[item.subscriptionId].push_back(item.monitoredItemId);
            const long interval = item.interval;
            itemsById.erase(it);
            leaveSubscription(interval);
            continue;
        }
        if (status == UA_STATUSCODE_GOOD) {
            item.phase = Item::Phase::Created;
            if (answers[i].queueSize < item.queueSize) {
                auto sub = subscriptions.find(item.interval);
                LOG4CPLUS_INFO(logger, "node " << nodeIdToString(*item.entry->value.nodeId.get()) << " of "
                                               << endpoint << ": the server keeps " << answers[i].queueSize
                                               << " of the " << item.queueSize
                                               << " values asked per publishing interval of "
                                               << (sub != subscriptions.end() ? sub->second.publishingInterval : 0)
                                               << " ms; faster changes are lost");
            }
        }
        settle(item, status);
        if (status != UA_STATUSCODE_GOOD)
            leaveSubscription(item.interval);
    }
}

// Tells monitor() how the item's first creation went; a refused item is not
// asked for again before the next session.
void OpcUaClient::Impl::settle(Item& item, UA_StatusCode result) {
    MonitoredNode& node = item.entry->value;
    if (result != UA_STATUSCODE_GOOD) {
        item.phase = Item::Phase::Refused;
        LOG4CPLUS_WARN(logger, "cannot monitor node " << nodeIdToString(*node.nodeId.get()) << " of " << endpoint
                                                      << ": " << statusText(result));
    }
    if (node.created) {
        try {
            node.created->set_value(result);
        } catch (const boost::promise_already_satisfied&) {
        }
    }
}

void OpcUaClient::Impl::deleteItems(UA_UInt32 subscriptionId, std::vector<UA_UInt32>& monitoredItemIds) {
    if (stopping || ua == nullptr || !connected || monitoredItemIds.empty())
        return;
    UA_DeleteMonitoredItemsRequest request;
    UA_DeleteMonitoredItemsRequest_init(&request);
    request.subscriptionId = subscriptionId;
    request.monitoredItemIds = monitoredItemIds.data();
    request.monitoredItemIdsSize = monitoredItemIds.size();
    UA_Client_MonitoredItems_delete_async(ua, request, &Impl::deletionAnswered, nullptr, nullptr);
}

void OpcUaClient::Impl::deleteSubscription(UA_UInt32 id) {
    if (stopping || ua == nullptr || !connected)
        return;
    UA_DeleteSubscriptionsRequest request;
    UA_DeleteSubscriptionsRequest_init(&request);
    request.subscriptionIds = &id;
    request.subscriptionIdsSize = 1;
    UA_Client_Subscriptions_delete_async(ua, request, &Impl::deletionAnswered, nullptr, nullptr);
}

void OpcUaClient::Impl::onDataChange(UA_Client* client, UA_UInt32, void*, UA_UInt32, void* monContext,
                                     UA_DataValue* value) {
    // Runs inside open62541: nothing may leave it, not even a failed allocation.
    auto* self = static_cast<Impl*>(UA_Client_getContext(client));
    try {
        const auto id = static_cast<UA_UInt32>(reinterpret_cast<std::uintptr_t>(monContext));
        auto found = self->itemsById.find(id);
        if (found == self->itemsById.end() || !found->second.entry || found->second.entry->removed)
            return;
        auto copy = std::make_shared<UaCpp<UA_DataValue>>(UaCpp<UA_DataValue>::make());
        if (UA_DataValue_copy(value, copy->get()) != UA_STATUSCODE_GOOD)
            throw std::bad_alloc();
        auto entry = found->second.entry;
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
        std::unique_lock<std::mutex> loopLock(loopMutex);
        const ProcessEnd::Busy busy;
        if (!busy) {
            loopLock.unlock();
            // A constructor waiting for the first connection gives up now.
            setFirst(First::Failed, UA_STATUSCODE_BADSHUTDOWN);
            loopParking.parkUnlessStopped();  // the process ends: touch nothing any more
            return;
        }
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
    std::unique_lock<std::mutex> loopLock(loopMutex);
    const ProcessEnd::Busy busy;
    if (!busy) {
        loopLock.unlock();
        loopParking.parkUnlessStopped();
        return;
    }
    const ThreadRunsLoop mark(this);
    destroyClient(UA_STATUSCODE_BADSHUTDOWN);
}

bool OpcUaClient::Impl::drive(const std::function<bool(std::chrono::microseconds)>& ready, Clock::time_point end) {
    const auto waitAtMost = [&](Clock::duration d) {
        return ready(std::chrono::ceil<std::chrono::microseconds>(std::max(d, Clock::duration(0))));
    };
    if (ready(0us))
        return true;
    // The process's end waits for a thread that holds a Busy (the event loop
    // running a poll's listener, the dispatch thread running a callback), 2 s
    // at most, and then tears down what the thread would go on to touch: such
    // a thread gives up its wait, in slices, as soon as the end begins.
    const auto givesUp = [&](Clock::time_point now) { return now >= end || ProcessEnd::endingHere(); };
    if (loopRunner == this) {  // called back from inside the loop: it cannot run again here
        for (auto now = Clock::now(); !givesUp(now); now = Clock::now())
            if (waitAtMost(std::min<Clock::duration>(end - now, std::chrono::milliseconds(loopTimeoutMs))))
                return true;
        return false;
    }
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
        if (givesUp(now))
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
        if (ProcessEnd::ending())
            static_cast<void>(impl.release());  // its thread may be parked for good (see ProcessEnd)
        else
            impl->loopParking.stopAndJoin(impl->loop);
        throw std::runtime_error("cannot connect to OPC UA server " + endpoint + ": " +
                                 statusText(first == Impl::First::Failed ? failure : UA_STATUSCODE_BADTIMEOUT));
    }
}

OpcUaClient::~OpcUaClient() {
    if (!impl)
        return;
    if (::getpid() != impl->process || ProcessEnd::ending()) {
        // Released in a forked child: the threads to join are the parent's,
        // its conditions may name their waiters, its mutexes may be held by
        // them, and the open62541 client's session is the parent's too.
        // Whatever teardown ran would wait for good or end the parent's
        // session, so the child leaves it all as it is. Released at the
        // process's end: its threads may be parked for good (see
        // ProcessEnd), still on what the teardown would free.
        static_cast<void>(impl.release());
        return;
    }
    const bool ownThread =
        impl->dispatcher.onDispatchThread() || std::this_thread::get_id() == impl->loop.get_id();
    auto stop = [](std::unique_ptr<Impl> i) {
        i->stopping = true;
        if (i->loop.joinable())
            i->loopParking.stopAndJoin(i->loop);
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

void OpcUaClientTestAccess::keepNetworkThreadOutWhileDriven(OpcUaClient& client, bool on) {
    client.impl->outWhileDriven = on;
}

std::size_t OpcUaClientTestAccess::requestsOnTheWire(OpcUaClient& client) {
    std::lock_guard<std::mutex> guard(client.impl->pendingMutex);
    return client.impl->sent.size();
}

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
