#include "qam/util/OpcUaClient.h"

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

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
// How long the client keeps a request beyond its deadline: the caller's own
// wait for the deadline decides, the client only cleans up.
constexpr auto requestGrace = 250ms;
constexpr auto firstReconnectDelay = 50ms;
constexpr auto maxReconnectDelay = 2000ms;
constexpr UA_UInt32 loopTimeoutMs = 10;

std::string statusText(UA_StatusCode code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    return std::string(UA_StatusCode_name(code)) + " code:" + hex;
}

// open62541's log lines go to log4cplus, one level lower than open62541 rates
// them: it reports every failed reconnection attempt as a warning.
void logToLog4cplus(void*, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args) {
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
}

UA_Logger stackLogger{logToLog4cplus, nullptr, nullptr};

UA_UInt32 timeoutHint(Clock::time_point deadline) {
    if (deadline == Clock::time_point())
        return 0;  // the client's default
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()) + requestGrace;
    return static_cast<UA_UInt32>(std::clamp<long>(left.count(), 1, 0x7fffffff));
}

}  // namespace

// A request in flight: completed exactly once, by the response callback or by
// the sweep after its open62541 client was deleted.
struct PendingBase {
    virtual ~PendingBase() = default;
    virtual void complete(void* response) = 0;
    virtual void fail(UA_StatusCode code) = 0;
    std::uint64_t generation = 0;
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

    std::mutex pendingMutex;
    std::unordered_set<PendingBase*> pending;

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
    bool driversRecently() const;
    bool drive(const std::function<bool(std::chrono::microseconds)>& ready, Clock::time_point end);

    std::atomic<bool> stopping{false};
    std::thread loop;
    UA_SecureChannelState channelState = UA_SECURECHANNELSTATE_CLOSED;
    UA_SessionState sessionState = UA_SESSIONSTATE_CLOSED;
    UA_StatusCode connectStatus = UA_STATUSCODE_GOOD;
    bool everConnected = false;
    Clock::time_point attemptStarted;
    Clock::time_point nextAttempt;
    std::chrono::milliseconds reconnectDelay = firstReconnectDelay;
    std::map<long, UA_UInt32> subscriptions;  // by sampling interval
    struct ItemState {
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
    void onLost();
    void syncItems();
    void createItem(const std::shared_ptr<Items::Entry>& entry);
    void notifyConnection(bool up);
    void setFirst(First result, UA_StatusCode code);

    template <class Req, class R>
    boost::future<UaCpp<R>> send(Req& request, const UA_DataType* requestType, Clock::time_point deadline);

