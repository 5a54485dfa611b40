#include "qam/rr/YrkServer.h"

#include <exception>
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <log4cplus/loggingmacros.h>

#include "Wakeup.h"
#include "ZmqSockets.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/util/PluginLoader.h"
#include "qam/util/Uninterrupted.h"
#include "qam/util/YrkFrames.h"

namespace vek::qam::rr {

namespace {

constexpr int kRequestBatch = 64;

std::uint32_t serviceKey(const std::string& name) {
    if (!name.empty() && name.front() != '/')
        return util::topicNameHash("/" + name);
    return util::topicNameHash(name);
}

// ZeroMQ's context option (a draft one, hence no name in the headers) that
// makes the sockets created after it receive frames into buffers of their
// own instead of views of the I/O thread's read buffer.
constexpr int kZeroCopyReceive = 10;

// The ROUTER receives its frames copied. A request whose header carries a
// trace context has frames too long to be kept inline, and each such frame,
// as a view, held the I/O thread's whole read buffer until this thread freed
// it: the I/O thread allocated a new one for nearly every read, and the free
// on this thread gave the memory back to the system each time (madvise and a
// TLB shootdown across CPUs). Only this socket is asked for it: the option is
// read when a socket is created, and the context's value is restored at once
// (a socket another thread creates meanwhile only copies, too).
zmq::socket_t makeCopyingRouter(zmq::context_t& context) {
    static std::mutex creation;
    std::lock_guard lock(creation);
    const int previous = zmq_ctx_get(context.handle(), kZeroCopyReceive);
    const bool set = previous > 0 && zmq_ctx_set(context.handle(), kZeroCopyReceive, 0) == 0;
    struct Restore {
        zmq::context_t& context;
        bool set;
        int previous;
        ~Restore() {
            if (set)
                zmq_ctx_set(context.handle(), kZeroCopyReceive, previous);
        }
    } restore{context, set, previous};
    return qam::detail::makeSocket(context, zmq::socket_type::router);
}

// How long the replies a closing server has sent may still take to leave it
// for their connections: a caller that does not take its reply holds the
// close that long.
constexpr std::chrono::milliseconds kReplyHandOver{2000};

// A PAIR that ZeroMQ tells when socket is gone after its close: once all it
// held was handed to the connections, or its linger ran out.
zmq::socket_t watchForRelease(zmq::context_t& context, zmq::socket_t& socket) {
    const std::string endpoint = qam::detail::uniqueInprocEndpoint("yrk-server-released");
    if (zmq_socket_monitor(socket.handle(), endpoint.c_str(), ZMQ_EVENT_MONITOR_STOPPED) != 0)
        throw zmq::error_t();
    zmq::socket_t watch = qam::detail::makeSocket(context, zmq::socket_type::pair);
    watch.connect(endpoint);
    return watch;
}

using RegisterServiceFn = void (*)(YrkServer*, const std::shared_ptr<RrEntity>&, const std::string&, void*,
                                   std::shared_ptr<Qam>&);

}  // namespace

// Everything the owner thread uses; shared with that thread so that a close
// from inside a request cannot pull it away.
struct ServerState {
    // Plug-ins keep a reference to this pointer for the life of their services.
    std::shared_ptr<Qam> qam;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("zoc.qam.yrk.server");
    std::string authority;
    zmq::socket_t router;
    zmq::socket_t routerReleased;  // see watchForRelease
    qam::detail::Wakeup wakeup;
    detail::pollable_thread_pool pool;
    std::mutex servicesMutex;
    std::map<std::uint32_t, std::pair<std::string, std::shared_ptr<YrkRrEntity>>> services;
    std::atomic<bool> stopping{false};
    std::atomic<bool> closed{false};
    std::thread thread;
    std::thread::id owner;  // the id of thread, fixed at construction

