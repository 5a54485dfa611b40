// The YRK publisher, its instance publishers and its delegator against a
// scripted YRK core. Publications are captured on a ROUTER socket in the
// core's context that the publisher's DEALER connects to.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "FakeYrkCore.h"
#include "TestSample.h"
#include "qam/ps/YrkPublisherDelegator.h"
#include "qam/testing/LogCapture.h"
#include "yrk.pb.h"
#include <zmq_addon.hpp>

namespace {

using namespace std::chrono_literals;
using sample::Reading;
using sample::ReadingImpl;
using vek::qam::IllegalStateException;
using vek::qam::QamException;
using PublisherPtr = std::unique_ptr<vek::qam::ps::Publisher<Reading>>;

const std::string kUri = "yrk://127.0.0.1:7001/telescope/reading";
// An inproc endpoint only reaches sockets in the same context, which is why the capture ROUTER is
// made from core->context().
const char* kCapture = "inproc://capture";

// frames leaves out the identity frame the ROUTER puts first. header and value are filled only for
// a three-frame message. A closed-off message of four frames keeps the default header and value
// -1.
struct Publication {
    std::vector<std::string> frames;  // after the DEALER's identity
    vek::qam::yrk::rr::YrkHeader header;
    double value = -1;
};

// Each test gets its own core. SetUp clears the fake core's script and record, and TearDown waits
// for the fake core to go quiet, as make does.
struct PublisherFixture : ::testing::Test {
    std::shared_ptr<vek::qam::YrkQam> core = vek::qam::YrkQam::create();
    std::unique_ptr<zmq::socket_t> capture;
    vek::qam::testing::LogCapture logs;

    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::quiesce(); }

    // Dealers made from now on deliver to capture.
    void captureDealers() {
        // The ROUTER is bound before the script names it, so any dealer made after the reset can
        // connect at once. fake::reset replaces the whole script, so later changes in a test start
        // from fake::script() to keep dealerEndpoint.
        capture = std::make_unique<zmq::socket_t>(core->context(), zmq::socket_type::router);
        capture->bind(kCapture);
        fake::Script s;
        s.dealerEndpoint = kCapture;
        fake::reset(s);
    }

    // Builds the publisher through createYrkPublisher, which registers it and waits for init. That
    // path is the only one that hands out instance publishers.
    PublisherPtr make(const vek::qam::Qam::Properties& properties = {}, const std::string& uri = kUri) {
        PublisherPtr publisher(
            vek::qam::ps::createYrkPublisher<Reading, ReadingImpl>(vek::qam::Uri(uri), {}, properties, core));
        fake::quiesce();  // the core's event thread no longer holds the publisher
        return publisher;
    }

    static ReadingImpl value(double v) {
        ReadingImpl r;
        r.setValue(v);
        return r;
    }

