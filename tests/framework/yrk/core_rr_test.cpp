// Request/reply through the YRK core and YrkServer, with raw frames.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "YrkTestSupport.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/rr/YrkServer.h"
#include "qam/testing/SignalStorm.h"
#include "qam/util/YrkFrames.h"
#include "yrk.pb.h"

using namespace vek::qam;
using namespace yrktest;
using vek::qam::yrk::rr::YrkHeader;

namespace {

// Tests drive requests and replies through a YrkQam core and its YrkServer by sending raw frame
// lists from a registered client's DEALER and reading what a RecordingHandler records. The fixture
// builds a core, a free port, a server on that URI and an EchoService registered at "/echo", then
// registers a client and waits for it to connect before each test. A request is three frames:
// frame0 with the topic hash, a serialized YrkHeader whose sampleseq numbers it, and a payload. A
// reply gives frame0 back, then a header with the same number, then the payload behind "re:".
// EchoService picks per number whether to reply at once, from another thread, not at all, or by
// throwing; the tests after the fixture check registration, disconnection and bind failure on bare
// cores.
std::string header(int seq) {
    YrkHeader h;
    h.set_sampleseq(seq);
    return h.SerializeAsString();
}

// A frame that does not parse records a non-fatal failure but still returns, so the caller's own
// comparison reports as well.
int seqOf(const std::string& headerFrame) {
    YrkHeader h;
    EXPECT_TRUE(h.ParseFromString(headerFrame));
    return h.sampleseq();
}

// A service that answers each request with its payload behind "re:", in one
// of several ways.
class EchoService : public rr::YrkRrEntity {
public:
    // ReadNothing and Throw both leave before the payload frame is read, so the server is left
    // with the unread frame; the two OtherThread modes hand sendReply to helper_.
    enum class Mode { ReplyAtOnce, ReadNothing, ReplyFromOtherThreadViaPool, ReplyFromOtherThreadDirectly, Throw };

    explicit EchoService(rr::YrkServer& server) : server_(server) {}
    // How the request with this id is handled (at once by default).
    void handle(int seq, Mode mode) {
        // The test thread writes modes_ here while processRequest reads it on the server thread,
        // hence the lock on both sides.
        std::lock_guard lock(mutex_);
        modes_[seq] = mode;
    }
    // Atomic because the server thread increments it while the test thread reads it; requestThread
    // is plain and is read only after replies have arrived.
    std::atomic<int> requests{0};
    std::thread::id requestThread;
    // A promise can be set once, and only pool mode sets it, so one service can use pool mode for
    // only one request.
    std::promise<std::thread::id> replyThread;

    // The three strings are passed through to sendReply untouched; they are copied into the helper
    // lambdas because those may run after this call returns.
    void processRequest(zmq::socket_t& socket, const std::string& s1, const std::string& s2, const std::string& s3,
                        const YrkHeader& header) override {
        Mode mode = Mode::ReplyAtOnce;
        {
            std::lock_guard lock(mutex_);
            // Numbers without an entry keep the ReplyAtOnce default.
            if (auto it = modes_.find(header.sampleseq()); it != modes_.end())
                mode = it->second;
        }
        // Counted before the mode checks, so requests that read nothing or throw count too.
        ++requests;
        requestThread = std::this_thread::get_id();
        if (mode == Mode::ReadNothing)
            return;
        if (mode == Mode::Throw)
            throw std::runtime_error("service failure");
        // Only this one frame is read, so frames after the payload are left for the server.
        const std::string payload = util::readFrame(socket);
        const std::string reply = "re:" + payload;
        // Assigning to a still joinable std::thread calls std::terminate, so the previous helper
        // is joined before helper_ is reused.
        if (helper_.joinable())
            helper_.join();
        if (mode == Mode::ReplyAtOnce) {
            server_.sendReply(socket, s1, s2, s3, reply);
        } else if (mode == Mode::ReplyFromOtherThreadViaPool) {
            // The helper thread only submits the job; the reply is sent from whatever thread the
            // server's executor runs it on, and that thread id is published first.
            helper_ = std::thread([this, &socket, s1, s2, s3, reply] {
                server_.executor().submit([this, &socket, s1, s2, s3, reply] {
                    replyThread.set_value(std::this_thread::get_id());
                    server_.sendReply(socket, s1, s2, s3, reply);
                });
            });
        } else {
            // Here sendReply is called straight from the helper thread, off the server's thread.
            helper_ = std::thread([this, &socket, s1, s2, s3, reply] { server_.sendReply(socket, s1, s2, s3, reply); });
        }
    }
    // Joins a helper still running so it cannot outlive the server_ reference and members it uses.
    ~EchoService() override {
        if (helper_.joinable())
            helper_.join();
    }

private:
    rr::YrkServer& server_;
    std::thread helper_;
    std::mutex mutex_;
    std::map<int, Mode> modes_;
};

// Members initialize in declaration order: uri needs port, and service needs the server made just
// above it.
class YrkRequestReply : public ::testing::Test {
protected:
    std::shared_ptr<YrkQam> qam = YrkQam::create();
    const int port = freePort();
    const Uri uri{"yrk://" + authority(port) + "/echo"};
    // Every request to "/echo" starts with this frame, and replies are expected to return it
    // unchanged.
    const std::string frame0 = util::createFrame0(util::topicNameHash("/echo"));
    std::shared_ptr<rr::YrkServer> server = qam->getServer(uri);
    std::shared_ptr<EchoService> service = std::make_shared<EchoService>(*server);
    std::shared_ptr<RecordingHandler> client = std::make_shared<RecordingHandler>();
    std::unique_ptr<zmq::socket_t> dealer = qam->createDealer();

