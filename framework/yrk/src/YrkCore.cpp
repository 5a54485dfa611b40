#include "YrkCore.h"

#include <exception>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <log4cplus/loggingmacros.h>

#include "FrameOffer.h"
#include "ZmqSockets.h"
#include "qam/QamException.h"
#include "qam/util/Uninterrupted.h"
#include "qam/util/YrkFrames.h"

namespace vek::qam::detail {

namespace {

constexpr int kDeliveryBatch = 256;  // readable events per entity and loop turn
constexpr int kHubBatch = 1024;      // hub messages per loop turn
constexpr int kHubDrainLimit = 1 << 20;
// After news on the hub (publications, a client's request for a read) or
// a command the loop keeps polling without sleeping for this long: a message
// that follows soon is then taken without a scheduler wake-up. Replies and
// samples do not keep it polling: their readers are woken by the sockets'
// descriptors, and a thread that polls without a pause holds a CPU that the
// threads carrying the next reply or sample (ZeroMQ's I/O threads, the
// caller, the continuation thread, the reader) then wait for. On a few CPUs
// shared by both ends, polling after replies doubled the round trip and cut
// the pipelined calls by a third; polling after samples doubled the 99th
// percentile of a publish/subscribe round trip.
constexpr std::chrono::microseconds kBusyPollWindow{300};
// The longest a reply whose notice a client's send took in waits for the read
// while the event thread is awake.
constexpr std::chrono::microseconds kNoteLookPeriod{20};
// The longest the event thread sleeps, while clients keep sending, before it
// has them read once more; also how long such a reply may wait at worst.
constexpr std::chrono::milliseconds kNotedSleep{1};
// How long after the last noted send its sleeps stay that short.
constexpr std::chrono::milliseconds kNotedSpan{20};

// How long registerClient waits for the first handshake with the server. A
// server that answers is connected when the registration returns, so a request
// sent at once finds the connection; a refused connection ends the wait early.
constexpr std::chrono::milliseconds kFirstHandshakeWait{1000};
constexpr int kFirstHandshakeEnd =
    ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_DISCONNECTED;
// The slot table of a context grows with its socket limit; past this a
// process runs out of something else long before it runs out of sockets.
constexpr long kMaxSocketLimit = 1L << 16;

// Each socket holds at least one descriptor (its mailbox), so the process's
// descriptor limit, not ZeroMQ's default of 1023, is what bounds the sockets a
// core may open. Must run before the context's first socket.
zmq::context_t& raiseSocketLimit(zmq::context_t& context) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return context;
    const long wanted = limit.rlim_cur == RLIM_INFINITY
                            ? kMaxSocketLimit
                            : std::min<long>(static_cast<long>(limit.rlim_cur), kMaxSocketLimit);
    if (wanted > context.get(zmq::ctxopt::max_sockets))
        context.set(zmq::ctxopt::max_sockets, static_cast<int>(wanted));
    return context;
}

std::string newIdentityPrefix() {
    static std::atomic<unsigned> cores{0};
    return "yrk-" + std::to_string(::getpid()) + "-" + std::to_string(++cores) + "-";
}

bool sameOwner(const std::weak_ptr<EventsHandler>& a, const std::weak_ptr<EventsHandler>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// How long the exit handler waits for an event thread busy in a handler.
constexpr std::chrono::seconds kExitWait{2};

}  // namespace

// The cores of the process whose event thread runs. Never freed: cores go
// during static destruction too, after the exit handler ran.
struct YrkCore::LiveCores {
    std::mutex mutex;
    std::set<std::weak_ptr<YrkCore>, std::owner_less<std::weak_ptr<YrkCore>>> cores;

    static LiveCores& instance() {
        static LiveCores* live = [] {
            auto* made = new LiveCores;
            std::atexit(stopAll);
            return made;
        }();
        return *live;
    }