    // The next captured publication, or none within the wait.
    std::optional<Publication> next(std::chrono::milliseconds wait = 2000ms) {
        // A poll result of 0 means nothing arrived within wait. recv_multipart then reads every
        // frame of one message, so frames of different publications are never mixed.
        zmq::pollitem_t item{capture->handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, wait) == 0)
            return std::nullopt;
        std::vector<zmq::message_t> parts;
        (void)zmq::recv_multipart(*capture, std::back_inserter(parts));
        Publication p;
        // Index 0 is the DEALER identity added by the ROUTER, so copying starts at 1.
        for (std::size_t i = 1; i < parts.size(); ++i)
            p.frames.push_back(parts[i].to_string());
        // Only a complete three-frame publication is decoded as topic, header and data.
        if (p.frames.size() == 3) {
            p.header.ParseFromString(p.frames[1]);
            p.value = ReadingImpl::decode(p.frames[2]);
        }
        return p;
    }

    // The test passes only on an IllegalStateException whose text matches exactly. Any other
    // exception type escapes the catch and fails the test as an error.
    template <class F>
    void expectIllegalState(F&& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (const IllegalStateException& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
};

TEST_F(PublisherFixture, RegistersWithEndpointIdentityAndLiveHandler) {
    auto publisher = make();
    const auto r = fake::record();
    ASSERT_EQ(r.registrations.size(), 1u);
    EXPECT_EQ(r.registrations[0].endpoint, "tcp://127.0.0.1:7001");
    // rfind with position 0 is a prefix check: the dealer identity must begin with "fake-dealer-".
    EXPECT_EQ(r.registrations[0].identity.rfind("fake-dealer-", 0), 0u);
    EXPECT_TRUE(r.registrations[0].handlerLive);
    EXPECT_EQ(publisher->getQam(), core);
    EXPECT_TRUE(r.unregistrations.empty());
}

// One URI has the wrong scheme and one has port 0. Both are refused before any dealer is made or
// any registration is sent, so the record stays empty.
TEST_F(PublisherFixture, RefusedUriLeavesNoSocketAndNoRegistration) {
    struct Case {
        std::string uri;
        std::string text;
    };
    for (const auto& c : {Case{"dds://127.0.0.1:7001/t", "Uri dds://127.0.0.1:7001/t is not Yrk PubSub profile"},
                          Case{"yrk://127.0.0.1:0/t", "Uri yrk://127.0.0.1:0/t has no port"}}) {
        fake::reset();
        try {
            make({}, c.uri);
            ADD_FAILURE() << c.uri;
        } catch (const QamException& e) {
            EXPECT_EQ(e.what(), c.text);
        }
        const auto r = fake::record();
        EXPECT_EQ(r.dealersCreated, 0) << c.uri;
        EXPECT_TRUE(r.registrations.empty());
        EXPECT_TRUE(r.unregistrations.empty());
    }
}

// The cases trace how the wait is chosen. A 300 ms confirmation delay alone takes at least 300 ms.
// A slow-joiner property of "250" adds 250 ms. "-5" adds no wait, so the floor is 0. Each case
// allows 2 s above its floor.
TEST_F(PublisherFixture, InitWaitsForTheConfirmationAndTheSlowJoinerDelay) {
    struct Case {
        std::chrono::milliseconds confirmation;
        std::string delay;
        std::chrono::milliseconds atLeast;
    };
    for (const auto& c : {Case{300ms, "", 300ms}, Case{0ms, "250", 250ms}, Case{0ms, "-5", 0ms}}) {
        fake::Script s;
        s.registrationDelay = c.confirmation;
        fake::reset(s);
        vek::qam::Qam::Properties properties;
        if (!c.delay.empty())
            properties["yrk.ps.slowJoinerDelayMs"] = c.delay;
        const auto start = std::chrono::steady_clock::now();
        auto publisher = make(properties);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.atLeast + 2s);
        // createDataEntity is refused before INITIALIZED, as the direct-entity test shows, so a
        // result here means init finished.
        EXPECT_NE(publisher->createDataEntity(), nullptr);  // INITIALIZED
    }
}

// A registration that throws and a registration that is never confirmed both end in one
// unregistration. Because the publisher never finished init, that unregistration has no live
// handler.
TEST_F(PublisherFixture, RegistrationFailuresLeaveNothingRegistered) {
    fake::Script s;
    s.throwOnRegister = true;
    fake::reset(s);
    EXPECT_THROW(make(), QamException);
    // The publisher that never became INITIALIZED is unregistered all the same.
    auto r = fake::record();
    ASSERT_EQ(r.unregistrations.size(), 1u);
    EXPECT_FALSE(r.unregistrations[0].handlerLive);

    // Assigning {} drops throwOnRegister too, so the second part tests only the missing
    // confirmation.
    s = {};
    s.confirmRegistration = false;
    fake::reset(s);
    const auto start = std::chrono::steady_clock::now();
    try {
        make();
        ADD_FAILURE();
    } catch (const QamException& e) {
        EXPECT_STREQ(e.what(), "YrkPublisher did not receive registered event");
    }
    // Without a confirmation, init gives up only after at least 5000 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
    EXPECT_TRUE(logs.contains("zoc.qam.yrk.publisher", "YrkPublisher did not receive registered event"));
    r = fake::record();
    ASSERT_EQ(r.unregistrations.size(), 1u);
    EXPECT_EQ(r.unregistrations[0].identity, r.registrations[0].identity);
    EXPECT_FALSE(r.unregistrations[0].handlerLive);
}

