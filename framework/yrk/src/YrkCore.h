#pragma once
// The machinery behind YrkQam: one ZeroMQ context and one event thread.
//
// Every DEALER made by createDealer() connects to the core's in-process ROUTER
// hub. The event thread reads the hub and routes each message by the sender's
// identity: a registered publisher's publication goes out on the PUB socket
// bound at the publisher's endpoint; a registered client's message (its
// heartbeat answer) stays here and asks for a POLLER_READABLE; anything else
// is dropped.
//
// A client's connection is its own TCP DEALER, handed over with REGISTERED:
// the client sends its requests on it from its callers' threads and reads its
// replies from it inside events(POLLER_READABLE), every use under the client's
// own mutex. The core never touches that socket again; it only waits on the
// socket's notification descriptor. Any use of the socket may take in the
// notice of a waiting reply, so the client reads until nothing is left. A
// send while a reply may wait is reported with noteClientSend(): awake, the
// event thread then has every client read once more on its next turn; asleep,
// it would not see the report, so noteClientSend() tells the client to look
// itself and, finding a reply, to send a message on its hub DEALER to ask for
// the read.
//
// A subscriber's SUB socket is never handed out. The core moves one message
// at a time into an in-process pair and hands the entity the far end of that
// pair. It moves messages into the pair in small batches and calls
// events(POLLER_READABLE) once per message there, telling from
// util::readFrame's count whether the entity took it. A message the entity
// left partly read is discarded; one it did not touch is offered again after
// a short pause. So readable events are level-triggered but never spin, and
// the SUB socket is used by the event thread alone.
//
// Register and unregister calls queue a command for the event thread and
// return at once; they may be called from inside events().
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include "Wakeup.h"
#include "qam/EventsHandler.h"
#include "qam/Qam.h"
#include "qam/Uri.h"

namespace vek::qam::detail {

class YrkCore : public std::enable_shared_from_this<YrkCore> {
public:
    // How often clients are asked for a heartbeat and expired handlers are dropped.
    static constexpr std::chrono::milliseconds heartbeatPeriod{1000};
    // Pause before an unread message is offered to its entity again.
    static constexpr std::chrono::milliseconds unreadRetryDelay{10};
    // How long a PUB endpoint without publishers stays open: what was sent
    // just before the last unregistration still leaves, and a publisher that
    // comes back at once finds the endpoint bound.
    static constexpr std::chrono::milliseconds idleEndpointPeriod{1000};

    // Messages that may wait for one subscriber connection: in the PUB
    // socket of a publisher endpoint, and in the SUB socket of a subscriber.
    // 0 means no limit.
    struct QueueLimits {
        int publication = 100000;
        int subscription = 100000;
    };

    YrkCore() : YrkCore(QueueLimits{}) {}
    explicit YrkCore(QueueLimits limits);
    ~YrkCore();

    // Starts the event thread, which shares ownership of the core.
    void start();
    // Ends the event thread; waits for it unless called on it.
    void stop();

    zmq::context_t& context() { return context_; }
    // True on the event thread, where nothing may wait for the event thread.
    bool onEventThread() const;
    // Called by a client, under its socket mutex, after a send on its
    // registered DEALER while a reply may wait there. True when the event
    // thread sleeps or is about to: the client must then look for a waiting
    // reply itself. Otherwise every client reads before the event thread next
    // sleeps, and a send costs no system call.
    bool noteClientSend();
    std::unique_ptr<zmq::socket_t> createDealer();

    void registerClient(const std::string& identity, const Uri& uri, std::weak_ptr<EventsHandler> handler);
    void unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler> handler,
                          std::shared_ptr<zmq::socket_t> registeredSocket);
    void registerPublisher(const std::string& endpoint, const std::string& identity,
                           std::weak_ptr<EventsHandler> handler);
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler> handler);
    void registerSubscriber(const Uri& uri, const std::string& topicIdFrame, std::weak_ptr<EventsHandler> handler);
    void unregisterSubscriber(std::shared_ptr<zmq::socket_t> socket, std::weak_ptr<EventsHandler> handler);

