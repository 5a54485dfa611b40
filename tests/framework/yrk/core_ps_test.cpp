// Publish/subscribe through the YRK core's hub, with raw frames.
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "YrkTestSupport.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/util/YrkFrames.h"

using namespace vek::qam;
using namespace yrktest;

namespace {

// A publication's first frame is built from the topic path's hash by createFrame0. Publisher and
// subscriber must build it from the same path for the subscription filter to match.
std::string topicFrame(const std::string& path) { return util::createFrame0(util::topicNameHash(path)); }

// Past the core's idle period of an endpoint and its next sweep.
constexpr auto YrkCoreIdleSweep = 2500ms;

// Each test gets one core with a publisher registered on a free port through one of the core's
// DEALERs, plus subscribers of /a and /b on that port. SetUp returns only once both have received
// probes.
class YrkPublishSubscribe : public ::testing::Test {
protected:
    // Members initialize in declaration order, so qam exists before `dealer` is created from it,
    // and `port` is set before `endpoint` uses it.
    std::shared_ptr<YrkQam> qam = YrkQam::create();
    const int port = freePort();
    const std::string endpoint = "tcp://" + authority(port);
    const std::string frameA = topicFrame("/a");
    const std::string frameB = topicFrame("/b");

    std::shared_ptr<RecordingHandler> publisher = std::make_shared<RecordingHandler>();
    // The core is given only weak_ptr handlers; the shared_ptr members keep them alive for the
    // whole test.
    std::weak_ptr<EventsHandler> publisherHandler = publisher;
    // Publications are sent on this DEALER; its identity is what ties them to the publisher
    // registration.
    std::unique_ptr<zmq::socket_t> dealer = qam->createDealer();
    std::shared_ptr<RecordingHandler> subA = std::make_shared<RecordingHandler>();
    std::shared_ptr<RecordingHandler> subB = std::make_shared<RecordingHandler>();
    // Message counts, probes included, that each subscriber had when SetUp finished; since() skips
    // them.
    std::size_t baseA = 0, baseB = 0;

    void SetUp() override {
        qam->registerPublisher(endpoint, util::getSocketIdentity(*dealer), publisherHandler, {});
        ASSERT_TRUE(publisher->waitFor(REGISTERED));
        subscribe(subA, "/a");
        subscribe(subB, "/b");
        // Publish probes until both subscriptions have reached the publisher.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // A PUB drops what no connected subscriber takes, so probes repeat every 20ms until each
        // subscriber holds one. The deadline turns a subscription that never arrives into a
        // failure instead of a hang.
        while (subA->messages().empty() || subB->messages().empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            sendMessage(*dealer, {frameA, "h", "probe"});
            sendMessage(*dealer, {frameB, "h", "probe"});
            std::this_thread::sleep_for(20ms);
        }
        // Lets probes still in flight land before the bases are taken, so a late probe is not
        // counted as a test's message.
        std::this_thread::sleep_for(50ms);
        baseA = subA->messages().size();
        baseB = subB->messages().size();
    }
    // Closes the publishing DEALER first, while the core and every handler still exist.
    void TearDown() override { dealer.reset(); }

    // Registers handler for path on this port with the path's own topic frame. The test requires
    // REGISTERED to hand over a socket, because unregistration later passes that socket back.
    void subscribe(std::shared_ptr<RecordingHandler>& handler, const std::string& path) {
        std::weak_ptr<EventsHandler> weak = handler;
        qam->registerSubscriber(Uri("yrk://" + authority(port) + path), topicFrame(path), weak);
        ASSERT_TRUE(handler->waitFor(REGISTERED));
        ASSERT_TRUE(handler->registeredSocket());
    }
    // Messages recorded after base; base is clamped to the size, so a shorter list yields an empty
    // result instead of an iterator past the end.
    static std::vector<Message> since(const RecordingHandler& handler, std::size_t base) {
        auto all = handler.messages();
        return {all.begin() + std::min(base, all.size()), all.end()};
    }
};

}  // namespace

TEST_F(YrkPublishSubscribe, EachSubscriberGetsItsTopicExactlyAsPublished) {
    const std::vector<Message> sent = {
        {frameA, "header-1", "data-1"}, {frameB, "header-2", "data-2"}, {frameA, "header-3", std::string("\0\1", 2)}};
    for (const auto& message : sent)
        sendMessage(*dealer, message);
    ASSERT_TRUE(subA->waitForMessages(baseA + 2));
    ASSERT_TRUE(subB->waitForMessages(baseB + 1));
    // The extra wait after the awaited count lets any stray message show up before the exact
    // comparison.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(since(*subA, baseA), (std::vector<Message>{sent[0], sent[2]}));
    EXPECT_EQ(since(*subB, baseB), (std::vector<Message>{sent[1]}));
}