TEST_F(PublisherFixture, PublicationCarriesTopicTypeSequenceAndTimestamp) {
    captureDealers();
    auto publisher = make();
    // The timestamp is in seconds since the epoch as a double, so it must fall between these two
    // readings taken around the publish calls.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    publisher->publish(value(1.5), 100ms);
    publisher->publish(12.25, value(2.5), 100ms);
    const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    const auto first = next();
    const auto second = next();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->frames.size(), 3u);
    EXPECT_EQ(first->frames[0], vek::qam::util::createFrame0(vek::qam::util::topicNameHash("/telescope/reading")));
    EXPECT_EQ(first->header.topicidhash(), vek::qam::util::topicNameHash("/telescope/reading"));
    EXPECT_EQ(first->header.typehash(), 0x8badf00du);
    // With no earlier publication on this publisher, numbering starts at 0. The next publish gets
    // 1.
    EXPECT_EQ(first->header.sampleseq(), 0u);
    EXPECT_GE(first->header.timestamp(), before);
    EXPECT_LE(first->header.timestamp(), after);
    // The timestamp keeps a fractional second rather than being cut to whole seconds.
    EXPECT_NE(first->header.timestamp(), static_cast<double>(static_cast<long>(first->header.timestamp())));
    EXPECT_FALSE(first->header.has_tracecontext());
    EXPECT_EQ(first->value, 1.5);

    ASSERT_EQ(second->frames.size(), 3u);
    EXPECT_EQ(second->header.sampleseq(), 1u);
    // A timestamp passed to publish is sent unchanged, here 12.25.
    EXPECT_EQ(second->header.timestamp(), 12.25);
    EXPECT_EQ(second->value, 2.5);
}

// Refused publications: which ones use up a sequence number.
TEST_F(PublisherFixture, RefusedPublicationsAndTheSequence) {
    // The negative timeout is refused before a sequence number is taken. The foreign type and the
    // broken serialisation each use one, so the first publication that is sent carries 2. A 0 ms
    // timeout is enough when the socket takes the frames at once.
    captureDealers();
    auto publisher = make();
    sample::ForeignReading foreign;
    auto broken = value(3);
    broken.breakSerialisation();
    try {
        publisher->publish(value(1), -1ms);
        ADD_FAILURE();
    } catch (const QamException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to publish");
    }
    expectIllegalState([&] { publisher->publish(foreign, 100ms); },
                       "data type for instance or value is incorrect. Not a Yrk supported type");
    EXPECT_TRUE(logs.contains("zoc.qam.yrk.publisher", "Not a Yrk supported type"));
    EXPECT_THROW(publisher->publish(broken, 100ms), QamException);
    publisher->publish(value(4), 0ms);

    const auto p = next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value, 4);
    EXPECT_EQ(p->header.sampleseq(), 2u);  // the foreign and the broken value used one each
    // No other message arrives: each refused publication sent nothing, not even a partial message.
    EXPECT_FALSE(next(100ms));
}

// A DEALER that no peer takes frames from refuses every frame: the
// publication is retried until the timeout and never reported as sent.
TEST_F(PublisherFixture, FramesTheSocketRefusesMakeThePublicationTimeOut) {
    // captureDealers is not called, so every send fails with EAGAIN and is logged. The doubling
    // back-off allows attempts near 0, 1, 3, 7 and 15 ms plus one at the deadline. Real sleeps run
    // late, so the log count is checked between 3 and 7.
    auto publisher = make();  // its dealer is connected to nothing
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(publisher->publish(value(1), 30ms), vek::qam::TimeoutException);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
    const auto lines = logs.find("zoc.qam.yrk.publisher", "Sending first fragment (topicIdFrame) failed: code:" +
                                                              std::to_string(EAGAIN));
    EXPECT_GE(lines.size(), 3u);
    EXPECT_LE(lines.size(), 7u);
}