    // The service is registered before the client connects; each test starts only once REGISTERED
    // and then CONNECTED have been seen.
    void SetUp() override {
        std::shared_ptr<rr::YrkRrEntity> entity = service;
        server->registerService("/echo", entity);
        client->reading = RecordingHandler::Reading::EveryWaitingMessage;
        qam->registerClient(util::getSocketIdentity(*dealer), uri, client, {});
        ASSERT_TRUE(client->waitFor(REGISTERED));
        ASSERT_TRUE(client->waitFor(CONNECTED));
    }
    // The server is closed before the DEALER is dropped.
    void TearDown() override {
        server->close();
        dealer.reset();
    }
    Message request(int seq, const std::string& payload) { return {frame0, header(seq), payload}; }
    void send(const Message& frames) { client->sendRequest(*dealer, frames); }
};

}  // namespace

TEST_F(YrkRequestReply, RoundTripOnTheServerThreadAndTheCoreThread) {
    const auto socket = client->registeredSocket();
    ASSERT_TRUE(socket);
    // The registered socket is a different object from the fixture's dealer.
    EXPECT_NE(socket.get(), dealer.get()) << "requests and replies share the DEALER to the server, not the hub's";

    // Traced: number 7 and "hello" must come back as frame0, a header with 7, and "re:hello".
    send(request(7, "hello"));
    ASSERT_TRUE(client->waitForMessages(1));
    const Message reply = client->messages()[0];
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], frame0);
    EXPECT_EQ(seqOf(reply[1]), 7);
    EXPECT_EQ(reply[2], "re:hello");

    // The service ran off the test thread, every client event came from one thread, and that
    // thread is not the server's.
    EXPECT_NE(service->requestThread, std::this_thread::get_id());
    const auto threads = client->threads();
    for (const auto& id : threads)
        EXPECT_EQ(id, threads.front()) << "every event comes from the core's one thread";
    EXPECT_NE(threads.front(), service->requestThread);
}

// The server's ROUTER receives frames copied, not as views of ZeroMQ's read
// buffer; the context it was made on keeps its own mode for other sockets.
TEST_F(YrkRequestReply, FramesOfEveryLengthArriveWholeAndTheContextKeepsItsReceiveMode) {
    constexpr int kZeroCopyReceive = 10;  // ZeroMQ's draft context option
    // The core's context must still report 1 for that option after the server's sockets were made
    // on it.
    EXPECT_EQ(zmq_ctx_get(qam->context().handle(), kZeroCopyReceive), 1);
    // Sent in this order with numbers 1 to 7; length 0 gives an empty payload whose reply is just
    // "re:".
    const std::size_t lengths[] = {0, 33, 34, 8191, 8192, 8193, 300000};
    int seq = 0;
    std::vector<std::string> payloads;
    for (std::size_t length : lengths) {
        std::string payload(length, '\0');
        for (std::size_t i = 0; i < length; ++i)
            payload[i] = static_cast<char>('a' + (i * 7 + length) % 26);
        payloads.push_back(payload);
        send(request(++seq, payload));
    }
    ASSERT_TRUE(client->waitForMessages(payloads.size()));
    const auto replies = client->messages();
    ASSERT_EQ(replies.size(), payloads.size());
    // Replies are expected in send order, so reply i carries number i + 1.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_EQ(replies[i].size(), 3u);
        EXPECT_EQ(seqOf(replies[i][1]), static_cast<int>(i + 1));
        EXPECT_EQ(replies[i][2], "re:" + payloads[i]) << "length " << payloads[i].size();
    }
}

