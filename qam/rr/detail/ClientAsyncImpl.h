#pragma once
// The YRK request/reply client core of one command interface: registration
// with the YRK core, request framing and ids, the table of pending requests,
// call timeouts, heartbeats, connection state and close.
//
// The socket the YRK core hands over at registration is the client's own
// DEALER to its server. Callers' threads send requests on it and the core's
// event thread reads replies from it, each use under socketMutex (ZeroMQ lets
// threads take turns on a socket when a full barrier separates the turns). So
// a request leaves on the caller's thread and a reply is taken where it
// arrives, without passing through the core's other sockets.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/exception_ptr.hpp>
#include <boost/thread/concurrent_queues/queue_op_status.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include "opentelemetry/trace/Span.h"
#include "qam/EventsHandler.h"
#include "qam/Future.h"
#include "qam/QamException.h"
#include "qam/Uri.h"
#include "qam/YrkQam.h"
#include "qam/YrkQamEvent.h"
#include "qam/rr/ClientRrEntity.h"
#include "qam/rr/ListenerRegistration.h"
#include "qam/rr/detail/ContinuationExecutor.h"
#include "qam/rr/detail/InterfaceTypeHash.h"
#include "qam/rr/detail/NotificationQueue.h"
#include "qam/rr/detail/ReplyFrame.h"
#include "qam/rr/detail/RequestFrame.h"
#include "qam/rr/qos/QoS.h"
#include "qam/util/Properties.h"
#include "qam/util/Tracing.h"
#include "qam/util/Uninterrupted.h"
#include "qam/util/YrkFrames.h"
#include "yrk.pb.h"

namespace vek::qam::rr::detail {

// Milliseconds of the call timeout that stand for "no timeout".
inline constexpr std::int64_t kNoCallTimeoutMs = 2147483647;

// The call timeout: the reply time of the QoS list unless the list has none;
// then the property "yrk.rr.callTimeoutSec" in whole seconds when positive.
inline std::int64_t callTimeoutMillis(const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                      const Qam::Properties& properties) {
    std::int64_t propertyMs = 0;
    std::int64_t seconds = util::getLongProperty(properties, "yrk.rr.callTimeoutSec", 0);
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &propertyMs))
        propertyMs = seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    std::int64_t replyTime = util::getReplyTimeQoS(qos);
    if (replyTime == kNoCallTimeoutMs && propertyMs > 0)
        return propertyMs;
    return replyTime;
}

// True when a request sent at sendTime has waited longer than timeoutMs at now.
// Saturates instead of overflowing for absurd timeouts.
inline bool callTimedOut(std::chrono::steady_clock::time_point sendTime, std::chrono::steady_clock::time_point now,
                         std::int64_t timeoutMs) {
    using Rep = std::chrono::steady_clock::duration::rep;
    Rep timeoutTicks;
    constexpr Rep ticksPerMs =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1)).count();
    if (__builtin_mul_overflow(static_cast<Rep>(timeoutMs), ticksPerMs, &timeoutTicks))
        timeoutTicks = timeoutMs > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    Rep elapsed = (now - sendTime).count();
    return elapsed > timeoutTicks;
}

// What becomes of a request once its reply or its failure is known: the
// caller's promise is kept at once, or the outcome waits for run() on the
// client's continuation thread.
template <class TRep>
class Completion : public ContinuationTask {
public:
    // Called under the client's pending lock. True when run() must follow on
    // the continuation thread.
    virtual bool settle(TRep&& reply) = 0;
    virtual bool settle(const boost::exception_ptr& error) = 0;
    void run() override {}
};

// The promise of a future<TRep>, kept on the thread that settles it.
template <class TRep>
class PromiseCompletion final : public Completion<TRep> {
public:
    boost::future<TRep> future() { return promise.get_future(); }
    bool settle(TRep&& reply) override {
        promise.set_value(std::move(reply));
        return false;
    }
    bool settle(const boost::exception_ptr& error) override {
        promise.set_exception(error);
        return false;
    }

private:
    boost::promise<TRep> promise;
};