TEST_F(YrkPublishSubscribe, PublicationsSentBeforeUnregistrationAllLeave) {
    constexpr int count = 500;
    // All 500 are sent before unregistering. The core must still deliver every one, in order,
    // after UNREGISTERED.
    for (int i = 0; i < count; ++i)
        sendMessage(*dealer, {frameA, "h", std::to_string(i)});
    qam->unregisterPublisher(endpoint, util::getSocketIdentity(*dealer), publisherHandler);
    ASSERT_TRUE(publisher->waitFor(UNREGISTERED));
    ASSERT_TRUE(subA->waitForMessages(baseA + count));
    const auto received = since(*subA, baseA);
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(received[i][2], std::to_string(i));

    // Sent after UNREGISTERED, this publication must not arrive; 200ms gives it time to show up if
    // it would.
    sendMessage(*dealer, {frameA, "h", "after unregistration"});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(subA->messages().size(), baseA + count);
}

TEST_F(YrkPublishSubscribe, SendersWithoutLiveRegistrationAreDropped) {
    // Three senders without a live registration: `stranger` never registered, `leaving`
    // unregistered, and `forgotten`'s handler expires while it stays registered.
    auto stranger = qam->createDealer();
    auto leaving = qam->createDealer();
    auto forgotten = qam->createDealer();
    auto forgottenHandler = std::make_shared<RecordingHandler>();
    std::weak_ptr<EventsHandler> weakLeaving = publisher, weakForgotten = forgottenHandler;
    qam->registerPublisher(endpoint, util::getSocketIdentity(*leaving), weakLeaving, {});
    qam->registerPublisher(endpoint, util::getSocketIdentity(*forgotten), weakForgotten, {});
    ASSERT_TRUE(forgottenHandler->waitFor(REGISTERED));
    qam->unregisterPublisher(endpoint, util::getSocketIdentity(*leaving), weakLeaving);
    ASSERT_TRUE(publisher->waitFor(UNREGISTERED));
    // Dropping the last shared_ptr leaves the core's weak_ptr expired without any unregistration
    // call.
    forgottenHandler.reset();
    std::this_thread::sleep_for(1200ms);  // at least one sweep of expired handlers

    for (auto* sender : {stranger.get(), leaving.get(), forgotten.get()})
        sendMessage(*sender, {frameA, "h", "must not arrive"});
    // The marker comes from the live registration; once it arrives, the 100ms wait leaves time for
    // anything from the three others to show.
    sendMessage(*dealer, {frameA, "h", "marker"});
    ASSERT_TRUE(subA->waitForMessages(baseA + 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(since(*subA, baseA), (std::vector<Message>{{frameA, "h", "marker"}}));
}

TEST_F(YrkPublishSubscribe, UnreadPublicationIsOfferedAgainWithoutSpinning) {
    // With Reading::Nothing the publication stays unread, so the core keeps offering
    // POLLER_READABLE. Over 300ms there must be at least 2 offers but at most 60, about one per
    // 5ms, rather than a busy loop.
    subA->reading = RecordingHandler::Reading::Nothing;
    const std::size_t before = subA->count(POLLER_READABLE);
    sendMessage(*dealer, {frameA, "h", "patient"});
    std::this_thread::sleep_for(300ms);
    const std::size_t offers = subA->count(POLLER_READABLE) - before;
    EXPECT_GE(offers, 2u) << "the unread publication stays readable";
    EXPECT_LE(offers, 60u) << "offers are paced, not a busy loop";

    // Once reading resumes, the old publication comes first and then the new one, so the unread
    // message was neither lost nor reordered.
    subA->reading = RecordingHandler::Reading::WholeMessage;
    sendMessage(*dealer, {frameA, "h", "next"});
    ASSERT_TRUE(subA->waitForMessages(baseA + 2));
    EXPECT_EQ(since(*subA, baseA), (std::vector<Message>{{frameA, "h", "patient"}, {frameA, "h", "next"}}));
}

// The core takes each first frame itself, to learn that a message waits, and
// only readFrame hands it over: a reader that goes around readFrame gets the
// rest of every message, in order, and the core neither stalls nor loses one.
TEST_F(YrkPublishSubscribe, ReadersThatSkipReadFrameGetTheRestOfEveryMessage) {
    // RawWholeMessage bypasses readFrame, so the first frame the core took is never handed back.
    // Each record is just header and payload, e.g. {"h", "0"}.
    subA->reading = RecordingHandler::Reading::RawWholeMessage;
    for (int i = 0; i < 5; ++i)
        sendMessage(*dealer, {frameA, "h", std::to_string(i)});
    ASSERT_TRUE(subA->waitForMessages(baseA + 5));
    const auto received = since(*subA, baseA);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(received[i], (Message{"h", std::to_string(i)}));
}

// Publishers of one endpoint take turns on its socket from their own threads,
// and the core's forwarding of what publishers send on their DEALER takes its
// turn too: every publication arrives whole, once and in its sender's order.
TEST_F(YrkPublishSubscribe, PublishersSharingAnEndpointNeverInterleave) {
    // Three senders of 2000 publications each: two threads on the endpoint's socket, each holding
    // its mutex around a whole multi-frame send, and one on the fixture's DEALER.
    constexpr int perSender = 2000;
    auto dealerA = qam->createDealer(), dealerB = qam->createDealer();
    // Both registrations name the same endpoint, so both return that endpoint's PublicationSocket,
    // and its mutex is what the two threads take turns on.
    const std::vector<std::shared_ptr<PublicationSocket>> sockets = {
        qam->registerPublisher(endpoint, util::getSocketIdentity(*dealerA), publisherHandler, {}),
        qam->registerPublisher(endpoint, util::getSocketIdentity(*dealerB), publisherHandler, {})};
    ASSERT_TRUE(sockets[0] && sockets[1]);
    std::vector<std::thread> senders;
    for (std::size_t s = 0; s < sockets.size(); ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i) {
                std::lock_guard lock(sockets[s]->mutex);
                sendMessage(sockets[s]->socket, {frameA, "socket-" + std::to_string(s), std::to_string(i)});
            }
        });
    senders.emplace_back([&] {
        for (int i = 0; i < perSender; ++i)
            sendMessage(*dealer, {frameA, "dealer", std::to_string(i)});
    });
    for (auto& sender : senders)
        sender.join();

    ASSERT_TRUE(subA->waitForMessages(baseA + 3 * perSender));
    // The second frame names the sender and the third must be that sender's next number. A lost,
    // repeated, reordered or interleaved frame therefore fails, and the final map proves 2000
    // arrived from each.
    std::map<std::string, int> next;
    for (const auto& message : since(*subA, baseA)) {
        // An interleaved send would show as a message of another length or with a foreign first
        // frame.
        ASSERT_EQ(message.size(), 3u);
        ASSERT_EQ(message[0], frameA);
        ASSERT_EQ(message[2], std::to_string(next[message[1]]++)) << message[1];
    }
    EXPECT_EQ(next, (std::map<std::string, int>{{"dealer", perSender}, {"socket-0", perSender}, {"socket-1", perSender}}));
}