    static void stopAll() {
        std::vector<std::shared_ptr<YrkCore>> running;
        {
            LiveCores& live = instance();
            std::lock_guard lock(live.mutex);
            for (const auto& weak : live.cores)
                if (auto core = weak.lock())
                    running.push_back(std::move(core));
        }
        for (auto& core : running)
            core->stopAtExit();
    }
};

YrkCore::YrkCore(QueueLimits limits)
    : limits_(limits),
      logger_(log4cplus::Logger::getInstance("zoc.qam.yrk.internal")),
      hubEndpoint_(uniqueInprocEndpoint("yrk-hub")),
      hub_(makeSocket(raiseSocketLimit(context_), zmq::socket_type::router)),
      identityPrefix_(newIdentityPrefix()),
      process_(::getpid()) {
    hub_.bind(hubEndpoint_);
    // After logger_: log4cplus is up, so the exit handler runs before it goes.
    LiveCores::instance();
}

YrkCore::~YrkCore() {
    // The event thread is gone (it shares ownership of the core). Sockets go
    // before the context they belong to.
    clients_.clear();
    publishers_.clear();
    subscribers_.clear();
    pubEndpoints_.clear();
    hub_.close();
    context_.shutdown();
}

void YrkCore::start() {
    std::promise<void> ended;
    threadEnded_ = ended.get_future();
    {
        LiveCores& live = LiveCores::instance();
        std::lock_guard lock(live.mutex);
        live.cores.insert(weak_from_this());
    }
    thread_ = std::thread([self = shared_from_this(), ended = std::move(ended)]() mutable {
        // Named so that per-thread figures (top -H, /proc) tell it apart.
        ::pthread_setname_np(::pthread_self(), "yrk-core");
        self->run();
        {
            LiveCores& live = LiveCores::instance();
            std::lock_guard lock(live.mutex);
            live.cores.erase(self);
        }
        ended.set_value();
    });
}

void YrkCore::stopAtExit() {
    // A forked child has the core but not its thread.
    if (::getpid() != process_)
        return;
    {
        std::lock_guard lock(commandMutex_);
        stopping_ = true;
    }
    wakeup_.raise();
    // Exit called from a handler: the event thread is this one, and goes no
    // further than the exit.
    if (eventThread_.load() == std::this_thread::get_id())
        return;
    if (threadEnded_.valid() && threadEnded_.wait_for(kExitWait) != std::future_status::ready) {
        // log4cplus may be going already: the line goes to stderr.
        std::fputs("YRK event thread still busy in a handler at the process's end\n", stderr);
        return;
    }
    {
        // Joined, so that its per-thread cleanups (log4cplus's among them)
        // are done before the exit goes on to tear those libraries down.
        std::lock_guard lock(threadMutex_);
        if (thread_.joinable())
            thread_.join();
    }
    endedAtExit_ = true;
}

void YrkCore::stop() {
    {
        std::lock_guard lock(commandMutex_);
        stopping_ = true;
    }
    wakeup_.raise();
    std::lock_guard lock(threadMutex_);
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void YrkCore::refuseInForkedChild() const {
    if (::getpid() != process_)
        throw IllegalStateException("The YRK core was made in process " + std::to_string(process_) +
                                    ", which this process was forked from: a forked child cannot use it. Make "
                                    "YRK entities in a process of its own (spawn, or fork before the first use)");
}

bool YrkCore::onEventThread() const {
    return endedAtExit_.load() || eventThread_.load() == std::this_thread::get_id();
}

bool YrkCore::noteClientSend() {
    sendNoted_.store(true, std::memory_order_seq_cst);
    return sleep_.load(std::memory_order_seq_cst) == Sleep::Unbounded;
}

// Has every client read once more when a send was noted since the last look.
bool YrkCore::takeSendNotes() {
    // The plain load spares the exchange's bus lock on a turn without notes.
    if (!sendNoted_.load(std::memory_order_seq_cst) || !sendNoted_.exchange(false, std::memory_order_seq_cst))
        return false;
    for (auto& [identity, client] : clients_)
        client->mayHaveReplies = true;
    return true;
}

std::unique_ptr<zmq::socket_t> YrkCore::createDealer() {
    try {
        auto dealer = std::make_unique<zmq::socket_t>(makeSocket(context_, zmq::socket_type::dealer));
        dealer->set(zmq::sockopt::routing_id, identityPrefix_ + std::to_string(++dealerCounter_));
        dealer->connect(hubEndpoint_);
        return dealer;
    } catch (const zmq::error_t& e) {
        throw QamException(std::string("Cannot create a YRK socket: ") + e.what());
    }
}

void YrkCore::post(std::function<void()> command) {
    {
        std::lock_guard lock(commandMutex_);
        commands_.push_back(std::move(command));
    }
    wakeup_.raise();
}

void YrkCore::registerClient(const std::string& identity, const Uri& uri, std::weak_ptr<EventsHandler> handler) {
    util::checkYrkUri(uri, true, false);
    auto client = std::make_shared<Client>();
    client->identity = identity;
    try {
        zmq::socket_t dealer = makeSocket(context_, zmq::socket_type::dealer);
        // Protocol heartbeats: a server that stops answering is disconnected.
        dealer.set(zmq::sockopt::heartbeat_ivl, 1000);
        dealer.set(zmq::sockopt::heartbeat_timeout, 3000);
        // Not ZMQ_IMMEDIATE: such a socket frees, on a broken connection, the
        // replies it received and nobody read yet, and a server may well close
        // right behind its last reply. That a request goes out only on a live
        // connection, and never to a server that binds the port later, is the
        // client's rule: it refuses requests while it is disconnected, and at
        // DISCONNECTED reads what arrived and then drops what it queued.
        // A reader that asks for more than there is gets an error, not a wait
        // that would stall the event thread.
        dealer.set(zmq::sockopt::rcvtimeo, 1000);
        const std::string monitorEndpoint = uniqueInprocEndpoint("yrk-monitor");
        // The monitor is read until the DEALER reports it stopped: a monitor
        // whose reader left would block ZeroMQ's threads at the next event.
        if (zmq_socket_monitor(dealer.handle(), monitorEndpoint.c_str(),
                               kFirstHandshakeEnd | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED |
                                   ZMQ_EVENT_MONITOR_STOPPED) != 0)
            throw zmq::error_t();
        client->monitor = makeSocket(context_, zmq::socket_type::pair);
        client->monitor.connect(monitorEndpoint);
        client->monitorFd = client->monitor.get(zmq::sockopt::fd);
        try {
            dealer.connect("tcp://" + uri.authority());
        } catch (const zmq::error_t& e) {
            throw QamException("Cannot connect to " + uri.string() + ": " + e.what());
        }
        // Taken while the socket is still the core's alone.
        client->socketFd = dealer.get(zmq::sockopt::fd);
        client->socket = std::make_shared<zmq::socket_t>(std::move(dealer));
    } catch (const zmq::error_t& e) {
        // A DEALER made here closes as the error leaves, its monitor reader
        // still there.
        throw QamException("Cannot register client of " + uri.string() + ": " + e.what());
    }
    client->handler = std::move(handler);
    awaitFirstHandshake(*client);
    post([this, client] {
        if (auto old = clients_.find(client->identity); old != clients_.end()) {
            LOG4CPLUS_WARN(logger_, "Client " << client->identity << " registered again; the older registration ends");
            retireClient(old->second);
        }
        clients_[client->identity] = client;
        deliver(client->handler, client->socket, REGISTERED);
        if (client->connected)
            deliver(client->handler, client->socket, CONNECTED);
    });
}

void YrkCore::awaitFirstHandshake(Client& client) {
    // On the event thread nothing may wait; the event loop reads the monitor.
    if (onEventThread())
        return;
    const auto deadline = Clock::now() + kFirstHandshakeWait;
    zmq::message_t frame;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        zmq::pollitem_t item{client.monitor.handle(), 0, ZMQ_POLLIN, 0};
        if (left.count() <= 0 || zmq::poll(&item, 1, left) == 0)
            return;
        if (!util::recvUninterrupted(client.monitor, frame, zmq::recv_flags::dontwait))
            continue;
        std::uint16_t event = 0;
        if (frame.size() >= sizeof event)
            std::memcpy(&event, frame.data(), sizeof event);
        while (frame.more() && util::recvUninterrupted(client.monitor, frame, zmq::recv_flags::none)) {
        }
        if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
            client.connected = true;
        if (event & kFirstHandshakeEnd)
            return;
    }
}

void YrkCore::unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler> handler,
                               std::shared_ptr<zmq::socket_t> registeredSocket) {
    post([this, identity, handler = std::move(handler), registeredSocket = std::move(registeredSocket)] {
        drainHub();
        std::shared_ptr<zmq::socket_t> socket = registeredSocket;
        if (auto it = clients_.find(identity); it != clients_.end()) {
            socket = it->second->socket;
            retireClient(it->second);
            clients_.erase(it);
        }
        deliver(handler, socket, UNREGISTERED);
    });
}