template <class Intf, class TReq, class TRep>
class ClientAsyncImpl : public virtual ClientRrEntity,
                        public EventsHandler,
                        public std::enable_shared_from_this<ClientAsyncImpl<Intf, TReq, TRep>> {
public:
    using Listener = std::function<void(bool)>;
    static constexpr std::uint32_t typeHash = InterfaceTypeHash<Intf>::value;

    enum State : std::int32_t { INITIALIZING = 0, INITIALIZED = 1, CLOSED = 2 };

    ClientAsyncImpl(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                    const Qam::Properties& properties, const std::shared_ptr<YrkQam>& yrkQam)
        : uri(uri), qos(qos), properties(properties), qam(yrkQam),
          logger(log4cplus::Logger::getInstance("zoc.qam.yrk.client")) {
        util::checkYrkUri(uri, true, false);
        socket = std::shared_ptr<zmq::socket_t>(qam->createDealer());
        std::string topicName = uri.path();
        std::uint32_t topicIdHash = util::topicNameHash(topicName);
        topicIdFrame = util::createFrame0(topicIdHash);
        heartbeatHeaderFrame = vek::qam::yrk::rr::YrkHeader().SerializeAsString();
        callTimeoutMs = callTimeoutMillis(qos, properties);
        LOG4CPLUS_TRACE(logger, "ClientAsyncImpl topicName:" << topicName << " topicIdHash:" << topicIdHash
                                                              << " topicIdFrame:" << util::hexStr(topicIdFrame)
                                                              << "Call timeout in milliseconds:" << callTimeoutMs);
    }

    ClientAsyncImpl(const ClientAsyncImpl&) = delete;
    ClientAsyncImpl& operator=(const ClientAsyncImpl&) = delete;

    ~ClientAsyncImpl() override {
        if (state.load() != CLOSED) {
            destroying.exchange(true);
            try {
                close();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(logger, "Closing the client failed: " << e.what());
            } catch (...) {
                LOG4CPLUS_ERROR(logger, "Closing the client failed");
            }
            // A close that failed early still owes the waiting requests their end.
            if (state.load() != CLOSED) {
                try {
                    failPendingRequests();
                } catch (...) {
                }
            }
        }
        // Whatever close left undone, the checker must not outlive the core.
        stopTimeoutChecker();
        socket.reset();
    }

    // Registers with the YRK core and waits for its confirmation. A failure
    // leaves nothing registered.
    void init() {
        LOG4CPLUS_TRACE(logger, "Register ClientAsyncImpl with QAM ");
        // The registration event comes from the core's event thread: waiting
        // for it there (in a listener or callback) could only run out.
        if (qam->onEventThread()) {
            const std::string message =
                "ClientAsyncImpl cannot be created on the YRK core's event thread (in a listener or callback)";
            LOG4CPLUS_ERROR(logger, message);
            throw QamException(message);
        }
        std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
        std::string identity = util::getSocketIdentity(*socket);
        qam->registerClient(identity, uri, handler, properties);
        {
            std::unique_lock<std::mutex> lock(eventMutex);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(registrationTimeoutMs);
            eventCondition.wait_until(lock, deadline, [this] { return lastEvent == REGISTERED; });
            if (lastEvent != REGISTERED) {
                lock.unlock();
                LOG4CPLUS_ERROR(logger, "ClientAsyncImpl did not receive registered event");
                unregisterAfterFailedInit(identity);
                throw QamException("ClientAsyncImpl did not receive registered event");
            }
            // The connection is reported after the registration, and the
            // client sends nothing before it: a server that answers does so
            // within the core's first handshake, so a call made as soon as the
            // client exists goes out. A server that is down costs this wait.
            eventCondition.wait_for(lock, std::chrono::milliseconds(connectionWaitMs),
                                    [this] { return connected.load(); });
        }
        state.store(INITIALIZED);
        if (callTimeoutMs != kNoCallTimeoutMs)
            timeoutFuture = std::async(std::launch::async, [this] { runTimeoutChecker(); });
    }

    std::shared_ptr<vek::qam::Qam> getQam() const override { return qam; }

    vek::qam::future<TRep> sendRequest(TReq& request, std::shared_ptr<opentelemetry::trace::Span> span, int = 0) {
        auto completion = std::make_unique<PromiseCompletion<TRep>>();
        vek::qam::future<TRep> result = completion->future();
        sendRequest(request, std::move(span), std::move(completion));
        return result;
    }

    // Sends the request; completion learns its outcome. Continuations go to
    // the executor set here before init().
    void setContinuationExecutor(std::shared_ptr<ContinuationExecutor> executor) {
        continuations = std::move(executor);
    }

    void sendRequest(TReq& request, std::shared_ptr<opentelemetry::trace::Span> span,
                     std::unique_ptr<Completion<TRep>> completion) {
        checkState();
        std::int32_t id = requestIdCounter.fetch_add(1);
        bool inserted;
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            inserted = pendingRequests.try_emplace(id, Pending{Clock::now(), std::move(completion)}).second;
        }
        if (!inserted)
            return;  // an older request still waits under this id: broken promise, nothing sent
        bool sent = false;
        try {
            sent = sendRequestInternal(request, id, std::move(span));
        } catch (...) {
            erasePending(id);
            throw;
        }
        if (!sent) {
            erasePending(id);
            LOG4CPLUS_ERROR(logger, "Failed to send request, send queue full.");
            throw QamException("Failed to send request, send queue full.");
        }
    }

    vek::qam::future<void> asyncConnect() override {
        checkState();
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (connectPromise) {
            LOG4CPLUS_WARN(logger, "Connect called with already set promise");
            throw QamException("Connect called with already set promise");
        }
        auto promise = std::make_unique<boost::promise<void>>();
        vek::qam::future<void> result = promise->get_future();
        if (connected.load())
            promise->set_value();
        else
            connectPromise = std::move(promise);
        return result;
    }

    ListenerRegistration registerConnectionListener(Listener listener) override {
        return connectionListeners->add(std::move(listener));
    }

    bool events(std::shared_ptr<zmq::socket_t>& eventSocket, YrkQamEvent event) override {
        switch (static_cast<int>(event)) {
            case POLLER_READABLE:
                LOG4CPLUS_TRACE(logger, "POLLER_READABLE event received for ClientAsync ");
                readData();
                break;
            case REGISTERED:
                LOG4CPLUS_TRACE(logger, "REGISTERED event received for ClientAsync ");
                setServerSocket(eventSocket);
                setLastEvent(REGISTERED, eventSocket);
                break;
            case UNREGISTERED:
                LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for ClientAsync ");
                setServerSocket(nullptr);
                setLastEvent(UNREGISTERED, nullptr);
                break;
            case CONNECTED:
                LOG4CPLUS_TRACE(logger, "CONNECTED event received for ClientAsync ");
                {
                    std::lock_guard<std::mutex> lock(pendingMutex);
                    connected.store(true);
                    if (connectPromise) {
                        connectPromise->set_value();
                        connectPromise.reset();
                    }
                }
                {
                    // init waits on eventCondition for the connection too.
                    std::lock_guard<std::mutex> lock(eventMutex);
                }
                eventCondition.notify_all();
                notifyConnectionChange(true);
                break;
            case DISCONNECTED:
                LOG4CPLUS_TRACE(logger, "DISCONNECTED event received for ClientAsync ");
                // A server may close right behind its last replies: they are
                // answers, not losses.
                while (readData()) {
                }
                {
                    std::lock_guard<std::mutex> lock(pendingMutex);
                    connected.store(false);
                }
                dropQueuedRequests();
                failPendingRequests();
                notifyConnectionChange(false);
                break;
            case HEARTBEAT_REQUEST:
                LOG4CPLUS_TRACE(logger, "HEARTBEAT_REQUEST event received for ClientAsync ");
                checkForPendingRequestsTimeout();
                if (state.load() == CLOSED || state.load() == INITIALIZING || !connected.load())
                    break;
                sendHeartbeat();
                break;
            default:
                break;
        }
        return true;
    }

    // Unregisters (waiting for the confirmation unless the core is being
    // destroyed), fails every pending request, stops the timeout checker and
    // drops the connection listeners. May be called more than once.
    void close() override {
        if (auto registered = currentRegisteredSocket()) {
            std::string identity = util::getSocketIdentity(*socket);
            if (destroying.load() || qam->onEventThread()) {
                // Nothing waits for a confirmation the event thread would
                // deliver only after this call.
                qam->unregisterClient(identity, std::weak_ptr<EventsHandler>(), std::move(registered));
            } else {
                std::weak_ptr<EventsHandler> handler =
                    std::static_pointer_cast<EventsHandler>(this->shared_from_this());
                qam->unregisterClient(identity, handler, std::move(registered));
                std::unique_lock<std::mutex> lock(eventMutex);
                auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(registrationTimeoutMs);
                eventCondition.wait_until(lock, deadline, [this] { return lastEvent == UNREGISTERED; });
            }
        }
        failPendingRequests();
        {
            std::lock_guard<std::mutex> lock(timeoutMutex);
            state.exchange(CLOSED);
        }
        if (timeoutFuture.valid()) {
            timeoutCondition.notify_all();
            timeoutFuture.get();
        }
        connectionListeners->clear();
    }

    // Marks the core CLOSED and waits for the timeout checker, swallowing
    // what the checker ended with.
    void stopTimeoutChecker() noexcept {
        try {
            {
                std::lock_guard<std::mutex> lock(timeoutMutex);
                state.exchange(CLOSED);
            }
            if (timeoutFuture.valid()) {
                timeoutCondition.notify_all();
                timeoutFuture.get();
            }
        } catch (...) {
        }
    }

    // Fails every waiting request with "Client disconnected".
    void failPendingRequests() {
        std::lock_guard<std::mutex> lock(pendingMutex);
        cancelAllPendingRequests();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point sent;
        std::unique_ptr<Completion<TRep>> completion;
    };

    // Settles a pending request's completion; what must continue on the
    // continuation thread joins continued. Caller holds pendingMutex.
    template <class Outcome>
    void settlePending(Pending& pending, Outcome&& outcome) {
        if (pending.completion->settle(std::forward<Outcome>(outcome)))
            continued.push_back(std::move(pending.completion));
    }

    // Queues what settlePending gathered for the continuation thread, under
    // one lock; true when the thread must then be woken (wakeContinuations),
    // best after letting pendingMutex go, which callers' sends wait for. A
    // closed executor (the client is closing) runs nothing more: those
    // continuations run here, so that no caller waits for a result that never
    // comes. Caller holds pendingMutex, which keeps the continuations in the
    // order their requests were settled.
    bool queueContinuations() {
        if (continued.empty())
            return false;
        if (continuations && continuations->queueAll(continued))
            return true;
        for (auto& task : continued) {
            try {
                task->run();
            } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            }
        }
        continued.clear();
        return false;
    }

    void wakeContinuations() { continuations->wake(); }

    void checkState() const {
        if (state.load() == CLOSED) {
            LOG4CPLUS_ERROR(logger, "ClientAsync closed");
            throw IllegalStateException("ClientAsync closed");
        }
        if (state.load() == INITIALIZING) {
            LOG4CPLUS_ERROR(logger, "ClientAsync is not INITIALIZED");
            throw IllegalStateException("ClientAsync is not INITIALIZED");
        }
    }

    void erasePending(std::int32_t id) {
        std::lock_guard<std::mutex> lock(pendingMutex);
        pendingRequests.erase(id);
    }

    void unregisterAfterFailedInit(const std::string& identity) {
        try {
            qam->unregisterClient(identity, std::weak_ptr<EventsHandler>(), currentRegisteredSocket());
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Unregistering the client failed: " << e.what());
        }
    }

    // The registered socket changes only with the registration events; it is
    // kept under eventMutex because close reads it on the caller's thread.
    void setLastEvent(YrkQamEvent event, std::shared_ptr<zmq::socket_t> newSocket) {
        std::shared_ptr<zmq::socket_t> released;
        {
            std::lock_guard<std::mutex> lock(eventMutex);
            released = std::exchange(registeredSocket, std::move(newSocket));
            lastEvent = event;
        }
        eventCondition.notify_one();
    }

    std::shared_ptr<zmq::socket_t> currentRegisteredSocket() {
        std::lock_guard<std::mutex> lock(eventMutex);
        return registeredSocket;
    }

    void setServerSocket(std::shared_ptr<zmq::socket_t> newSocket) {
        std::lock_guard<std::mutex> lock(socketMutex);
        serverSocket.swap(newSocket);
        unfinishedFrames = 0;  // an unfinished request belongs to the socket it was sent on
    }

    static std::string zmqText(const zmq::error_t& e) { return std::to_string(e.num()) + " msg:" + e.what(); }
    static std::string eagainText() { return std::to_string(EAGAIN) + " msg:" + zmq_strerror(EAGAIN); }

    // Sends the three frames of a request. False after a ZeroMQ error or when
    // a frame cannot be queued at once (the pending entry is then removed);
    // a part already taken is closed off first. A signal interrupting a send
    // is no such refusal: the frame is sent again. Throws "Client
    // disconnected" while the client is not connected.
    bool sendRequestInternal(TReq& request, std::int32_t id, std::shared_ptr<opentelemetry::trace::Span> span) {
        request.set_allocated_header(new vek::qam::yrk::rr::RequestHeader());
        vek::qam::yrk::rr::YrkHeader header;
        header.set_sampleseq(static_cast<std::uint32_t>(id));
        header.set_typehash(typeHash);
        if (span) {
            if (auto tracer = opentelemetry::trace::Provider::GetTracerProvider()->GetTracer("YrkPublisherCpp", "", ""))
                header.set_tracecontext(util::tracing::serializeSpan(span));
        }
        std::string headerFrame = header.SerializeAsString();
        // A request whose data lacks a required field still goes out: the
        // server answers it as a bad request instead of the client aborting.
        zmq::message_t requestFrame = serializeRequestFrame(request);

        std::lock_guard<std::mutex> lock(socketMutex);
        if (!serverSocket)
            return true;  // unregistered: the client is closing, and close fails what is pending
        // The socket would queue it for whichever server binds the address
        // next, long after its caller gave up. Refused as a request pending at
        // the loss of the connection is failed.
        if (!connected.load()) {
            LOG4CPLUS_ERROR(logger, "ClientAsync is not connected to its server: request not sent");
            throw QamException("Client disconnected");
        }
        zmq::socket_t& out = *serverSocket;
        constexpr auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
        // Frames of this request the socket has taken.
        int taken = 0;
        const bool sent = [&] {
            if (unfinishedFrames > 0 && !closeUnfinishedRequest(out))
                return false;
            try {
                if (!util::sendUninterrupted(out, zmq::buffer(topicIdFrame), more)) {
                    LOG4CPLUS_ERROR(logger,
                                    "ClientAsync sending first fragment (topicIdFrame) failed: code:" << eagainText());
                    return false;
                }
            } catch (const zmq::error_t& e) {
                LOG4CPLUS_ERROR(logger, "ClientAsync sending first fragment (topicIdFrame) failed: code:" << zmqText(e));
                return false;
            }
            taken = 1;
            try {
                if (util::sendUninterrupted(out, zmq::buffer(headerFrame), more)) {
                    taken = 2;
                    if (util::sendUninterrupted(out, requestFrame, zmq::send_flags::dontwait))
                        return true;
                }
                LOG4CPLUS_ERROR(logger,
                                "ClientAsync sending yrkHeaderFrame and yrkRequest failed: code:" << eagainText());
                return false;
            } catch (const zmq::error_t& e) {
                LOG4CPLUS_ERROR(logger,
                                "ClientAsync sending yrkHeaderFrame and yrkRequest failed: code:" << zmqText(e));
                return false;
            }
        }();
        if (!sent && taken > 0) {
            // Left open, the request would take the next one in as its tail.
            unfinishedFrames = taken;
            closeUnfinishedRequest(out);
        }
        // Only a reply to an earlier request can wait unnoticed; with none
        // out, nothing is noted. While the core's event thread is awake or
        // sleeps briefly (sends were noted lately), the note has it read once
        // more; only one asleep after a quiet time needs the look here (two
        // system calls).
        if (unansweredRequests > 0 && qam->noteClientSend())
            askForReadIfRepliesWait(out);
        if (sent)
            ++unansweredRequests;
        return sent;
    }

    // Ends a request the socket took only part of with empty frames: an empty
    // request names no method, so the server answers it with an error that
    // nobody waits for. Caller holds socketMutex.
    bool closeUnfinishedRequest(zmq::socket_t& out) {
        try {
            while (unfinishedFrames > 0) {
                const bool last = unfinishedFrames == 2;
                if (!util::sendUninterrupted(out, zmq::const_buffer(nullptr, 0),
                                             last ? zmq::send_flags::dontwait
                                                  : zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
                    LOG4CPLUS_ERROR(logger, "ClientAsync closing an unfinished request failed: code:" << eagainText());
                    return false;
                }
                unfinishedFrames = last ? 0 : unfinishedFrames + 1;
            }
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger, "ClientAsync closing an unfinished request failed: code:" << zmqText(e));
            return false;
        }
        return true;
    }

    // A send may have taken in the notice of a reply that the core's event
    // thread waits for; it is then told to read. Caller holds socketMutex.
    void askForReadIfRepliesWait(zmq::socket_t& server) {
        try {
            if (util::eventsUninterrupted(server) & ZMQ_POLLIN)
                askForRead();
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger, "ClientAsync cannot check its socket for replies: code:" << zmqText(e));
        }
    }

    // Any message of a registered client on its own DEALER has the core
    // deliver POLLER_READABLE; the heartbeat answer carries nothing else.
    // Caller holds socketMutex.
    void askForRead() {
        try {
            if (util::sendUninterrupted(*socket, zmq::buffer(topicIdFrame),
                                        zmq::send_flags::sndmore | zmq::send_flags::dontwait))
                (void)util::sendUninterrupted(*socket, zmq::buffer(heartbeatHeaderFrame), zmq::send_flags::dontwait);
            // Refused: the core has a full queue from this client already,
            // and each message there asks for the same read.
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger, "ClientAsync cannot ask for its replies to be read: code:" << zmqText(e));
        }
    }

    void sendHeartbeat() {
        try {
            std::lock_guard<std::mutex> lock(socketMutex);
            // A refused first frame ends the heartbeat: its second frame alone
            // would travel as a message of its own.
            if (!util::sendUninterrupted(*socket, zmq::buffer(topicIdFrame),
                                         zmq::send_flags::sndmore | zmq::send_flags::dontwait) ||
                !util::sendUninterrupted(*socket, zmq::buffer(heartbeatHeaderFrame), zmq::send_flags::dontwait)) {
                LOG4CPLUS_ERROR(logger,
                                "AsyncClient heart beat: sending heartbeat (topicIdFrame, yrkHeaderFrameMsg) failed: code:"
                                    << eagainText());
                return;
            }
            LOG4CPLUS_TRACE(logger, "ClientAsync sent heartbeat back to QAM");
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger,
                            "AsyncClient heart beat: sending heartbeat (topicIdFrame, yrkHeaderFrameMsg) failed: code:"
                                << zmqText(e));
        }
    }

    // What one wake-up read, in arrival order: a reply for a request id, or
    // (without reply) a protocol version mismatch, which fails every request
    // pending at that point.
    struct Arrival {
        std::int32_t id = 0;
        std::optional<TRep> reply;
    };

    // Messages taken in one wake-up; more wait for the next one, which is
    // asked for at once, so other entities of the core get their turn.
    static constexpr std::size_t kReplyBatch = 256;

    // Reads every reply that waits on the server socket and then settles their
    // requests under one lock. The socket mutex is held only while one
    // message's frames are received, so callers' sends wait for no decoding
    // and for no more than one message. The core reads on its
    // event thread alone; the reading mutex, never contended there, keeps the
    // buffers whole should events() be called from elsewhere as well.
    // True when a full batch was taken and more may wait.
    bool readData() {
        std::lock_guard<std::mutex> reading(readingMutex);
        frames.clear();
        frameCounts.clear();
        bool batchFull = false;
        // The socket is held for one message at a time: a caller's send waits
        // for one message to be taken, not for a whole batch.
        for (bool more = true; more && frameCounts.size() < kReplyBatch;) {
            std::lock_guard<std::mutex> lock(socketMutex);
            if (!serverSocket)
                break;  // nothing to read from before registration or after unregistration
            more = readMessage(*serverSocket);
            batchFull = more && frameCounts.size() == kReplyBatch;
            if (batchFull)
                askForRead();
        }
        arrivals.clear();
        std::size_t first = 0;
        for (std::size_t count : frameCounts) {
            readReply(&frames[first], count);
            first += count;
        }
        frames.clear();
        settle();
        return batchFull;
    }

    // Requests callers queued after the connection broke would otherwise go
    // out on the next connection, after their callers were told of the
    // break. Disconnecting the endpoint ends its pipe with everything queued
    // there (linger is 0); connecting again makes a fresh one, and ZeroMQ
    // reconnects by itself.
    void dropQueuedRequests() {
        const std::string endpoint = "tcp://" + uri.authority();
        std::lock_guard<std::mutex> lock(socketMutex);
        if (!serverSocket)
            return;
        try {
            serverSocket->disconnect(endpoint);
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_DEBUG(logger, "ClientAsync found no connection to drop at " << endpoint << ": " << zmqText(e));
        }
        try {
            serverSocket->connect(endpoint);
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger, "ClientAsync cannot connect to " << endpoint << " again: code:" << zmqText(e));
        }
    }

    // Takes the frames of one message, if one waits, into frames and
    // frameCounts. False when none waits or the socket failed. Caller holds
    // socketMutex.
    bool readMessage(zmq::socket_t& in) {
        try {
            frames.emplace_back();
            if (!util::recvUninterrupted(in, frames.back(), zmq::recv_flags::dontwait)) {
                frames.pop_back();
                return false;
            }
            std::size_t count = 1;
            // The frames of a message arrive together: none of these waits.
            for (bool more = frames.back().more(); more; ++count) {
                frames.emplace_back();
                if (!util::recvUninterrupted(in, frames.back(), zmq::recv_flags::none)) {
                    frames.pop_back();
                    break;
                }
                more = frames.back().more();
            }
            frameCounts.push_back(count);
            if (unansweredRequests > 0)
                --unansweredRequests;
            return true;
        } catch (const zmq::error_t& e) {
            LOG4CPLUS_ERROR(logger, "Failed to process reply. msg:" << e.what());
            return false;
        }
    }

    // Decodes one reply message and records it in arrivals. A defective
    // message is logged and dropped; frames beyond the third are no part of a
    // reply.
    void readReply(const zmq::message_t* message, std::size_t count) {
        try {
            const std::string frame0 = message[0].to_string();
            if (frame0.size() <= 7) {
                LOG4CPLUS_WARN(logger, "ClientAsync: expecting topic id frame to be at least 8 bytes ");
                return;
            }
            std::uint32_t topicId = util::getFrame0TopicId(frame0);
            std::uint32_t version = util::getFrame0Version(frame0);
            LOG4CPLUS_TRACE(logger, "Yrk ClientAsync: Got topicId = " << topicId << " version=" << version);
            if (version != yrkVersion) {
                LOG4CPLUS_ERROR(logger, "Yrk ClientAsync: VERSION MISMATCH!!!!!");
                arrivals.emplace_back();
                return;
            }
            if (count < 2) {
                LOG4CPLUS_WARN(logger, "Malformed message received, missing frames.");
                return;
            }
            vek::qam::yrk::rr::YrkHeader header;
            if (!header.ParseFromArray(message[1].data(), static_cast<int>(message[1].size()))) {
                LOG4CPLUS_WARN(logger, "Parsing yrkHeader failed for ASyncClient socket");
                return;
            }
            if (count < 3) {
                LOG4CPLUS_WARN(logger, "Malformed message received, missing frames.");
                return;
            }
            if (!header.has_sampleseq()) {
                LOG4CPLUS_WARN(logger, "Malformed header received (missing sample seq).");
                return;
            }
            std::int32_t id = static_cast<std::int32_t>(header.sampleseq());
            const zmq::message_t& frame2 = message[2];
            TRep reply;
            if (!parseReplyFrame(reply, frame2.data(), frame2.size())) {
                auto replyHeader = std::make_unique<vek::qam::yrk::rr::ReplyHeader>();
                if (!parseReplyFrame(*replyHeader, frame2.data(), frame2.size())) {
                    LOG4CPLUS_WARN(logger, "Reply not recognized for ASyncClient socket. Ignoring reply!");
                    return;
                }
                // What the failed decoding left behind is no part of the reply.
                reply.Clear();
                reply.set_allocated_header(replyHeader.release());
            }
            arrivals.push_back(Arrival{id, std::move(reply)});
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Failed to process reply. msg:" << e.what());
        }
    }

    // Settles the requests of what readData took, in arrival order. A reply
    // whose request has timed out, was cancelled or answered already is
    // dropped.
    void settle() {
        if (arrivals.empty())
            return;
        std::unique_lock<std::mutex> lock(pendingMutex);
        for (auto& arrival : arrivals) {
            if (!arrival.reply) {
                cancelAllPendingRequests();
                continue;
            }
            auto it = pendingRequests.find(arrival.id);
            if (it == pendingRequests.end())
                continue;
            auto node = pendingRequests.extract(it);
            try {
                settlePending(node.mapped(), std::move(*arrival.reply));
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(logger, "Failed to process reply. msg:" << e.what());
            }
        }
        arrivals.clear();
        const bool wake = queueContinuations();
        lock.unlock();
        if (wake)
            wakeContinuations();
    }

    // Fails every request that has waited longer than the call timeout.
    void checkForPendingRequestsTimeout() {
        auto now = Clock::now();
        std::unique_lock<std::mutex> lock(pendingMutex);
        for (auto it = pendingRequests.begin(); it != pendingRequests.end();) {
            if (!callTimedOut(it->second.sent, now, callTimeoutMs)) {
                ++it;
                continue;
            }
            try {
                settlePending(it->second, boost::copy_exception(TimeoutException("timeout")));
            } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            }
            it = pendingRequests.erase(it);
        }
        const bool wake = queueContinuations();
        lock.unlock();
        if (wake)
            wakeContinuations();
    }

    void runTimeoutChecker() {
        while (state.load() == INITIALIZED) {
            checkForPendingRequestsTimeout();
            std::unique_lock<std::mutex> lock(timeoutMutex);
            auto deadline = Clock::now() + std::chrono::milliseconds(timeoutCheckPeriodMs);
            timeoutCondition.wait_until(lock, deadline, [this] { return state.load() == CLOSED; });
        }
    }

    // Caller holds pendingMutex.
    void cancelAllPendingRequests() {
        LOG4CPLUS_INFO(logger, "Cancel " << pendingRequests.size() << " pending requests. ");
        for (auto& [id, entry] : pendingRequests) {
            try {
                settlePending(entry, boost::copy_exception(QamException("Client disconnected")));
            } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            }
        }
        pendingRequests.clear();
        if (queueContinuations())
            wakeContinuations();
        LOG4CPLUS_INFO(logger, "Cancel " << 0 << " pending requests with observers");
    }

    void notifyConnectionChange(bool isConnected) {
        connectionListeners->visit([isConnected](const Listener& listener) { listener(isConnected); });
    }

    const std::int32_t registrationTimeoutMs = 5000;
    const std::int32_t timeoutCheckPeriodMs = 1000;
    // How long init waits for the connection after the registration: the
    // YRK core's wait for the first handshake.
    const std::int32_t connectionWaitMs = 1000;
    Uri uri;
    std::vector<std::shared_ptr<qos::QoS>> qos;
    Qam::Properties properties;
    std::shared_ptr<YrkQam> qam;
    log4cplus::Logger logger;
    std::atomic<std::int32_t> requestIdCounter{0};
    std::mutex socketMutex;
    std::shared_ptr<zmq::socket_t> socket;  // to the YRK core: heartbeat answers and read requests
    std::shared_ptr<zmq::socket_t> serverSocket;  // the registered DEALER to the server; guarded by socketMutex
    // Requests sent on serverSocket whose reply has not been read (lost ones
    // included, which only costs checks); guarded by socketMutex.
    std::uint64_t unansweredRequests = 0;
    // Frames of a request the socket took only part of and that still wants
    // closing (0 when none); guarded by socketMutex.
    int unfinishedFrames = 0;
    // The frames of the messages one wake-up took, how many frames each
    // message has, and what they decode to; guarded by readingMutex.
    std::mutex readingMutex;
    std::vector<zmq::message_t> frames;
    std::vector<std::size_t> frameCounts;
    std::vector<Arrival> arrivals;
    std::string topicIdFrame;
    std::mutex eventMutex;
    std::condition_variable eventCondition;
    std::shared_ptr<zmq::socket_t> registeredSocket;  // guarded by eventMutex
    std::atomic<std::int32_t> state{INITIALIZING};
    std::int32_t lastEvent = 105;
    std::mutex pendingMutex;
    std::map<std::int32_t, Pending> pendingRequests;
    // Settled completions on their way to the continuation thread; guarded by
    // pendingMutex.
    std::vector<ContinuationExecutor::Task> continued;
    std::shared_ptr<ContinuationExecutor> continuations;
    std::atomic<bool> connected{false};
    std::unique_ptr<boost::promise<void>> connectPromise;
    std::atomic<bool> destroying{false};
    std::string heartbeatHeaderFrame;
    std::shared_ptr<ClearableNotificationQueue<Listener>> connectionListeners =
        std::make_shared<ClearableNotificationQueue<Listener>>();
    std::uint32_t yrkVersion = YrkQam::YRK_VERSION;
    std::int64_t callTimeoutMs = kNoCallTimeoutMs;
    std::future<void> timeoutFuture;
    std::condition_variable timeoutCondition;
    std::mutex timeoutMutex;
};

}  // namespace vek::qam::rr::detail
