// What the YRK core bounds and refuses when peers misbehave: subscribers that
// stop reading, servers that are down, and many clients in one process.
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "YrkTestSupport.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/util/YrkFrames.h"
#include "yrk.pb.h"

using namespace vek::qam;
using namespace yrktest;

namespace {

std::string topicFrame(const std::string& path) { return util::createFrame0(util::topicNameHash(path)); }

std::string header(int seq) {
    vek::qam::yrk::rr::YrkHeader h;
    h.set_sampleseq(seq);
    return h.SerializeAsString();
}

// Large enough that an unbounded queue would hold far more than the limit
// plus what the kernel's socket buffers can take.
constexpr int kPublications = 20000;
const std::string kPayload(4096, 'p');

// Everything socket has now, read until it stays quiet for a while.
std::size_t drain(zmq::socket_t& socket) {
    std::size_t n = 0;
    Message message;
    while (receiveMessage(socket, message, 500ms))
        ++n;
    return n;
}

void subscribe(zmq::socket_t& sub, int port, const std::string& frame) {
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::subscribe, frame);
    sub.connect("tcp://" + authority(port));
}

TEST(YrkQueueLimits, SubscriberThatStopsReadingLosesPublicationsAndNobodyElseDoes) {
    auto qam = YrkQam::create({{YrkQam::publicationQueueLimitKey, "1000"}});
    const int port = freePort();
    const std::string frameA = topicFrame("/a");
    auto publisher = std::make_shared<RecordingHandler>();
    std::weak_ptr<EventsHandler> weak = publisher;
    auto dealer = qam->createDealer();
    qam->registerPublisher("tcp://" + authority(port), util::getSocketIdentity(*dealer), weak, {});
    ASSERT_TRUE(publisher->waitFor(REGISTERED));

    zmq::context_t context;
    zmq::socket_t reader(context, zmq::socket_type::sub), stalled(context, zmq::socket_type::sub);
    subscribe(reader, port, frameA);
    subscribe(stalled, port, frameA);
    Message message;
    for (bool readerIn = false, stalledIn = false; !(readerIn && stalledIn);) {
        sendMessage(*dealer, {frameA, "h", "probe"});
        readerIn = readerIn || receiveMessage(reader, message, 50ms);
        stalledIn = stalledIn || receiveMessage(stalled, message, 50ms);
    }
    drain(reader);
    drain(stalled);

    // The reader keeps up, one chunk at a time; the other reads nothing.
    // The publishing socket learns what a subscriber has read in steps of
    // half its limit, and takes each step in only when it next looks at its
    // commands, which it does during a send at most about once a
    // millisecond. So the reader's queue, as the publisher sees it, can hold
    // a chunk, up to half the limit already read, and what was read since
    // the last look: a chunk of a quarter of the limit, and a pause that
    // lets the next send look, keep that below the limit however fast or
    // slow the machine is.
    constexpr int chunk = 250;
    for (int sent = 0; sent < kPublications; sent += chunk) {
        for (int i = 0; i < chunk; ++i)
            sendMessage(*dealer, {frameA, "h", kPayload});
        for (int i = 0; i < chunk; ++i)
            ASSERT_TRUE(receiveMessage(reader, message)) << "publication " << sent + i;
        std::this_thread::sleep_for(5ms);
    }
    const std::size_t late = drain(stalled);
    EXPECT_LT(late, static_cast<std::size_t>(kPublications / 2)) << "the publisher queued without limit";
    EXPECT_GT(late, 0u);
}