void YrkCore::retireClient(const std::shared_ptr<Client>& client) {
    // The DEALER may be in use on a caller's thread: it closes when its last
    // holder lets it go. Its monitor is read until then.
    client->socket.reset();
    client->handler.reset();
    retiredClients_.push_back(client);
}

std::shared_ptr<PublicationSocket> YrkCore::registerPublisher(const std::string& endpoint,
                                                              const std::string& identity,
                                                              std::weak_ptr<EventsHandler> handler) {
    auto publisher = std::make_shared<Publisher>();
    publisher->handler = std::move(handler);
    {
        std::lock_guard lock(pubMutex_);
        auto& pub = pubEndpoints_[endpoint];
        if (!pub) {
            try {
                auto created = std::make_shared<PubEndpoint>();
                created->endpoint = endpoint;
                created->pub.socket = makeSocket(context_, zmq::socket_type::pub);
                // A burst is queued for a connected subscriber, up to the
                // limit; past it a subscriber that stopped reading loses
                // publications instead of growing this process without end.
                created->pub.socket.set(zmq::sockopt::sndhwm, limits_.publication);
                bindWithRetry(created->pub.socket, endpoint);
                pub = created;
            } catch (const zmq::error_t& e) {
                pubEndpoints_.erase(endpoint);
                throw QamException("Cannot bind publisher endpoint " + endpoint + ": " + e.what());
            }
        }
        ++pub->registrations;
        publisher->pub = pub;
    }
    std::shared_ptr<PublicationSocket> socket(publisher->pub, &publisher->pub->pub);
    post([this, identity, publisher] {
        if (auto old = publishers_.find(identity); old != publishers_.end()) {
            LOG4CPLUS_WARN(logger_, "Publisher " << identity << " registered again; the older registration ends");
            releasePub(old->second->pub);
        }
        publishers_[identity] = publisher;
        deliver(publisher->handler, nullptr, REGISTERED);
    });
    return socket;
}