// A caller's send may take in the notice of a reply that the core's event
// thread waits for on the DEALER's descriptor. While that thread is awake
// the client only notes the send, at no cost, and the core reads for it. Here
// another client's event holds the event thread while a reply arrives and a
// use of the DEALER takes in its notice: nothing else would ever tell the core
// (this client answers no heartbeat).
TEST_F(YrkRequestReply, AReplyWhoseNoticeASendTookInIsReadOnceTheSendIsNoted) {
    auto blockerDealer = qam->createDealer();
    auto blocker = std::make_shared<RecordingHandler>();
    blocker->reading = RecordingHandler::Reading::EveryWaitingMessage;
    std::promise<void> holding, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    // held.exchange lets only the first readable event block; every later event passes through.
    blocker->onEvent = [&](YrkQamEvent event, std::shared_ptr<zmq::socket_t>&) {
        if (event == POLLER_READABLE && !held.exchange(true)) {
            holding.set_value();
            released.wait();
        }
    };
    // Whatever fails below, the event thread is let go.
    std::shared_ptr<void> letGo(nullptr, [&](void*) { release.set_value(); });
    qam->registerClient(util::getSocketIdentity(*blockerDealer), uri, blocker, {});
    ASSERT_TRUE(blocker->waitFor(REGISTERED));
    ASSERT_TRUE(blocker->waitFor(CONNECTED));
    // The first readable event on the blocker, expected from this request's reply, parks the event
    // thread until release.
    blocker->sendRequest(*blockerDealer, request(1, "hold the core"));
    ASSERT_EQ(holding.get_future().wait_for(5s), std::future_status::ready);

    const auto socket = client->registeredSocket();
    // Sent with sendMessage on the registered socket rather than through the client's sendRequest.
    sendMessage(*socket, request(2, "unnoticed"));
    pollfd descriptor{socket->get(zmq::sockopt::fd), POLLIN, 0};
    // Each look at the socket's events takes in its notices, as a send may.
    bool waits = false;
    // Up to 500 polls of 10 ms each, about 5 s, reading the socket's events every time; the loop
    // ends as soon as POLLIN shows.
    for (int i = 0; i < 500 && !(waits = socket->get(zmq::sockopt::events) & ZMQ_POLLIN); ++i)
        ::poll(&descriptor, 1, 10);
    ASSERT_TRUE(waits) << "the reply has arrived";
    // A zero timeout poll returning 0 shows the descriptor no longer signals, so only the noted
    // send can lead the core to read.
    ASSERT_EQ(::poll(&descriptor, 1, 0), 0) << "its notice is taken in: the descriptor shows nothing";
    EXPECT_FALSE(qam->noteClientSend()) << "the event thread is awake, in the other client's event";
    // Releasing the event thread here lets it read the reply the notice was taken in for.
    letGo.reset();

    ASSERT_TRUE(client->waitForMessages(1));
    EXPECT_EQ(client->messages()[0][2], "re:unnoticed");
    // The blocker is unregistered so its handler and socket are done with before the fixture tears
    // down.
    std::weak_ptr<EventsHandler> weakBlocker = blocker;
    qam->unregisterClient(util::getSocketIdentity(*blockerDealer), weakBlocker, blocker->registeredSocket());
    ASSERT_TRUE(blocker->waitFor(UNREGISTERED));
}

TEST_F(YrkRequestReply, HeartbeatRequestsArriveAndHeartbeatAnswersStayInTheCore) {
    // The first heartbeat request must come within 3000 ms; the answer to it is frame0 plus an
    // empty frame.
    ASSERT_TRUE(client->waitFor(HEARTBEAT_REQUEST, 1, 3000ms));
    sendMessage(*dealer, {frame0, ""});
    send(request(1, "after heartbeat"));
    ASSERT_TRUE(client->waitForMessages(1));
    // A count of 1 means only the real request reached the service.
    EXPECT_EQ(service->requests, 1) << "the heartbeat answer never reaches the server";
}