TEST_F(YrkPublishSubscribe, NewSubscriberMissesWhatWasPublishedBeforeIt) {
    // Hold the core's thread inside an event so the next publication waits in the hub.
    std::promise<void> release;
    // The callback blocks the core's thread on subB's first readable event until release, so
    // "before" is published while the core cannot handle the new registration.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    subB->onEvent = [&](YrkQamEvent event, std::shared_ptr<zmq::socket_t>&) {
        if (event == POLLER_READABLE && !held.exchange(true))
            released.wait();
    };
    sendMessage(*dealer, {frameB, "h", "hold"});
    // Spins until the callback has actually blocked; only then is "before" sure to be sent while
    // the core is held.
    while (!held)
        std::this_thread::sleep_for(1ms);
    sendMessage(*dealer, {frameA, "h", "before"});

    auto late = std::make_shared<RecordingHandler>();
    std::weak_ptr<EventsHandler> weak = late;
    qam->registerSubscriber(Uri("yrk://" + authority(port) + "/a"), frameA, weak);
    // The late subscriber cannot connect while the core is held, so "before" has gone out before
    // it exists.
    std::this_thread::sleep_for(300ms);  // time enough to connect, were it done here
    release.set_value();
    ASSERT_TRUE(late->waitFor(REGISTERED));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Publishes "after" repeatedly because the new subscription only filters once connected; the
    // first thing the late subscriber records must be one of these.
    while (late->messages().empty() && std::chrono::steady_clock::now() < deadline) {
        sendMessage(*dealer, {frameA, "h", "after"});
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(late->messages().empty());
    EXPECT_EQ(late->messages().front()[2], "after");
}