void YrkCore::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                  std::weak_ptr<EventsHandler> handler) {
    post([this, identity, handler = std::move(handler)] {
        // What the publisher sent before this call goes out first.
        drainHub();
        if (auto it = publishers_.find(identity); it != publishers_.end()) {
            releasePub(it->second->pub);
            publishers_.erase(it);
        }
        deliver(handler, nullptr, UNREGISTERED);
    });
}

void YrkCore::releasePub(std::shared_ptr<PubEndpoint>& pub) {
    if (!pub)
        return;
    {
        std::lock_guard lock(pubMutex_);
        if (--pub->registrations == 0)
            pub->idleSince = Clock::now();
    }
    pub.reset();
}

void YrkCore::closeIdleEndpoints(Clock::time_point now) {
    std::lock_guard lock(pubMutex_);
    // A publisher that still holds the socket keeps the endpoint bound: it
    // stays here, for a publisher that registers there next.
    std::erase_if(pubEndpoints_, [now](const auto& entry) {
        return entry.second->registrations == 0 && now - entry.second->idleSince >= idleEndpointPeriod &&
               entry.second.use_count() == 1;
    });
}

void YrkCore::registerSubscriber(const Uri& uri, const std::string& topicIdFrame,
                                 std::weak_ptr<EventsHandler> handler) {
    try {
        util::checkYrkUri(uri, false, true);
        post([this, endpoint = "tcp://" + uri.authority(), topicIdFrame, handler = std::move(handler)]() mutable {
            // Publications handed to the core before this registration leave
            // before the subscription exists, as they would from a PUB socket.
            drainHub();
            auto subscriber = std::make_shared<Subscriber>();
            subscriber->socket = std::make_shared<zmq::socket_t>(makeSocket(context_, zmq::socket_type::sub));
            zmq::socket_t& sub = *subscriber->socket;
            // A listener that falls behind lets publications wait here up to
            // the limit; past it the publisher drops them for this subscriber.
            sub.set(zmq::sockopt::rcvhwm, limits_.subscription);
            // An entity that reads more than a message holds gets an error,
            // not a wait that would stall the event thread.
            sub.set(zmq::sockopt::rcvtimeo, 1000);
            sub.set(zmq::sockopt::subscribe, topicIdFrame);
            sub.connect(endpoint);
            subscriber->fd = sub.get(zmq::sockopt::fd);
            subscriber->endpoint = endpoint;
            subscriber->handler = std::move(handler);
            subscribers_.push_back(subscriber);
            deliver(subscriber->handler, subscriber->socket, REGISTERED);
        });
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger_, "Cannot register subscriber of " << uri.string() << ": " << e.what());
    }
}