TEST_F(YrkRequestReply, RepliesWhateverThreadTheyAreSentFrom) {
    struct Case {
        EchoService::Mode mode;
        const char* name;
    };
    int seq = 0;
    // Number 1 uses the pool and number 2 the direct thread; waitForMessages takes the running
    // total, 1 and then 2.
    for (const Case& c : {Case{EchoService::Mode::ReplyFromOtherThreadViaPool, "pool"},
                          Case{EchoService::Mode::ReplyFromOtherThreadDirectly, "direct"}}) {
        SCOPED_TRACE(c.name);
        service->handle(++seq, c.mode);
        send(request(seq, c.name));
        ASSERT_TRUE(client->waitForMessages(seq));
        EXPECT_EQ(client->messages().back()[2], std::string("re:") + c.name);
    }
    // The job submitted from the helper thread ran on the server's own thread.
    EXPECT_EQ(service->replyThread.get_future().get(), service->requestThread);
}

// Traced: 1 is left unread and gets no reply, 2 replies "re:x" with its extra frames left, 3
// throws with no reply, the four malformed sends never reach the service, and 4 replies; the
// service sees 1, 2, 3 and 4.
TEST_F(YrkRequestReply, UnreadFramesAndFailuresDoNotDisturbTheNextRequest) {
    service->handle(1, EchoService::Mode::ReadNothing);
    service->handle(3, EchoService::Mode::Throw);
    send(request(1, "never read"));
    send({frame0, header(2), "x", "extra", "frames"});
    send(request(3, "boom"));
    // Malformed requests are dropped by the server before any service sees them.
    send({"short", header(5), "x"});
    // Keeps frame0's first four bytes and replaces what follows with four 0x7f bytes.
    send({frame0.substr(0, 4) + std::string(4, '\x7f'), header(6), "wrong version"});
    send({frame0});
    send({frame0, "\xff\xff not a header", "x"});
    send(request(4, "clean"));
    ASSERT_TRUE(client->waitForMessages(2));
    const auto replies = client->messages();
    EXPECT_EQ(seqOf(replies[0][1]), 2);
    EXPECT_EQ(replies[0][2], "re:x");
    EXPECT_EQ(seqOf(replies[1][1]), 4);
    EXPECT_EQ(replies[1][2], "re:clean");
    EXPECT_EQ(service->requests, 4);
}

// Signals that interrupt the server thread's reads of requests and sends of
// replies lose nothing: every reply leaves whole and once. The window keeps
// far fewer requests out than any queue holds.
//
// The storm's thread never sleeps, and every signal sends the server thread
// through its handler and round its loop again; on two loaded CPUs that can
// hold the threads carrying the replies (the server's, ZeroMQ's I/O threads,
// the core's) off for seconds. A window still open after the usual wait is
// given the CPUs back: the storm stops, and only what is merely late then
// arrives. Stopping it reads no socket and raises no descriptor, so a request
// or reply whose notice a signal made the server or the core miss stays
// missing, and the test fails as before.
TEST_F(YrkRequestReply, SignalsInterruptingTheServerThreadTearNoRequestOrReply) {
    using vek::qam::testing::SignalStorm;
    // 20000 requests sent in 200 windows of 100, each window waited for before the next is sent.
    constexpr int kRequests = 20000, kWindow = 100;
    const auto serverThreads = SignalStorm::threadsNamed("yrk-server");
    ASSERT_FALSE(serverThreads.empty());
    std::uint64_t signals = 0;
    int quietWaits = 0;
    {
        // Held in an optional so a storm stopped in one window can be started again at the next.
        std::optional<SignalStorm> storm;
        for (int first = 0; first < kRequests; first += kWindow) {
            if (!storm)
                storm.emplace(serverThreads);
            for (int seq = first; seq < first + kWindow; ++seq)
                ASSERT_TRUE(client->sendRequest(*dealer, request(seq, std::to_string(seq))));
            // A window answered in the usual wait leaves the storm running; otherwise its signals
            // are counted before it stops.
            if (client->waitForMessages(first + kWindow))
                continue;
            signals += storm->sent();
            storm.reset();
            ++quietWaits;
            ASSERT_TRUE(client->waitForMessages(first + kWindow, 10000ms))
                << client->messages().size() << " replies, " << service->requests << " requests seen, "
                << "after the storm stopped";
        }
        // Counts the signals of a storm still running after the last window.
        signals += storm ? storm->sent() : 0;
    }
    // Records how many windows needed the storm stopped, as a property in the test's output.
    RecordProperty("WindowsFinishedAfterTheStormStopped", quietWaits);
    EXPECT_GT(signals, 0u);
    const auto replies = client->messages();
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kRequests));
    std::set<int> seen;
    for (const auto& reply : replies) {
        ASSERT_EQ(reply.size(), 3u);
        const int seq = seqOf(reply[1]);
        EXPECT_EQ(reply[2], "re:" + std::to_string(seq));
        // Each number may appear only once, and its payload must be its own number behind "re:".
        EXPECT_TRUE(seen.insert(seq).second) << seq << " answered twice";
    }
    EXPECT_EQ(service->requests, kRequests);
}