TEST_F(PublisherFixture, ClosedPublisherRefusesEverythingButGetQam) {
    auto publisher = make();
    auto instance = publisher->createInstancePublisher(value(7));
    publisher->close();
    logs.clear();
    // Even with a negative timeout the text is "Entity closed", so the closed check comes before
    // the timeout check. These four refusals are logged under the internal logger.
    expectIllegalState([&] { publisher->publish(value(1), -1ms); }, "Entity closed");
    expectIllegalState([&] { publisher->publish(1.0, value(1), 10ms); }, "Entity closed");
    expectIllegalState([&] { publisher->createDataEntity(); }, "Entity closed");
    expectIllegalState([&] { publisher->createInstancePublisher(value(1)); }, "Entity closed");
    EXPECT_EQ(logs.find("zoc.qam.yrk.internal", "Entity closed").size(), 4u);
    // The instance publisher is refused with its own text once its publisher is closed.
    expectIllegalState([&] { instance->publish(value(1), 10ms); }, "InstanceYrkPublisher closed");
    expectIllegalState([&] { instance->createDataEntity(); }, "InstanceYrkPublisher closed");
    EXPECT_EQ(publisher->getQam(), core);
    EXPECT_EQ(instance->getQam(), core);

    publisher->close();
    instance.reset();
    publisher.reset();
    const auto r = fake::record();
    // Only the first close reached the core. Because close was explicit while the publisher lived,
    // its handler was still live.
    ASSERT_EQ(r.unregistrations.size(), 1u);  // neither the second close nor destruction call the core again
    EXPECT_TRUE(r.unregistrations[0].handlerLive);
    EXPECT_EQ(r.unregistrations[0].endpoint, "tcp://127.0.0.1:7001");
    EXPECT_EQ(r.unregistrations[0].identity, r.registrations[0].identity);
}

// close holds the send lock through the unregistration (here unconfirmed, so
// 5 s); a publication that passed its first state check meanwhile waits and
// then sends nothing.
TEST_F(PublisherFixture, NothingIsSentAfterClose) {
    captureDealers();
    // Starting from the current script keeps dealerEndpoint set by captureDealers.
    fake::Script s = fake::script();
    s.confirmUnregistration = false;
    fake::reset(s);
    auto publisher = make();
    const auto start = std::chrono::steady_clock::now();
    auto closing = std::async(std::launch::async, [&] { publisher->close(); });
    // close calls the core with the send lock held: from here on it is held.
    while (fake::record().unregistrations.empty() && std::chrono::steady_clock::now() - start < 4s)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(fake::record().unregistrations.size(), 1u);
    // Started only once the unregistration is seen, so this publish queues behind the held send
    // lock. When the lock is released it must find the publisher closed and send nothing.
    auto late = std::async(std::launch::async, [&] { publisher->publish(value(1), 1000ms); });
    closing.get();
    // The unconfirmed unregistration holds close for at least 5000 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
    expectIllegalState([&] { late.get(); }, "Entity closed");
    EXPECT_FALSE(next(200ms));
}

// If the core's unregistration throws, close throws and the publisher stays usable. A later close
// that succeeds closes it for good.
TEST_F(PublisherFixture, FailedUnregistrationLeavesThePublisherOpen) {
    captureDealers();
    auto publisher = make();
    fake::Script s = fake::script();
    s.throwOnUnregister = true;
    fake::reset(s);
    EXPECT_THROW(publisher->close(), QamException);
    publisher->publish(value(1), 100ms);
    ASSERT_TRUE(next());
    s.throwOnUnregister = false;
    fake::reset(s);
    publisher->close();
    // Counted after the second reset, so only the successful unregistration shows.
    EXPECT_EQ(fake::record().unregistrations.size(), 1u);
    EXPECT_THROW(publisher->publish(value(1), 100ms), IllegalStateException);
}

// Dropping the delegator does not unregister while an instance publisher still holds the
// publisher. The last release unregisters without waiting for a confirmation, well under 1 s, and
// with the handler no longer live.
TEST_F(PublisherFixture, LastOwnerClosesThePublisherWithoutWaiting) {
    captureDealers();
    auto publisher = make();
    auto instance = publisher->createInstancePublisher(value(5));
    publisher.reset();  // the instance publisher still holds it
    EXPECT_TRUE(fake::record().unregistrations.empty());
    instance->publish(value(6), 100ms);
    const auto p = next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->value, 6);

    const auto start = std::chrono::steady_clock::now();
    instance.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    const auto r = fake::record();
    ASSERT_EQ(r.unregistrations.size(), 1u);
    EXPECT_FALSE(r.unregistrations[0].handlerLive);
}

