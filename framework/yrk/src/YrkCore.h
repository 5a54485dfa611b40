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
// A publisher endpoint's PUB socket is also handed to each publisher that
// registers there, which sends on it from its own threads: every use of the
// socket, the event thread's included, holds the endpoint's mutex for one
// whole message. So a publication costs no hand-over to another thread and
// no copy, and the frames of two publishers never interleave.
//
// A client's connection is its own TCP DEALER, handed over with REGISTERED:
// the client sends its requests on it from its callers' threads and reads its
// replies from it inside events(POLLER_READABLE), every use under the client's
// own mutex. The core never touches that socket again; it only waits on the
// socket's notification descriptor. Any use of the socket may take in the
// notice of a waiting reply, so the client reads until nothing is left. A
// send while a reply may wait is reported with noteClientSend(): awake, the
// event thread then has every client read once more within a few
// microseconds; while sends keep coming it sleeps at most a millisecond and
// has them read when it wakes. Only in a longer sleep, after a quiet time,
// would it not see the report: noteClientSend() then tells the client to look
// itself and, finding a reply, to send a message on its hub DEALER to ask for
// the read.
//
// A subscriber's SUB socket is handed to the entity with REGISTERED, and only
// the event thread ever uses it: the entity reads it inside
// events(POLLER_READABLE), one message per call. To learn that a message
// waits, the core takes its first frame itself (asking the socket would cost
// system calls on every message) and offers that frame through FrameOffer,
// which util::readFrame hands over in its place. A message whose first frame
// the entity did not take is offered again after a short pause; what the
// entity left of a message it took is discarded. So readable events are
// level-triggered but never spin. An entity that reads the socket without
// readFrame gets each message without its first frame.
//
// Register and unregister calls queue a command for the event thread and
// return at once; they may be called from inside events().
//
// The core made by ZocFactory is never destroyed, and a core may go only
// during static destruction: the event thread would then go on running (and
// logging) while log4cplus and the other statics are torn down. So the event
// thread of every core of the process ends in an exit handler, registered
// after log4cplus is up and so run before log4cplus goes.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include "Wakeup.h"
#include "qam/EventsHandler.h"
#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/YrkQam.h"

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
    // True on the event thread, or once it ended at the process's end: where
    // nothing may wait for the event thread.
    bool onEventThread() const;
    // Called by a client, under its socket mutex, after a send on its
    // registered DEALER while a reply may wait there. True when the event
    // thread sleeps without bound or is about to: the client must then look
    // for a waiting reply itself. Otherwise every client reads within a
    // millisecond at most, and a send costs no system call.
    bool noteClientSend();
    // A forked child has the core's ZeroMQ context but neither its event
    // thread nor ZeroMQ's own: what it would make there waits for events that
    // never come. Every making refuses at once instead.
    void refuseInForkedChild() const;
    std::unique_ptr<zmq::socket_t> createDealer();

    void registerClient(const std::string& identity, const Uri& uri, std::weak_ptr<EventsHandler> handler);
    void unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler> handler,
                          std::shared_ptr<zmq::socket_t> registeredSocket);
    std::shared_ptr<PublicationSocket> registerPublisher(const std::string& endpoint, const std::string& identity,
                                                         std::weak_ptr<EventsHandler> handler);
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler> handler);
    void registerSubscriber(const Uri& uri, const std::string& topicIdFrame, std::weak_ptr<EventsHandler> handler);
    void unregisterSubscriber(std::shared_ptr<zmq::socket_t> socket, std::weak_ptr<EventsHandler> handler);

private:
    using Clock = std::chrono::steady_clock;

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
        std::weak_ptr<EventsHandler> handler;
        std::string endpoint;  // where the SUB connects
        // The SUB, the entity's from REGISTERED on; the event thread's alone.
        std::shared_ptr<zmq::socket_t> socket;
        int fd = -1;           // its ZMQ_FD
        bool readable = true;  // may hold messages: not yet read to the end
        // The first frame of the next message, taken from the SUB and not yet
        // by the entity.
        zmq::message_t offered;
        bool hasOffered = false;
        Clock::time_point retryAt{};
    };
    struct PubEndpoint {
        std::string endpoint;
        PublicationSocket pub;
        int registrations = 0;  // guarded by pubMutex_
        std::chrono::steady_clock::time_point idleSince{};  // guarded by pubMutex_
    };
    struct Publisher {
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<PubEndpoint> pub;
    };

    struct LiveCores;
    // Ends the event thread at the process's end, waiting for it a while.
    void stopAtExit();
    void post(std::function<void()> command);
    void run();
    bool takeSendNotes();
    bool runCommands(bool& hubReadable);
    bool forwardFromHub();
    void drainHub();
    void pump(Subscriber& subscriber, Clock::time_point now);
    void endSubscription(Subscriber& subscriber);
    // Has the client read when its descriptor fired or a send was noted.
    void readRepliesIfNoticed(Client& client);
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
    std::mutex threadMutex_;  // joining or letting go of thread_
    std::atomic<std::thread::id> eventThread_{};
    std::future<void> threadEnded_;  // ready once run() returned
    std::atomic<bool> endedAtExit_{false};
    const pid_t process_;  // whose exit handler ends the event thread
    // The two halves of the send-notice handshake (see run()).
    enum class Sleep { Awake, Bounded, Unbounded };
    std::atomic<bool> sendNoted_{false};
    std::atomic<Sleep> sleep_{Sleep::Awake};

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
