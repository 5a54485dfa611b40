#pragma once
// The YRK core: one ZeroMQ context and one event thread per instance.
// Entities register through a weak EventsHandler reference; the core calls
// their events() on its event thread, one call at a time, only while the weak
// reference can be locked, and catches every exception events() throws.
//
// Registration and unregistration never block waiting for the event thread and
// may be called from inside events().
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <zmq.hpp>

#include "qam/EventsHandler.h"
#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/YrkQamEvent.h"

namespace vek::qam {

namespace rr {
class YrkServer;
}

// The socket of a publisher endpoint, which every publisher registered there
// shares. ZeroMQ lets threads take turns on one socket when a full memory
// barrier separates the turns: each use holds `mutex` for one whole message,
// so the frames of two publishers never interleave.
struct PublicationSocket {
    std::mutex mutex;
    zmq::socket_t socket;
};

class YrkQam : public Qam {
public:
    // Protocol version carried in frame 0 of every request and reply.
    static constexpr std::uint32_t YRK_VERSION = 1;

    // Core properties (in the defaults given to create): how many messages may
    // wait for one subscriber connection in a publisher endpoint's socket and
    // in a subscriber's socket (default 100000 each, 0 for no limit). Past the
    // limit the publications for that subscriber are dropped, so a subscriber
    // that stops reading costs bounded memory and slows nobody else.
    static constexpr const char* publicationQueueLimitKey = "yrk.core.publicationQueueLimit";
    static constexpr const char* subscriptionQueueLimitKey = "yrk.core.subscriptionQueueLimit";

    // A new core with its own context and event thread. ZocFactory creates one
    // per process for the "yrk" scheme. The context may open as many sockets
    // as the process may open descriptors.
    static std::shared_ptr<YrkQam> create(Properties defaults = {});
    ~YrkQam() override;

    zmq::context_t& context();

    // A new DEALER socket with a unique routing identity, owned by the caller.
    // Throws QamException when ZeroMQ cannot make one.
    std::unique_ptr<zmq::socket_t> createDealer();

    // True on the core's event thread (inside events() and whatever the
    // entities call from there). An entity must not wait there for a
    // registration event: the event thread is the one that would deliver it.
    bool onEventThread() const;

    // Called by a request/reply client under its socket mutex after a send
    // on its registered DEALER while a reply may wait there. The core then has
    // every client read once more, within a millisecond at most; true means
    // the event thread sleeps already without bound (after a quiet time), and
    // the client must look for a waiting reply itself (see registerClient).
    // No system call.
    bool noteClientSend();

    // Request/reply clients. The core answers with REGISTERED, handing over
    // the client's DEALER connected to the server: the client sends its
    // requests on it and reads its replies from it, every use under one mutex
    // of its own; the core never uses it again. POLLER_READABLE comes when
    // replies may wait there: the client then reads until none is left. Any
    // use of the DEALER may take in the notice of a reply that the core waits
    // for: after a send while a reply may wait, the client calls
    // noteClientSend(), and when that answers true and a reply waits, it sends
    // a message on its own DEALER from createDealer (its heartbeat answer will
    // do) to have POLLER_READABLE delivered. Then come CONNECTED,
    // DISCONNECTED and HEARTBEAT_REQUEST.
    // CONNECTED follows each completed handshake with the server at the URI's
    // authority; DISCONNECTED follows a lost connection, also one whose server
    // leaves the protocol's heartbeats (every second) unanswered for 3 s.
    // HEARTBEAT_REQUEST comes every second; the client's answer, its topic-id
    // frame and an empty frame, stays in the core (what a registered client
    // sends there never reaches the server). The DEALER queues what it is
    // given while disconnected and keeps the replies it received when the
    // connection breaks: the client sends only while connected, and at
    // DISCONNECTED reads what waits and then drops what it queued (a
    // disconnect and connect of the URI's endpoint), so that no request
    // reaches a server that binds later. The call waits up to a second for
    // the first handshake: a server that answers is connected by then, and
    // its CONNECTED comes right after REGISTERED. When the event thread ends
    // (the process's exit among them), a connected client gets DISCONNECTED
    // first: nothing reads its replies any more. Throws QamException for a
    // URI without host and port and when ZeroMQ cannot make the client's
    // sockets.
    void registerClient(const std::string& identity, const Uri& uri, std::weak_ptr<EventsHandler> handler,
                        const Properties& properties);
    // With a live handler the core answers UNREGISTERED.
    void unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler> handler,
                          std::shared_ptr<zmq::socket_t> registeredSocket);

    // Publishers publish at "tcp://" + endpoint: on the socket returned here,
    // straight from their own thread, or on their DEALER, whose messages the
    // core forwards to that socket. Sending on the returned socket, a
    // publisher keeps it only until it unregisters: the endpoint closes once
    // it has had no registration for a second and nobody holds its socket.
    // Throws when the endpoint cannot be bound.
    std::shared_ptr<PublicationSocket> registerPublisher(const std::string& endpoint, const std::string& identity,
                                                         std::weak_ptr<EventsHandler>& handler,
                                                         const Properties& properties);
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             std::weak_ptr<EventsHandler>& handler);

    // Subscribers get their own socket in events(socket, REGISTERED) and one
    // POLLER_READABLE per waiting publication, and read it inside that call
    // only. Never throws.
    //
    // Subscribers read the first frame of each message with util::readFrame:
    // the core has taken that frame already, to learn that a message waits,
    // and readFrame hands it over. A message left alone is offered again
    // after a short pause; what is left of a message partly read is
    // discarded. After the unregistration the socket receives nothing more.
    void registerSubscriber(const Uri& uri, const std::string& topicIdFrame, std::weak_ptr<EventsHandler>& handler);
    void unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket, std::weak_ptr<EventsHandler>& handler);

    // The request/reply server bound at the URI's authority (created on first
    // use; a closed one is replaced). The core keeps it until it is closed.
    std::shared_ptr<rr::YrkServer> getServer(const Uri& uri);
    // The same server behind the core's server interface.
    std::shared_ptr<rr::Server> getServer(const std::string& uri) override;

protected:
    void* callPubSubFactory(void* fn, const std::string& uri, const PsQosList& qos,
                            const Properties& properties) override;
    void* callClientFactory(void* fn, const std::string& uri, const RrQosList& qos,
                            const Properties& properties) override;

private:
    YrkQam(Properties defaults);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// URI profile of YRK: "yrk://host:port/path".
class YrkUriHelper {
public:
    // True for a URI of the YRK publish/subscribe profile.
    static bool isPubSubUri(const Uri& uri);
};

}  // namespace vek::qam