void YrkCore::unregisterSubscriber(std::shared_ptr<zmq::socket_t> socket, std::weak_ptr<EventsHandler> handler) {
    try {
        post([this, socket = std::move(socket), handler = std::move(handler)] {
            auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [&](const auto& s) {
                return socket ? s->socket == socket : sameOwner(s->handler, handler);
            });
            std::shared_ptr<zmq::socket_t> handed = socket;
            if (it != subscribers_.end()) {
                handed = (*it)->socket;
                endSubscription(**it);
                subscribers_.erase(it);
            }
            deliver(handler, handed, UNREGISTERED);
        });
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger_, "Cannot unregister subscriber: " << e.what());
    }
}

void YrkCore::deliver(const std::weak_ptr<EventsHandler>& handler, const std::shared_ptr<zmq::socket_t>& socket,
                      YrkQamEvent event) {
    if (auto live = handler.lock())
        deliver(live, socket, event);
}

void YrkCore::deliver(const std::shared_ptr<EventsHandler>& handler, const std::shared_ptr<zmq::socket_t>& socket,
                      YrkQamEvent event) {
    // The handler gets its own copy: it may reset the pointer it is given.
    std::shared_ptr<zmq::socket_t> argument = socket;
    try {
        handler->events(argument, event);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger_, "Event handler failed on event " << static_cast<int>(event) << ": " << e.what());
    } catch (...) {
        if (!std::current_exception())
            throw;  // a forced unwind (the thread is being ended) must go on
        LOG4CPLUS_ERROR(logger_, "Event handler failed on event " << static_cast<int>(event) << " with an unknown exception");
    }
}