TEST_F(YrkPublishSubscribe, PartlyReadPublicationIsDiscardedWhole) {
    // FirstFrameOnly records the first frame and leaves the rest. Each next event starts at the
    // next publication's first frame, which shows the remainder was thrown away; the third, read
    // whole, arrives intact.
    subA->reading = RecordingHandler::Reading::FirstFrameOnly;
    sendMessage(*dealer, {frameA, "h1", "d1"});
    sendMessage(*dealer, {frameA, "h2", "d2"});
    ASSERT_TRUE(subA->waitForMessages(baseA + 2));
    subA->reading = RecordingHandler::Reading::WholeMessage;
    sendMessage(*dealer, {frameA, "h3", "d3"});
    ASSERT_TRUE(subA->waitForMessages(baseA + 3));
    // Each readable event started at a publication's first frame.
    EXPECT_EQ(since(*subA, baseA), (std::vector<Message>{{frameA}, {frameA}, {frameA, "h3", "d3"}}));
}

// A subscriber closed while the core offers it a publication it leaves
// unread (a callback closing its own subscriber): the core has taken the
// message's first frame, and ZeroMQ aborts the process if the rest of a
// message it began to hand out goes with its connection.
TEST_F(YrkPublishSubscribe, UnregisteringWhileAPublicationWaitsHalfTakenLetsItGoWhole) {
    // Unregistering waits until the unread publication has been offered at least once, so the core
    // has already taken its first frame. Surviving, and subB still receiving "still here", show
    // the half-taken message was finished whole.
    subA->reading = RecordingHandler::Reading::Nothing;
    const std::size_t before = subA->count(POLLER_READABLE);
    sendMessage(*dealer, {frameA, "h", "unread"});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (subA->count(POLLER_READABLE) == before) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the publication was never offered";
        std::this_thread::sleep_for(5ms);
    }
    std::weak_ptr<EventsHandler> weak = subA;
    auto socket = subA->registeredSocket();
    // Unregistration passes back the socket handed over with REGISTERED, together with the
    // handler.
    qam->unregisterSubscriber(socket, weak);
    ASSERT_TRUE(subA->waitFor(UNREGISTERED));
    sendMessage(*dealer, {frameB, "h", "still here"});
    ASSERT_TRUE(subB->waitForMessages(baseB + 1));
}