TEST_F(YrkRequestReply, UnknownServiceIsAnsweredWithCode6) {
    // No service is registered under "/nobody", so the server answers itself: the third frame is a
    // ReplyHeader carrying NO_SUCH_METHOD, and EchoService is never called.
    send({util::createFrame0(util::topicNameHash("/nobody")), header(9), "x"});
    ASSERT_TRUE(client->waitForMessages(1));
    const Message reply = client->messages()[0];
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(seqOf(reply[1]), 9);
    vek::qam::yrk::rr::ReplyHeader replyHeader;
    ASSERT_TRUE(replyHeader.ParseFromString(reply[2]));
    EXPECT_EQ(replyHeader.code(), vek::qam::yrk::rr::NO_SUCH_METHOD);
    EXPECT_EQ(service->requests, 0);
}

TEST_F(YrkRequestReply, ServiceNamesWithAndWithoutSlashAreOneService) {
    std::shared_ptr<rr::YrkRrEntity> other = std::make_shared<EchoService>(*server);
    // "echo" clashes with the "/echo" already registered, and unregistering "echo" removes that
    // service, so the next request gets NO_SUCH_METHOD.
    EXPECT_THROW(server->registerService("echo", other), QamException);
    server->unregisterService("echo");
    send(request(1, "gone"));
    ASSERT_TRUE(client->waitForMessages(1));
    vek::qam::yrk::rr::ReplyHeader replyHeader;
    ASSERT_TRUE(replyHeader.ParseFromString(client->messages()[0][2]));
    EXPECT_EQ(replyHeader.code(), vek::qam::yrk::rr::NO_SUCH_METHOD);
}

TEST_F(YrkRequestReply, ServerLossIsReportedAndReconnectionToo) {
    server->close();
    EXPECT_TRUE(server->closed());
    ASSERT_TRUE(client->waitFor(DISCONNECTED));
    // Once closed, the server refuses to send and throws IllegalStateException.
    EXPECT_THROW(server->sendReply(*client->registeredSocket(), "a", "b", "c", "d"), IllegalStateException);

    auto second = qam->getServer(uri);
    EXPECT_NE(second, server) << "a closed server is replaced";
    // CONNECTED must now have been seen twice, within 10 s of the new server.
    ASSERT_TRUE(client->waitFor(CONNECTED, 2, 10000ms));
    std::shared_ptr<rr::YrkRrEntity> entity = std::make_shared<EchoService>(*second);
    // The new server starts with no services, so "/echo" is registered on it again.
    second->registerService("/echo", entity);
    send(request(5, "again"));
    ASSERT_TRUE(client->waitForMessages(1));
    EXPECT_EQ(client->messages()[0][2], "re:again");
    second->close();
}

TEST_F(YrkRequestReply, UnregistrationIsConfirmedAndEndsDelivery) {
    std::weak_ptr<EventsHandler> handler = client;
    // After UNREGISTERED, frames written on the dealer must raise no request and no new readable
    // event within 200 ms.
    qam->unregisterClient(util::getSocketIdentity(*dealer), handler, client->registeredSocket());
    ASSERT_TRUE(client->waitFor(UNREGISTERED));
    const std::size_t readable = client->count(POLLER_READABLE);
    sendMessage(*dealer, {frame0, header(1), "to the hub"});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(service->requests, 0) << "what reaches the hub never reaches a server";
    EXPECT_EQ(client->count(POLLER_READABLE), readable);
}