void YrkCore::run() {
    // The loop waits with one poll(2) on the sockets' notification
    // descriptors (ZMQ_FD) instead of zmq_poll, which would ask every socket
    // for its state (two more system calls each) on every turn. A descriptor
    // only tells that a socket has news, and any operation on the socket may
    // take that news in; so a socket is read until it has nothing more, and
    // one written to is read again, before its descriptor alone is trusted.
    std::vector<pollfd> items;
    std::vector<bool*> readableFlags;  // where each item's result goes
    std::vector<char> keepAwake;        // whether news on the item starts a busy window
    bool hubReadable = true;
    const int hubFd = hub_.get(zmq::sockopt::fd);
    eventThread_ = std::this_thread::get_id();
    auto nextHeartbeat = Clock::now() + heartbeatPeriod;
    auto busyPollUntil = Clock::now();
    auto nextNoteLook = Clock::now();
    auto lastNoteAt = Clock::now() - kNotedSpan;
    while (runCommands(hubReadable)) {
        const auto now = Clock::now();
        try {
            if (now >= nextHeartbeat) {
                heartbeat();
                closeIdleEndpoints(now);
                nextHeartbeat = now + heartbeatPeriod;
            }
            if (hubReadable) {
                int i = 0;
                while (i < kHubBatch && forwardFromHub())
                    ++i;
                hubReadable = i == kHubBatch;
            }
            // A send takes in a reply's notice rarely (ZeroMQ looks at a
            // socket's commands during a send about once a millisecond), so
            // the notes are taken at most every kNoteLookPeriod while awake:
            // a look on every turn would contend for the clients' socket
            // mutexes with every send of a busy caller.
            if (now >= nextNoteLook && takeSendNotes()) {
                lastNoteAt = now;
                nextNoteLook = now + kNoteLookPeriod;
            }
            for (auto& [identity, client] : clients_) {
                readRepliesIfNoticed(*client);
                if (client->monitorReadable) {
                    client->monitorReadable = false;
                    readMonitor(*client);
                }
            }
            for (auto& subscriber : subscribers_)
                pump(*subscriber, now);
            std::erase_if(retiredClients_, [this](const auto& client) {
                if (client->monitorReadable) {
                    client->monitorReadable = false;
                    readMonitor(*client);
                }
                return client->monitorStopped;
            });
            dropExpired();
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM)
                break;
            LOG4CPLUS_ERROR(logger_, "Event loop failed: " << e.what());
        }

        // Wait for the next thing to do.
        items.clear();
        readableFlags.clear();
        keepAwake.clear();
        auto add = [&](int fd, bool* readable, bool keepsAwake = true) {
            items.push_back({fd, POLLIN, 0});
            readableFlags.push_back(readable);
            keepAwake.push_back(keepsAwake);
        };
        add(wakeup_.fd(), nullptr);
        add(hubFd, &hubReadable);
        auto wakeAt = hubReadable ? now : nextHeartbeat;
        auto watch = [&](Subscriber& subscriber) {
            if (subscriber.retryAt > now) {
                wakeAt = std::min(wakeAt, subscriber.retryAt);
                return;
            }
            if (subscriber.hasOffered || subscriber.readable)
                wakeAt = now;  // messages wait already
            add(subscriber.fd, &subscriber.readable, false);
        };
        for (auto& [identity, client] : clients_) {
            if (client->mayHaveReplies || client->monitorReadable)
                wakeAt = now;
            add(client->socketFd, &client->mayHaveReplies, false);
            add(client->monitorFd, &client->monitorReadable, false);
        }
        for (auto& client : retiredClients_)
            add(client->monitorFd, &client->monitorReadable, false);
        for (auto& subscriber : subscribers_)
            watch(*subscriber);
        const auto beforePoll = Clock::now();
        const int timeout =
            beforePoll < busyPollUntil
                ? 0
                : static_cast<int>(std::clamp<long>(
                      std::chrono::ceil<std::chrono::milliseconds>(wakeAt - beforePoll).count(), 0, 60000));
        // A client's send may take in the notice of a reply the descriptors
        // would have shown. The client notes such a send (noteClientSend:
        // sendNoted_ := true, then reads sleep_) under its socket mutex, after
        // the send; before it sleeps this thread does the mirror image (sleep_
        // := Bounded or Unbounded, then takes sendNoted_). Both sequentially
        // consistent, so at least one sees the other's store: either the
        // client sees the sleep, or this thread sees the note and has every
        // client read before it sleeps. That read takes the client's socket
        // mutex after the client set the note, so after the send: the reply
        // is found. Awake, this thread takes the notes every kNoteLookPeriod,
        // so a reply waits that long at most.
        //
        // A client that sees a Bounded sleep does nothing: the sleep ends
        // within kNotedSleep and the turn after it takes the note, so the
        // reply waits that long at most. A sleep is Bounded within kNotedSpan
        // of the last noted send, so while callers keep sending (or wait a
        // little for their replies between sends) they never pay for a look,
        // which costs two system calls. Only in an Unbounded sleep, after a
        // quiet time, does the client look for the reply itself; an idle core
        // never wakes.
        const bool sleeps = timeout != 0;
        int sleepTimeout = timeout;
        if (sleeps) {
            const bool bounded = beforePoll - lastNoteAt < kNotedSpan;
            if (bounded && (timeout < 0 || timeout > kNotedSleep.count()))
                sleepTimeout = static_cast<int>(kNotedSleep.count());
            sleep_.store(bounded ? Sleep::Bounded : Sleep::Unbounded, std::memory_order_seq_cst);
            if (takeSendNotes()) {
                lastNoteAt = beforePoll;
                for (auto& [identity, client] : clients_)
                    readRepliesIfNoticed(*client);
                // What was read may call for more work at once (more reads asked
                // through the hub show on its descriptor).
            }
        }
        const int found = ::poll(items.data(), items.size(), sleepTimeout);
        if (sleeps)
            sleep_.store(Sleep::Awake, std::memory_order_relaxed);
        if (found < 0) {
            if (errno != EINTR)
                LOG4CPLUS_ERROR(logger_, "Event loop poll failed: " << std::strerror(errno));
            continue;
        }
        bool traffic = false;
        for (std::size_t i = 1; i < items.size(); ++i)
            if (items[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                *readableFlags[i] = true;
                traffic = traffic || keepAwake[i];
            }
        if (items[0].revents & POLLIN) {
            wakeup_.clear();
            traffic = true;
        }
        if (traffic)
            busyPollUntil = Clock::now() + kBusyPollWindow;
    }
    // Nothing reads a client's replies from now on (the exit handler ends
    // this thread while statics and earlier exit handlers may still call):
    // its waiting requests fail now, and it refuses later ones.
    for (auto& [identity, client] : clients_) {
        if (client->connected) {
            client->connected = false;
            deliver(client->handler, client->socket, DISCONNECTED);
        }
    }
    // The sockets the core owns are closed on this thread; the context's
    // shutdown, which follows, ends what a client's DEALER might still emit.
    clients_.clear();
    retiredClients_.clear();
    for (auto& [identity, publisher] : publishers_)
        releasePub(publisher->pub);
    publishers_.clear();
    subscribers_.clear();
}