// The instance is copied when the instance publisher is made, so later changes to the original
// don't reach it. Each createDataEntity returns a fresh copy.
TEST_F(PublisherFixture, InstancePublisherKeepsACopyOfItsInstance) {
    captureDealers();
    auto publisher = make();
    auto original = value(10);
    auto instance = publisher->createInstancePublisher(original);
    original.setValue(11);
    auto copy = instance->createDataEntity();
    EXPECT_EQ(copy->getValue(), 10);
    copy->setValue(12);
    EXPECT_EQ(instance->createDataEntity()->getValue(), 10);
    EXPECT_NE(instance->createDataEntity(), instance->createDataEntity());

    // It publishes the data given, numbered with its publisher's sequence.
    publisher->publish(value(1), 100ms);
    // The instance publisher shares its publisher's sequence, so this call takes 1. Its explicit
    // timestamp doesn't change the numbering. Values 1 to 3 line up as seq + 1.
    instance->publish(99.0, value(2), 100ms);
    publisher->publish(value(3), 100ms);
    for (unsigned seq = 0; seq < 3; ++seq) {
        const auto p = next();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->header.sampleseq(), seq);
        EXPECT_EQ(p->value, seq + 1.0);
    }

    // Closed on its own, it takes no sequence number and logs each refusal.
    instance->close();
    instance->close();
    logs.clear();
    expectIllegalState([&] { instance->publish(value(4), 100ms); }, "InstanceYrkPublisher closed");
    expectIllegalState([&] { instance->publish(4.0, value(4), 100ms); }, "InstanceYrkPublisher closed");
    EXPECT_EQ(logs.find("zoc.qam.yrk.publisher", "InstanceYrkPublisher closed").size(), 2u);
    publisher->publish(value(5), 100ms);
    const auto p = next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->header.sampleseq(), 3u);
}

// A refused instance type leaves no instance publisher behind, so releasing the delegator
// unregisters right away.
TEST_F(PublisherFixture, ForeignInstanceIsRefusedAndNothingStaysBehind) {
    auto publisher = make();
    sample::ForeignReading foreign;
    expectIllegalState([&] { publisher->createInstancePublisher(foreign); },
                       "data type for instance or value is incorrect. Not a Yrk supported type");
    // No instance publisher holds the publisher: releasing the delegator destroys it.
    publisher.reset();
    EXPECT_EQ(fake::record().unregistrations.size(), 1u);
}

// Each data entity is a separate new object. Its state survives closing and destroying the
// publisher.
TEST_F(PublisherFixture, DataEntitiesAreNewYrkEntitiesThatOutliveThePublisher) {
    auto publisher = make();
    auto a = publisher->createDataEntity();
    auto b = publisher->createDataEntity();
    ASSERT_NE(dynamic_cast<ReadingImpl*>(a.get()), nullptr);
    EXPECT_NE(a, b);
    a->setValue(3);
    EXPECT_EQ(b->getValue(), 0);
    publisher->close();
    publisher.reset();
    EXPECT_EQ(a->getValue(), 3);
}

// Built directly rather than through createYrkPublisher, the entity refuses data entities until
// init. It refuses instance publishers even after init, and that refusal is not logged.
TEST_F(PublisherFixture, PublisherEntityItselfDoesNotMakeInstancePublishers) {
    auto entity = std::make_shared<vek::qam::ps::YrkPublisher<Reading, ReadingImpl>>(vek::qam::Uri(kUri),
                                                                                     std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>{},
                                                                                     vek::qam::Qam::Properties{}, core);
    expectIllegalState([&] { entity->createDataEntity(); }, "Entity is not INITIALIZED");
    expectIllegalState([&] { entity->createInstancePublisher(value(1)); }, "Not implemented");
    EXPECT_FALSE(logs.contains("zoc.qam.yrk.publisher", "Not implemented"));
    entity->init();
    expectIllegalState([&] { entity->createInstancePublisher(value(1)); }, "Not implemented");
}

// 400 publications from two threads arrive whole, three frames each, numbered 0 to 399 in arrival
// order. Taking a number and sending therefore happen under the same lock.
TEST_F(PublisherFixture, ConcurrentPublicationsNeverInterleave) {
    captureDealers();
    auto publisher = make();
    auto instance = publisher->createInstancePublisher(value(0));
    constexpr int perThread = 200;
    auto a = std::async(std::launch::async, [&] {
        for (int i = 0; i < perThread; ++i)
            publisher->publish(value(1), 1000ms);
    });
    auto b = std::async(std::launch::async, [&] {
        for (int i = 0; i < perThread; ++i)
            instance->publish(value(2), 1000ms);
    });
    a.get();
    b.get();
    for (unsigned seq = 0; seq < 2 * perThread; ++seq) {
        const auto p = next();
        ASSERT_TRUE(p);
        ASSERT_EQ(p->frames.size(), 3u);
        EXPECT_EQ(p->header.sampleseq(), seq);
    }
}

}  // namespace