private:
    using Clock = std::chrono::steady_clock;

    // A socket the core reads for an entity and the pair it feeds.
    struct Delivery {
        std::weak_ptr<EventsHandler> handler;
        zmq::socket_t source;
        zmq::socket_t inner;
        std::shared_ptr<zmq::socket_t> handed;
        Clock::time_point retryAt{};
        // Messages moved into the pair and not yet read; unknownCount when the
        // entity read in a way the core could not follow.
        int queued = 0;
        int sourceFd = -1;           // the source's ZMQ_FD
        bool sourceReadable = true;  // may hold messages: not yet read to the end
    };
    static constexpr int unknownCount = -1;
    struct Client {
        std::string identity;
        std::weak_ptr<EventsHandler> handler;
        // The client's DEALER to its server; the client's from REGISTERED on.
        std::shared_ptr<zmq::socket_t> socket;
        int socketFd = -1;        // its ZMQ_FD, taken before it was handed over
        bool mayHaveReplies = false;  // its descriptor fired, or the client asked
        zmq::socket_t monitor;
        int monitorFd = -1;           // the monitor's ZMQ_FD
        bool monitorReadable = true;  // has news since it was last read to the end
        bool monitorStopped = false;  // the DEALER is gone
        bool connected = false;
    };
    struct Subscriber {
        Delivery delivery;
    };
    struct PubEndpoint {
        std::string endpoint;
        zmq::socket_t socket;
        int registrations = 0;  // guarded by pubMutex_
        std::chrono::steady_clock::time_point idleSince{};  // guarded by pubMutex_
    };
    struct Publisher {
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<PubEndpoint> pub;
    };

    void post(std::function<void()> command);
    void run();
    bool takeSendNotes();
    bool runCommands(bool& hubReadable);
    bool forwardFromHub();
    void drainHub();
    void pump(Delivery& delivery, Clock::time_point now);
    void readMonitor(Client& client);
    void awaitFirstHandshake(Client& client);
    void heartbeat();
    void dropExpired();
    void releasePub(std::shared_ptr<PubEndpoint>& pub);
    void closeIdleEndpoints(Clock::time_point now);
    void retireClient(const std::shared_ptr<Client>& client);
    void deliver(const std::weak_ptr<EventsHandler>& handler, const std::shared_ptr<zmq::socket_t>& socket,
                 YrkQamEvent event);
    void deliver(const std::shared_ptr<EventsHandler>& handler, const std::shared_ptr<zmq::socket_t>& socket,
                 YrkQamEvent event);
    Delivery makeDelivery(zmq::socket_t source, std::weak_ptr<EventsHandler> handler);

    const QueueLimits limits_;
    log4cplus::Logger logger_;
    zmq::context_t context_;
    const std::string hubEndpoint_;
    zmq::socket_t hub_;
    Wakeup wakeup_;
    std::atomic<unsigned long> dealerCounter_{0};
    const std::string identityPrefix_;

    std::mutex commandMutex_;
    std::deque<std::function<void()>> commands_;
    bool stopping_ = false;  // guarded by commandMutex_
    std::thread thread_;
    std::atomic<std::thread::id> eventThread_{};
    // The two halves of the send-notice handshake (see run()).
    std::atomic<bool> sendNoted_{false};
    std::atomic<bool> sleeping_{false};

    std::mutex pubMutex_;
    std::map<std::string, std::shared_ptr<PubEndpoint>> pubEndpoints_;

    // Event thread only.
    std::map<std::string, std::shared_ptr<Client>> clients_;
    std::vector<std::shared_ptr<Client>> retiredClients_;  // unregistered, their DEALER not yet closed
    std::map<std::string, std::shared_ptr<Publisher>> publishers_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
    std::vector<zmq::message_t> frames_;
    std::deque<std::function<void()>> running_;  // the commands being run
};

}  // namespace vek::qam::detail