TEST(YrkCoreEvents, RegistrationFromInsideEventsAndThrowingHandlers) {
    auto qam = YrkQam::create();
    const Uri uri("yrk://" + authority(freePort()) + "/x");
    auto dealer = qam->createDealer();
    const std::string identity = util::getSocketIdentity(*dealer);
    auto handler = std::make_shared<RecordingHandler>();
    handler->reading = RecordingHandler::Reading::EveryWaitingMessage;
    handler->throwOnEvents = true;
    std::weak_ptr<EventsHandler> weak = handler;
    // Unregisters from inside the REGISTERED event, on the core's thread, while the handler is set
    // to throw from its events.
    handler->onEvent = [&](YrkQamEvent event, std::shared_ptr<zmq::socket_t>& socket) {
        if (event == REGISTERED)
            qam->unregisterClient(identity, weak, socket);  // from the core's thread
    };
    qam->registerClient(identity, uri, handler, {});
    EXPECT_TRUE(handler->waitFor(UNREGISTERED));
    // Exactly these two events, in this order, must be recorded.
    EXPECT_EQ(handler->events(), (std::vector<int>{REGISTERED, UNREGISTERED}));
}

TEST(YrkCoreEvents, UnregisteringWithoutHandlerAnswersNothing) {
    auto qam = YrkQam::create();
    const Uri uri("yrk://" + authority(freePort()) + "/x");
    auto dealer = qam->createDealer();
    auto handler = std::make_shared<RecordingHandler>();
    handler->reading = RecordingHandler::Reading::EveryWaitingMessage;
    qam->registerClient(util::getSocketIdentity(*dealer), uri, handler, {});
    ASSERT_TRUE(handler->waitFor(REGISTERED));
    // An empty weak_ptr as handler: no UNREGISTERED may arrive within 300 ms.
    qam->unregisterClient(util::getSocketIdentity(*dealer), {}, handler->registeredSocket());
    EXPECT_FALSE(handler->waitFor(UNREGISTERED, 1, 300ms));
}

TEST(YrkCoreEvents, ExpiredClientHandlerClosesTheConnection) {
    auto qam = YrkQam::create();
    const int port = freePort();
    zmq::context_t context;
    // A plain ROUTER on its own context, watched by a monitor for the handshake and for the
    // disconnect.
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    SocketMonitor monitor(context, router, ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED);
    router.bind("tcp://" + authority(port));

    auto dealer = qam->createDealer();
    auto handler = std::make_shared<RecordingHandler>();
    handler->reading = RecordingHandler::Reading::EveryWaitingMessage;
    qam->registerClient(util::getSocketIdentity(*dealer), Uri("yrk://" + authority(port) + "/x"), handler, {});
    ASSERT_TRUE(handler->waitFor(CONNECTED));
    ASSERT_TRUE(monitor.waitFor(ZMQ_EVENT_HANDSHAKE_SUCCEEDED));
    // Drops the only shared_ptr to the handler, so the core is left with an expired one and must
    // close the connection within 3 s.
    handler.reset();
    EXPECT_TRUE(monitor.waitFor(ZMQ_EVENT_DISCONNECTED, 3000ms));
}

TEST(YrkCoreEvents, ServerThatStopsAnsweringIsReportedDisconnected) {
    const int port = freePort();
    const pid_t server = fork();
    // The child binds a ROUTER and then sleeps for good; its socket is never read.
    if (server == 0) {
        // A server process that accepts the client and then hangs.
        zmq::context_t context;
        zmq::socket_t router(context, zmq::socket_type::router);
        router.bind("tcp://" + authority(port));
        for (;;)
            pause();
    }
    ASSERT_GT(server, 0);
    auto qam = YrkQam::create();
    auto dealer = qam->createDealer();
    auto handler = std::make_shared<RecordingHandler>();
    handler->reading = RecordingHandler::Reading::EveryWaitingMessage;
    qam->registerClient(util::getSocketIdentity(*dealer), Uri("yrk://" + authority(port) + "/x"), handler, {});
    const bool connected = handler->waitFor(CONNECTED, 1, 10000ms);
    ::kill(server, SIGSTOP);
    // The child is killed and reaped before anything is asserted, so no failure leaves it running.
    const bool disconnected = connected && handler->waitFor(DISCONNECTED, 1, 10000ms);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(disconnected) << "protocol heartbeats find the hung server";
}

TEST(YrkCoreEvents, ServerBindFailureThrows) {
    auto qam = YrkQam::create();
    zmq::context_t context;
    zmq::socket_t blocker(context, zmq::socket_type::router);
    blocker.set(zmq::sockopt::linger, 0);
    const int port = freePort();
    // The port is taken first, with linger 0, so binding the server on it must throw QamException.
    blocker.bind("tcp://" + authority(port));
    EXPECT_THROW(qam->getServer(Uri("yrk://" + authority(port) + "/x")), QamException);
}