    static void onStateChange(UA_Client* client, UA_SecureChannelState channel, UA_SessionState session,
                              UA_StatusCode status);
    static void onDataChange(UA_Client* client, UA_UInt32 subId, void* subContext, UA_UInt32 monId,
                             void* monContext, UA_DataValue* value);
};

thread_local const OpcUaClient::Impl* OpcUaClient::Impl::loopRunner = nullptr;

void OpcUaClient::Impl::onStateChange(UA_Client* client, UA_SecureChannelState channel, UA_SessionState session,
                                      UA_StatusCode status) {
    auto* self = static_cast<Impl*>(UA_Client_getContext(client));
    if (self == nullptr)
        return;
    self->channelState = channel;
    self->sessionState = session;
    self->connectStatus = status;
}

template <class Req, class R>
boost::future<UaCpp<R>> OpcUaClient::Impl::send(Req& request, const UA_DataType* requestType,
                                                 Clock::time_point deadline) {
    auto* p = new Pending<R>();
    auto future = p->promise.get_future();
    std::shared_lock<std::shared_mutex> lock(clientMutex);
    if (ua == nullptr || !connected) {
        p->fail(UA_STATUSCODE_BADSERVERNOTCONNECTED);
        delete p;
        return future;
    }
    p->generation = generation;
    {
        std::lock_guard<std::mutex> guard(pendingMutex);
        pending.insert(p);
    }
    request.requestHeader.timeoutHint = timeoutHint(deadline);
    const UA_StatusCode rc = __UA_Client_AsyncService(
        ua, &request, requestType,
        [](UA_Client* client, void* userdata, UA_UInt32, void* response) {
            auto* impl = static_cast<Impl*>(UA_Client_getContext(client));
            auto* pendingRequest = static_cast<PendingBase*>(userdata);
            {
                std::lock_guard<std::mutex> guard(impl->pendingMutex);
                if (impl->pending.erase(pendingRequest) == 0)
                    return;
            }
            pendingRequest->complete(response);
            delete pendingRequest;
        },
        UaTypeOf<R>::type(), p, nullptr);
    if (rc != UA_STATUSCODE_GOOD) {
        bool ours;
        {
            std::lock_guard<std::mutex> guard(pendingMutex);
            ours = pending.erase(p) != 0;
        }
        if (ours) {
            p->fail(rc);
            delete p;
        }
    }
    return future;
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
    config.timeout = defaultRequestTimeoutMs;
    config.noReconnect = true;  // a loss is handled here, with a fresh client
    config.clientContext = this;
    config.stateCallback = &Impl::onStateChange;
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (client == nullptr) {
        LOG4CPLUS_ERROR(logger, "cannot create an OPC UA client for " << endpoint);
        nextAttempt = Clock::now() + reconnectDelay;
        return;
    }
    channelState = UA_SECURECHANNELSTATE_CLOSED;
    sessionState = UA_SESSIONSTATE_CLOSED;
    connectStatus = UA_STATUSCODE_GOOD;
    {
        std::unique_lock<std::shared_mutex> lock(clientMutex);
        ua = client;
        ++generation;
    }
    attemptStarted = Clock::now();
    const UA_StatusCode rc = UA_Client_connectAsync(client, endpoint.c_str());
    if (rc != UA_STATUSCODE_GOOD)
        connectStatus = rc;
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
    // Deleting the client answers its requests in flight (Bad_Shutdown).
    UA_Client_delete(old);
    std::vector<PendingBase*> orphans;
    {
        std::lock_guard<std::mutex> guard(pendingMutex);
        for (auto it = pending.begin(); it != pending.end();) {
            if ((*it)->generation == oldGeneration) {
                orphans.push_back(*it);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PendingBase* p : orphans) {
        p->fail(reason);
        delete p;
    }
    subscriptions.clear();
    itemStates.clear();
    itemsById.clear();
}

void OpcUaClient::Impl::notifyConnection(bool up) {
    connections.purge();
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

void OpcUaClient::Impl::onLost() {
    LOG4CPLUS_WARN(logger, "connection to " << endpoint << " lost: " << statusText(connectStatus));
    destroyClient(UA_STATUSCODE_BADCONNECTIONCLOSED);
    notifyConnection(false);
    nextAttempt = Clock::now() + reconnectDelay;
}

void OpcUaClient::Impl::checkState() {
    const bool sessionUp = sessionState == UA_SESSIONSTATE_ACTIVATED;
    if (connected) {
        if (!sessionUp || connectStatus != UA_STATUSCODE_GOOD)
            onLost();
        return;
    }
    if (sessionUp && connectStatus == UA_STATUSCODE_GOOD) {
        onConnected();
        return;
    }
    const bool failed = connectStatus != UA_STATUSCODE_GOOD ||
                        Clock::now() - attemptStarted > std::chrono::milliseconds(defaultRequestTimeoutMs);
    if (failed) {
        const UA_StatusCode reason = connectStatus != UA_STATUSCODE_GOOD ? connectStatus : UA_STATUSCODE_BADTIMEOUT;
        LOG4CPLUS_DEBUG(logger, "connecting to " << endpoint << " failed: " << statusText(reason));
        destroyClient(reason);
        setFirst(First::Failed, reason);
        nextAttempt = Clock::now() + reconnectDelay;
        reconnectDelay = std::min<std::chrono::milliseconds>(reconnectDelay * 2, maxReconnectDelay);
    }
}

void OpcUaClient::Impl::createItem(const std::shared_ptr<Items::Entry>& entry) {
    MonitoredNode& node = entry->value;
    const long interval = static_cast<long>(node.samplingInterval.count());
    UA_StatusCode result = UA_STATUSCODE_GOOD;
    auto sub = subscriptions.find(interval);
    if (sub == subscriptions.end()) {
        UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
        request.requestedPublishingInterval = interval > 0 ? static_cast<double>(interval) : 0.0;
        UA_CreateSubscriptionResponse response =
            UA_Client_Subscriptions_create(ua, request, nullptr, nullptr, nullptr);
        result = response.responseHeader.serviceResult;
        if (result == UA_STATUSCODE_GOOD)
            sub = subscriptions.emplace(interval, response.subscriptionId).first;
        UA_CreateSubscriptionResponse_clear(&response);
    }
    if (result == UA_STATUSCODE_GOOD) {
        const UA_UInt32 id = nextItemId++;
        UA_MonitoredItemCreateRequest request = UA_MonitoredItemCreateRequest_default(*node.nodeId.get());
        request.requestedParameters.samplingInterval = static_cast<double>(interval);
        request.requestedParameters.clientHandle = id;
        UA_MonitoredItemCreateResult created = UA_Client_MonitoredItems_createDataChange(
            ua, sub->second, UA_TIMESTAMPSTORETURN_BOTH, request, reinterpret_cast<void*>(std::uintptr_t{id}),
            &Impl::onDataChange, nullptr);
        result = created.statusCode;
        if (result == UA_STATUSCODE_GOOD) {
            itemsById.emplace(id, entry);
            itemStates[entry.get()] = {id, ItemState{sub->second, created.monitoredItemId}};
        }
        UA_MonitoredItemCreateResult_clear(&created);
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
    }
    for (auto& entry : items.snapshot())
        if (itemStates.count(entry.get()) == 0 && connected)
            createItem(entry);
}

void OpcUaClient::Impl::onDataChange(UA_Client* client, UA_UInt32, void*, UA_UInt32, void* monContext,
                                     UA_DataValue* value) {
    auto* self = static_cast<Impl*>(UA_Client_getContext(client));
    const auto id = static_cast<UA_UInt32>(reinterpret_cast<std::uintptr_t>(monContext));
    auto found = self->itemsById.find(id);
    if (found == self->itemsById.end() || found->second->removed)
        return;
    auto copy = std::make_shared<UaCpp<UA_DataValue>>(UaCpp<UA_DataValue>::make());
    if (UA_DataValue_copy(value, copy->get()) != UA_STATUSCODE_GOOD)
        return;
    auto entry = found->second;
    self->dispatcher.post(entry, [entry, copy] { entry->value.callback(copy->get()); });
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
                   Clock::now() - lastTurn < std::chrono::milliseconds(loopTimeoutMs))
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
        if (connected)
            syncItems();
        else
            items.purge();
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