TEST_F(YrkPublishSubscribe, UnsubscribedGetsConfirmationAndNothingMore) {
    std::weak_ptr<EventsHandler> weak = subA;
    auto socket = subA->registeredSocket();
    qam->unregisterSubscriber(socket, weak);
    ASSERT_TRUE(subA->waitFor(UNREGISTERED));
    // The /a publication must not reach subA; the /b one arriving marks that both have passed
    // through the core.
    sendMessage(*dealer, {frameA, "h", "late"});
    sendMessage(*dealer, {frameB, "h", "still here"});
    ASSERT_TRUE(subB->waitForMessages(baseB + 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(subA->messages().size(), baseA);
    // The entity still holds its socket, which the core no longer reads:
    // nothing is left to pile up there.
    zmq::message_t frame;
    // A dontwait recv returns an empty result when nothing waits, which is what shows nothing
    // piled up on the held socket.
    EXPECT_FALSE(socket->recv(frame, zmq::recv_flags::dontwait));

    // A subscriber whose registration was never confirmed unregisters by handler.
    auto pending = std::make_shared<RecordingHandler>();
    std::weak_ptr<EventsHandler> weakPending = pending;
    std::shared_ptr<zmq::socket_t> none;
    qam->registerSubscriber(Uri("yrk://" + authority(port) + "/a"), frameA, weakPending);
    // Before REGISTERED there is no socket, so a null socket with the handler must still lead to
    // UNREGISTERED.
    qam->unregisterSubscriber(none, weakPending);
    ASSERT_TRUE(pending->waitFor(UNREGISTERED));
}

TEST_F(YrkPublishSubscribe, SecondEndpointBindFailureThrows) {
    zmq::context_t context;
    zmq::socket_t blocker(context, zmq::socket_type::pub);
    blocker.set(zmq::sockopt::linger, 0);
    const int other = freePort();
    // A PUB of another context holds this port, so the core's bind there fails and
    // registerPublisher throws QamException.
    blocker.bind("tcp://" + authority(other));
    auto second = qam->createDealer();
    EXPECT_THROW(qam->registerPublisher("tcp://" + authority(other), util::getSocketIdentity(*second),
                                        publisherHandler, {}),
                 QamException);
    // The endpoint already bound by the core is shared.
    EXPECT_NO_THROW(qam->registerPublisher(endpoint, util::getSocketIdentity(*second), publisherHandler, {}));
}

// A publisher sending on its endpoint's socket keeps the endpoint bound for as
// long as it holds the socket, registered or not; once the last holder lets
// go, the idle endpoint closes and the port is free again.
TEST(YrkPublicationEndpoint, StaysOpenWhileHeldAndClosesOnceLetGo) {
    // The endpoint outlives both unregistrations while the returned PublicationSocket is held.
    // Past the idle sweep the port is still bound, a send on it still works, and registering again
    // returns the same object; it closes only after every holder lets go.
    auto qam = YrkQam::create();
    const int port = freePort();
    const std::string endpoint = "tcp://" + authority(port);
    auto handler = std::make_shared<RecordingHandler>();
    std::weak_ptr<EventsHandler> weak = handler;
    auto dealer = qam->createDealer();
    auto socket = qam->registerPublisher(endpoint, util::getSocketIdentity(*dealer), weak, {});
    ASSERT_TRUE(socket);
    ASSERT_TRUE(handler->waitFor(REGISTERED));
    qam->unregisterPublisher(endpoint, util::getSocketIdentity(*dealer), weak);
    ASSERT_TRUE(handler->waitFor(UNREGISTERED));
    std::this_thread::sleep_for(YrkCoreIdleSweep);
    EXPECT_FALSE(canBind(port)) << "the endpoint closed under a publisher that holds its socket";
    {
        std::lock_guard lock(socket->mutex);
        EXPECT_NO_THROW(sendMessage(socket->socket, {topicFrame("/a"), "h", "held"}));
    }
    // A publisher that registers there now finds that endpoint, not a port
    // in use.
    auto second = qam->createDealer();
    std::shared_ptr<PublicationSocket> again;
    EXPECT_NO_THROW(again = qam->registerPublisher(endpoint, util::getSocketIdentity(*second), weak, {}));
    EXPECT_EQ(again, socket);
    qam->unregisterPublisher(endpoint, util::getSocketIdentity(*second), weak);
    // The second UNREGISTERED on the same handler, count 2, confirms the second registration is
    // gone.
    ASSERT_TRUE(handler->waitFor(UNREGISTERED, 2));
    again.reset();
    socket.reset();
    // becomesFree retries a bind from another context every 50ms, allowing the close up to 5s.
    EXPECT_TRUE(becomesFree(port, 5s));
}

// A plain ZeroMQ PUB bound by the test lets it publish frames the core's own publisher would not
// send to a core subscriber.
class RawPublisher : public ::testing::Test {
protected:
    std::shared_ptr<YrkQam> qam = YrkQam::create();
    zmq::context_t context;
    zmq::socket_t pub{context, zmq::socket_type::pub};
    const int port = freePort();
    const std::string frameA = topicFrame("/a");
    std::shared_ptr<RecordingHandler> sub = std::make_shared<RecordingHandler>();

    void SetUp() override {
        pub.set(zmq::sockopt::linger, 0);
        pub.bind("tcp://" + authority(port));
    }
    void subscribeAndSync() {
        std::weak_ptr<EventsHandler> weak = sub;
        qam->registerSubscriber(Uri("yrk://" + authority(port) + "/a"), frameA, weak);
        ASSERT_TRUE(sub->waitFor(REGISTERED));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Probes repeat because the PUB drops everything until the subscription has reached it.
        while (sub->messages().empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            sendMessage(pub, {frameA, "h", "probe"});
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(50ms);
    }
};

TEST_F(RawPublisher, OddMessagesOfTheTopicAreHandedOverUnchanged) {
    subscribeAndSync();
    const std::size_t base = sub->messages().size();
    const std::vector<Message> sent = {
        {frameA, "h"}, {frameA, "h", "d", "extra"}, {frameA + "tail", "garbage"}, {"other topic", "h", "d"}};
    for (const auto& message : sent)
        sendMessage(pub, message);
    ASSERT_TRUE(sub->waitForMessages(base + 3));
    std::this_thread::sleep_for(100ms);
    const auto all = sub->messages();
    EXPECT_EQ(std::vector<Message>(all.begin() + base, all.end()), (std::vector<Message>{sent[0], sent[1], sent[2]}));
}

TEST_F(RawPublisher, ExpiredSubscriberHandlerClosesItsConnection) {
    // The monitor on the test's PUB reports when the core's subscriber finishes its handshake and
    // when it disconnects.
    SocketMonitor monitor(context, pub, ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED);
    subscribeAndSync();
    ASSERT_TRUE(monitor.waitFor(ZMQ_EVENT_HANDSHAKE_SUCCEEDED));
    // Releasing the only reference expires the core's weak_ptr; the core must then close its
    // connection within 3s, which the monitor sees as DISCONNECTED.
    sub.reset();
    EXPECT_TRUE(monitor.waitFor(ZMQ_EVENT_DISCONNECTED, 3000ms));
}