bool YrkCore::runCommands(bool& hubReadable) {
    {
        std::lock_guard lock(commandMutex_);
        if (stopping_)
            return false;
        if (commands_.empty())
            return true;
        running_.swap(commands_);
    }
    for (auto& command : running_) {
        try {
            command();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger_, "Registration change failed: " << e.what());
        }
    }
    running_.clear();
    // A command may have read the hub (and so taken in its notification).
    hubReadable = true;
    return true;
}

bool YrkCore::forwardFromHub() {
    zmq::message_t identityFrame;
    if (!util::recvUninterrupted(hub_, identityFrame, zmq::recv_flags::dontwait))
        return false;
    frames_.clear();
    while (hub_.get(zmq::sockopt::rcvmore)) {
        frames_.emplace_back();
        if (!util::recvUninterrupted(hub_, frames_.back(), zmq::recv_flags::none)) {
            frames_.pop_back();
            break;
        }
    }
    auto sendAll = [this](zmq::socket_t& target) {
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const bool last = i + 1 == frames_.size();
            const auto flags = last ? zmq::send_flags::dontwait : zmq::send_flags::sndmore | zmq::send_flags::dontwait;
            if (!util::sendUninterrupted(target, frames_[i], flags))
                return false;
        }
        return true;
    };
    const std::string identity = identityFrame.to_string();
    if (frames_.empty())
        return true;
    if (auto p = publishers_.find(identity); p != publishers_.end()) {
        PublicationSocket& pub = p->second->pub->pub;
        std::lock_guard lock(pub.mutex);
        if (!sendAll(pub.socket))
            LOG4CPLUS_WARN(logger_, "Publication of " << identity << " dropped: the endpoint refused it");
        return true;
    }
    if (auto c = clients_.find(identity); c != clients_.end()) {
        // A heartbeat answer, or a client whose own use of its DEALER may have
        // taken in the notice of a reply: it stays here, and the client reads.
        c->second->mayHaveReplies = true;
        return true;
    }
    LOG4CPLUS_TRACE(logger_, "Message of unregistered sender " << util::hexStr(identity) << " dropped");
    return true;
}

void YrkCore::drainHub() {
    for (int i = 0; i < kHubDrainLimit && forwardFromHub(); ++i) {
    }
}