TEST(YrkQueueLimits, ListenerThatFallsBehindIsBounded) {
    auto qam = YrkQam::create({{YrkQam::subscriptionQueueLimitKey, "1000"}});
    const int port = freePort();
    const std::string frameA = topicFrame("/a");
    zmq::context_t context;
    zmq::socket_t pub(context, zmq::socket_type::pub);
    pub.set(zmq::sockopt::linger, 0);
    pub.bind("tcp://" + authority(port));

    auto subscriber = std::make_shared<RecordingHandler>();
    std::weak_ptr<EventsHandler> weak = subscriber;
    qam->registerSubscriber(Uri("yrk://" + authority(port) + "/a"), frameA, weak);
    ASSERT_TRUE(subscriber->waitFor(REGISTERED));
    while (subscriber->messages().empty()) {
        sendMessage(pub, {frameA, "h", "probe"});
        std::this_thread::sleep_for(20ms);
    }

    // The listener blocks the event thread, as a slow one would.
    std::promise<void> blocked, release;
    auto released = release.get_future().share();
    std::atomic<bool> armed{true};
    subscriber->onEvent = [&](YrkQamEvent event, std::shared_ptr<zmq::socket_t>&) {
        if (event == POLLER_READABLE && armed.exchange(false)) {
            blocked.set_value();
            released.wait();
        }
    };
    sendMessage(pub, {frameA, "h", "block"});
    ASSERT_EQ(blocked.get_future().wait_for(5s), std::future_status::ready);
    const std::size_t before = subscriber->messages().size();

    // Paced so that a reader that kept taking everything would lose nothing.
    for (int sent = 0; sent < kPublications; sent += 100) {
        for (int i = 0; i < 100; ++i)
            sendMessage(pub, {frameA, "h", kPayload});  // a PUB drops what it cannot queue
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(500ms);
    release.set_value();
    std::size_t seen = 0;
    do {
        seen = subscriber->messages().size();
        std::this_thread::sleep_for(500ms);
    } while (subscriber->messages().size() != seen);
    EXPECT_LT(seen - before, static_cast<std::size_t>(kPublications / 2)) << "the subscriber queued without limit";
    EXPECT_GT(seen - before, 0u);
}

// The core tells a client of its registration first and then, once its
// server has answered, of the connection; a client whose server is down
// hears of no connection.
TEST(YrkClientRequests, AClientIsRegisteredFirstAndThenConnectedOnlyIfItsServerAnswers) {
    for (const bool serverUp : {true, false}) {
        const std::string row = serverUp ? "server up" : "server down";
        auto qam = YrkQam::create();
        const int port = freePort();
        zmq::context_t context;
        zmq::socket_t router(context, zmq::socket_type::router);
        router.set(zmq::sockopt::linger, 0);
        if (serverUp)
            router.bind("tcp://" + authority(port));
        auto dealer = qam->createDealer();
        auto client = std::make_shared<RecordingHandler>();
        client->reading = RecordingHandler::Reading::EveryWaitingMessage;
        qam->registerClient(util::getSocketIdentity(*dealer), Uri("yrk://" + authority(port) + "/x"), client, {});
        ASSERT_TRUE(client->waitFor(REGISTERED)) << row;
        if (serverUp)
            ASSERT_TRUE(client->waitFor(CONNECTED)) << row;
        // Reads and heartbeat requests may come in between; the order asked
        // for is that of the registration and connection events.
        std::vector<int> events = client->events();
        std::erase_if(events, [](int event) { return event == POLLER_READABLE || event == HEARTBEAT_REQUEST; });
        const std::vector<int> expected =
            serverUp ? std::vector<int>{REGISTERED, CONNECTED} : std::vector<int>{REGISTERED};
        EXPECT_EQ(events, expected) << row;
    }
}

TEST(YrkClientRequests, FiveHundredClientsInOneProcess) {
    constexpr int clients = 500;
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit raised = original;
    raised.rlim_cur = std::min<rlim_t>(original.rlim_max, 16384);
    if (raised.rlim_cur < 8192)
        GTEST_SKIP() << "the process may open only " << raised.rlim_cur << " descriptors";
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        auto qam = YrkQam::create();
        const int port = freePort();
        const std::string frame0 = topicFrame("/x");
        zmq::context_t context;
        context.set(zmq::ctxopt::max_sockets, 4096);
        zmq::socket_t router(context, zmq::socket_type::router);
        router.set(zmq::sockopt::linger, 0);
        router.bind("tcp://" + authority(port));

        std::vector<std::unique_ptr<zmq::socket_t>> dealers;
        std::vector<std::shared_ptr<RecordingHandler>> handlers;
        for (int i = 0; i < clients; ++i) {
            dealers.push_back(qam->createDealer());
            handlers.push_back(std::make_shared<RecordingHandler>());
            handlers.back()->reading = RecordingHandler::Reading::EveryWaitingMessage;
            ASSERT_NO_THROW(qam->registerClient(util::getSocketIdentity(*dealers.back()),
                                                Uri("yrk://" + authority(port) + "/x"), handlers.back(), {}))
                << "client " << i;
        }
        for (int i = 0; i < clients; ++i) {
            ASSERT_TRUE(handlers[i]->waitFor(REGISTERED)) << "client " << i;
            ASSERT_TRUE(handlers[i]->waitFor(CONNECTED)) << "client " << i;
            ASSERT_TRUE(handlers[i]->sendRequest(*dealers[i], {frame0, header(i), "hello"})) << "client " << i;
        }
        Message received;
        int requests = 0;
        while (requests < clients && receiveMessage(router, received))
            ++requests;
        EXPECT_EQ(requests, clients);
    }
    ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