    void run();
    bool handleRequest();
    // True when a job ran (and so may have used the ROUTER).
    bool runJobs();
    void sendNow(const std::string& s1, const std::string& s2, const std::string& s3, const std::string& reply);
    void rejectUnknownService(const std::string& s1, const std::string& s2, const std::string& s3);
    void closeRouterHandingOverReplies();
};

struct YrkServer::Impl {
    std::shared_ptr<ServerState> state;
};

YrkServer::YrkServer(std::shared_ptr<Qam> qam, zmq::context_t& context, const std::string& authority)
    : impl_(std::make_unique<Impl>()) {
    auto state = std::make_shared<ServerState>();
    state->qam = std::move(qam);
    state->authority = authority;
    state->router = makeCopyingRouter(context);
    state->routerReleased = watchForRelease(context, state->router);
    try {
        qam::detail::bindWithRetry(state->router, "tcp://" + authority);
    } catch (const zmq::error_t& e) {
        throw QamException("Cannot bind YrkServer at tcp://" + authority + ": " + e.what());
    }
    state->pool.set_wakeup([raw = state.get()] { raw->wakeup.raise(); });
    state->thread = std::thread([state] {
        ::pthread_setname_np(::pthread_self(), "yrk-server");
        state->run();
    });
    state->owner = state->thread.get_id();
    state->pool.set_owner(state->owner);
    impl_->state = std::move(state);
}

YrkServer::~YrkServer() {
    try {
        close();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(impl_->state->logger, "Closing YrkServer failed: " << e.what());
    }
}

void YrkServer::registerService(const std::string& name, std::shared_ptr<YrkRrEntity>& entity) {
    auto& state = *impl_->state;
    if (!entity)
        throw QamException("Cannot register an empty service entity for " + name);
    if (state.closed)
        throw IllegalStateException("YrkServer at " + state.authority + " is closed");
    std::lock_guard lock(state.servicesMutex);
    auto [it, inserted] = state.services.try_emplace(serviceKey(name), name, entity);
    if (!inserted)
        throw QamException("Service " + name + " is already registered (as " + it->second.first + ")");
}

void YrkServer::unregisterService(const std::string& name) {
    auto& state = *impl_->state;
    std::shared_ptr<YrkRrEntity> released;
    std::lock_guard lock(state.servicesMutex);
    if (auto it = state.services.find(serviceKey(name)); it != state.services.end()) {
        released = std::move(it->second.second);
        state.services.erase(it);
    }
}

void YrkServer::registerService(const std::string& libraryName, const std::string& typeName, const std::string& name,
                                const std::shared_ptr<RrEntity>& implementation) {
    const std::string symbol = "generated_yrk_Server_registerService_" + libraryName + "_" + typeName;
    auto fn = reinterpret_cast<RegisterServiceFn>(
        util::PluginLoader::instance().findSymbol("libqam-yrk-" + libraryName + ".so", symbol));
    fn(this, implementation, name, nullptr, impl_->state->qam);
}

void YrkServer::sendReply(zmq::socket_t&, const std::string& s1, const std::string& s2, const std::string& s3,
                          const std::string& reply) {
    if (std::this_thread::get_id() == impl_->state->owner) {
        impl_->state->sendNow(s1, s2, s3, reply);
        return;
    }
    auto state = impl_->state;
    // The socket belongs to the owner thread: the reply goes through it.
    try {
        state->pool.submit([state, s1, s2, s3, reply] { state->sendNow(s1, s2, s3, reply); });
    } catch (const boost::sync_queue_is_closed&) {
        throw IllegalStateException("YrkServer at " + state->authority + " is closed");
    }
}

detail::pollable_thread_pool& YrkServer::executor() { return impl_->state->pool; }

void YrkServer::close() {
    auto& state = *impl_->state;
    if (state.closed.exchange(true))
        return;
    state.stopping = true;
    state.wakeup.raise();
    if (state.owner == std::this_thread::get_id())
        state.thread.detach();  // the loop ends when the current request returns
    else if (state.thread.joinable())
        state.thread.join();
}

bool YrkServer::closed() const { return impl_->state->closed; }

void ServerState::run() {
    // The loop waits with one poll(2) on the ROUTER's notification descriptor
    // and the wake-up instead of zmq_poll, which asks the socket for its
    // state (two more system calls) before and after every wait. The
    // descriptor only tells that the socket has news, and any use of the
    // socket (a reply sent among them) may take that news in: so requests are
    // read until none is left, and the ROUTER is read again after any use,
    // before the descriptor alone is trusted.
    const int routerFd = router.get(zmq::sockopt::fd);
    bool mayHaveRequests = true;
    while (!stopping) {
        try {
            if (runJobs())
                mayHaveRequests = true;
            if (mayHaveRequests) {
                int handled = 0;
                while (handled < kRequestBatch && !stopping && handleRequest()) {
                    ++handled;
                    runJobs();
                }
                // A full batch leaves the rest for the next turn, after the
                // jobs, and the wait must not sleep on them.
                mayHaveRequests = handled == kRequestBatch;
            }
            if (stopping)
                break;
            pollfd items[] = {{routerFd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
            if (::poll(items, 2, mayHaveRequests ? 0 : -1) < 0) {
                if (errno != EINTR)
                    LOG4CPLUS_ERROR(logger, "YrkServer at " << authority << " failed to wait: " << std::strerror(errno));
                continue;
            }
            if (items[0].revents & (POLLIN | POLLERR | POLLHUP))
                mayHaveRequests = true;
            if (items[1].revents & POLLIN)
                wakeup.clear();
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM)
                break;
            LOG4CPLUS_ERROR(logger, "YrkServer at " << authority << " failed: " << e.what());
            mayHaveRequests = true;
        }
    }
    // Replies already queued still go out; nothing new is accepted.
    pool.close();
    runJobs();
    closeRouterHandingOverReplies();
    {
        std::lock_guard lock(servicesMutex);
        services.clear();
    }
    // The core may go once its servers are closed.
    qam.reset();
}

// The replies sent last may still wait in the ROUTER for their connections
// (a large one for a while), and a process that ends right after the close
// would take them with it: they go on after the close, within
// kReplyHandOver, and the close returns once ZeroMQ reports the ROUTER gone.
void ServerState::closeRouterHandingOverReplies() {
    try {
        router.set(zmq::sockopt::linger, static_cast<int>(kReplyHandOver.count()));
    } catch (const zmq::error_t&) {  // the context ends: nothing goes out any more
        router.close();
        routerReleased.close();
        return;
    }
    router.close();
    const auto start = std::chrono::steady_clock::now();
    // Reported a moment after the linger ran out, at the latest.
    const auto deadline = start + kReplyHandOver + std::chrono::milliseconds(500);
    zmq::pollitem_t released{routerReleased.handle(), 0, ZMQ_POLLIN, 0};
    for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
        try {
            if (zmq::poll(&released, 1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)) > 0)
                break;
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR)
                break;
        }
    }
    routerReleased.close();
    if (std::chrono::steady_clock::now() - start >= kReplyHandOver)
        LOG4CPLUS_WARN(logger, "YrkServer at " << authority << " closed with replies that their callers had not taken within "
                                               << kReplyHandOver.count() << " ms");
}