void YrkCore::pump(Subscriber& subscriber, Clock::time_point now) {
    if (subscriber.retryAt > now || (!subscriber.hasOffered && !subscriber.readable))
        return;
    zmq::socket_t& socket = *subscriber.socket;
    for (int i = 0; i < kDeliveryBatch; ++i) {
        if (!subscriber.hasOffered) {
            if (!util::recvUninterrupted(socket, subscriber.offered, zmq::recv_flags::dontwait)) {
                subscriber.readable = false;
                return;
            }
            subscriber.hasOffered = true;
        }
        auto handler = subscriber.handler.lock();
        if (!handler)
            return;  // dropped by the sweep
        const bool restWaited = subscriber.offered.more();
        bool taken = false;
        {
            FrameOffer offer(socket, subscriber.offered);
            deliver(handler, subscriber.socket, POLLER_READABLE);
            taken = offer.taken();
        }
        handler.reset();
        const bool restWaits = util::getSocketHasRcvMore(socket);
        if (!taken && restWaited == restWaits) {
            // Left alone: offered again later rather than spun on.
            subscriber.retryAt = now + unreadRetryDelay;
            return;
        }
        // Taken, or the rest read around readFrame.
        subscriber.hasOffered = false;
        if (restWaits)
            util::discardFrames(socket);
    }
}

void YrkCore::endSubscription(Subscriber& subscriber) {
    // The entity may keep the socket until it is destroyed: nothing more
    // comes in, and what came already is let go now. A message whose first
    // frame was taken (offered, left unread) is read to its end before its
    // connection goes: ZeroMQ aborts when the rest of a message it began to
    // hand out disappears.
    zmq::message_t rest;
    while (util::getSocketHasRcvMore(*subscriber.socket) &&
           util::recvUninterrupted(*subscriber.socket, rest, zmq::recv_flags::dontwait)) {
    }
    try {
        subscriber.socket->disconnect(subscriber.endpoint);
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_DEBUG(logger_, "Subscription to " << subscriber.endpoint << " ended already: " << e.what());
    }
    while (util::recvUninterrupted(*subscriber.socket, rest, zmq::recv_flags::dontwait)) {
    }
    subscriber.hasOffered = false;
}

void YrkCore::readRepliesIfNoticed(Client& client) {
    if (!client.mayHaveReplies)
        return;
    client.mayHaveReplies = false;
    deliver(client.handler, client.socket, POLLER_READABLE);
}

void YrkCore::readMonitor(Client& client) {
    zmq::message_t frame;
    while (util::recvUninterrupted(client.monitor, frame, zmq::recv_flags::dontwait)) {
        std::uint16_t event = 0;
        if (frame.size() >= sizeof event)
            std::memcpy(&event, frame.data(), sizeof event);
        while (frame.more() && util::recvUninterrupted(client.monitor, frame, zmq::recv_flags::none)) {
        }
        if (event == ZMQ_EVENT_MONITOR_STOPPED) {
            client.monitorStopped = true;
        } else if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED && !client.connected) {
            client.connected = true;
            deliver(client.handler, client.socket, CONNECTED);
        } else if (event == ZMQ_EVENT_DISCONNECTED && client.connected) {
            client.connected = false;
            deliver(client.handler, client.socket, DISCONNECTED);
        }
    }
}

void YrkCore::heartbeat() {
    for (auto& [identity, client] : clients_)
        deliver(client->handler, client->socket, HEARTBEAT_REQUEST);
}

void YrkCore::dropExpired() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->second->handler.expired()) {
            LOG4CPLUS_DEBUG(logger_, "Client " << it->first << " is gone; its registration ends");
            retireClient(it->second);
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
    // A publisher destroyed without close may still have publications in the
    // hub, handed over before its destructor queued the unregistration: they
    // leave before the registration that routes them ends.
    if (std::any_of(publishers_.begin(), publishers_.end(),
                    [](const auto& entry) { return entry.second->handler.expired(); }))
        drainHub();
    for (auto it = publishers_.begin(); it != publishers_.end();) {
        if (it->second->handler.expired()) {
            LOG4CPLUS_DEBUG(logger_, "Publisher " << it->first << " is gone; its registration ends");
            releasePub(it->second->pub);
            it = publishers_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(subscribers_, [](const auto& s) { return s->handler.expired(); });
}

}  // namespace vek::qam::detail