bool ServerState::runJobs() {
    for (bool ran = false;; ran = true) {
        try {
            if (!pool.try_executing_one())
                return ran;
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "YrkServer job failed: " << e.what());
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            LOG4CPLUS_ERROR(logger, "YrkServer job failed with an unknown exception");
        }
    }
}

bool ServerState::handleRequest() {
    zmq::message_t first;
    if (!util::recvUninterrupted(router, first, zmq::recv_flags::dontwait))
        return false;
    const std::string s1 = first.to_string();
    try {
        if (!util::getSocketHasRcvMore(router)) {
            LOG4CPLUS_WARN(logger, "Malformed request received, missing frames.");
            return true;
        }
        const std::string s2 = util::readFrame(router);
        if (s2.size() < 8 || util::getFrame0Version(s2) != YrkQam::YRK_VERSION) {
            LOG4CPLUS_WARN(logger, "Request dropped: bad topic id frame " << util::hexStr(s2));
            util::discardFrames(router);
            return true;
        }
        if (!util::getSocketHasRcvMore(router)) {
            LOG4CPLUS_WARN(logger, "Malformed request received, missing frames.");
            return true;
        }
        const std::string s3 = util::readFrame(router);
        vek::qam::yrk::rr::YrkHeader header;
        if (!header.ParseFromString(s3)) {
            LOG4CPLUS_WARN(logger, "Request dropped: header does not parse");
            util::discardFrames(router);
            return true;
        }
        std::shared_ptr<YrkRrEntity> entity;
        {
            std::lock_guard lock(servicesMutex);
            if (auto it = services.find(util::getFrame0TopicId(s2)); it != services.end())
                entity = it->second.second;
        }
        if (!entity) {
            util::discardFrames(router);
            rejectUnknownService(s1, s2, s3);
            return true;
        }
        try {
            entity->processRequest(router, s1, s2, s3, header);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Request processing failed: " << e.what());
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            LOG4CPLUS_ERROR(logger, "Request processing failed with an unknown exception");
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger, "Reading a request failed: " << e.what());
    }
    // What the service left unread does not leak into the next request.
    if (util::getSocketHasRcvMore(router))
        util::discardFrames(router);
    return true;
}

void ServerState::rejectUnknownService(const std::string& s1, const std::string& s2, const std::string& s3) {
    LOG4CPLUS_WARN(logger, "Request for unknown service, topic id 0x" << std::hex << util::getFrame0TopicId(s2));
    vek::qam::yrk::rr::ReplyHeader reply;
    reply.set_code(vek::qam::yrk::rr::NO_SUCH_METHOD);
    reply.set_message("No service registered for this topic");
    sendNow(s1, s2, s3, reply.SerializeAsString());
}

void ServerState::sendNow(const std::string& s1, const std::string& s2, const std::string& s3,
                          const std::string& reply) {
    if (!router)
        throw IllegalStateException("YrkServer at " + authority + " is closed");
    constexpr auto more = zmq::send_flags::sndmore | zmq::send_flags::dontwait;
    // A ROUTER takes every frame after the first (and drops what it cannot
    // deliver), so only an interrupted send could leave a reply open.
    if (!util::sendUninterrupted(router, zmq::buffer(s1), more) ||
        !util::sendUninterrupted(router, zmq::buffer(s2), more) ||
        !util::sendUninterrupted(router, zmq::buffer(s3), more) ||
        !util::sendUninterrupted(router, zmq::buffer(reply), zmq::send_flags::dontwait))
        LOG4CPLUS_WARN(logger, "Reply dropped: the client's queue is full");
}

}  // namespace vek::qam::rr
