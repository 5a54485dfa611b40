// The Publisher factory functions of the plug-in as the qam core uses them,
// over the real YRK core on 127.0.0.1: every publication is read back by a raw
// ZeroMQ SUB socket as exactly three frames.
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "../yrk/entity_test_support.h"
#include "YrkTestSupport.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/ZocFactory.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/YrkDataEntity.h"
#include "qam/util/PluginLoader.h"
#include "qam/util/YrkFrames.h"
#include "vorel/VorelTypeTraits.h"
#include "yrk.pb.h"

namespace {

using namespace std::chrono_literals;
using google::protobuf::Message;

// Symbol names the plug-in library must export, one per type in DataTypes and in the same order;
// EveryTypeHasItsExportedFactory looks each one up by name.
const char* const kPublisherNames[] = {
    "generated_yrk_Publisher_vorel_AltAz",
    "generated_yrk_Publisher_vorel_RaDec",
    "generated_yrk_Publisher_vorel_XY",
    "generated_yrk_Publisher_vorel_PresetArgs",
    "generated_yrk_Publisher_vorel_PointingCorrection",
    "generated_yrk_Publisher_vorel_SiteData",
    "generated_yrk_Publisher_vorel_AltSv",
    "generated_yrk_Publisher_vorel_AltForwardCommandParam",
    "generated_yrk_Publisher_vorel_AzSv",
    "generated_yrk_Publisher_vorel_AzForwardCommandParam",
    "generated_yrk_Publisher_vorel_TrackSv",
    "generated_yrk_Publisher_vorel_TrackTarget",
    "generated_yrk_Publisher_vorel_M5PosSv",
    "generated_yrk_Publisher_vorel_M1crSv",
    "generated_yrk_Publisher_vorel_PowerSv",
    "generated_yrk_Publisher_vorel_FlSv",
    "generated_yrk_Publisher_vorel_AuxSv",
};

// Expected typehash of the YrkHeader for each type, keyed by Traits::name; at() throws
// std::out_of_range for a type missing here, so that typed test fails instead of comparing against
// a default value.
const std::map<std::string, std::uint32_t> kTypeHashes = {
    {"AltAz", 0x9ee2e95f},
    {"RaDec", 0xe65bcd1a},
    {"XY", 0xad4ff57f},
    {"PresetArgs", 0xfb140e10},
    {"PointingCorrection", 0x91731b6b},
    {"SiteData", 0x7ed09198},
    {"AltSv", 0x6d1a3b6b},
    {"AltForwardCommandParam", 0x758ebed3},
    {"AzSv", 0x81e17912},
    {"AzForwardCommandParam", 0x0642163d},
    {"TrackSv", 0xc873afec},
    {"TrackTarget", 0x2e0cbf36},
    {"M5PosSv", 0x2a4030f9},
    {"M1crSv", 0x34ca78fb},
    {"PowerSv", 0xbf4857ac},
    {"FlSv", 0xf6449c9a},
    {"AuxSv", 0x64732d35},
};

// Checks only that each symbol resolves in libqam-yrk-vorel.so, not that it can be called;
// streaming the name into the failure message identifies which factory is missing.
TEST(PublisherEntries, EveryTypeHasItsExportedFactory) {
    auto& loader = vek::qam::util::PluginLoader::instance();
    for (const char* name : kPublisherNames)
        EXPECT_NE(loader.findSymbol("libqam-yrk-vorel.so", name), nullptr) << name;
}

// Typed fixture that gtest instantiates once per type in DataTypes; Traits supplies the library
// and type names the tests pass to the qam core.
template <class T>
class PluginPublisher : public ::testing::Test {
protected:
    using Traits = vek::qam::QamTypeTraits<T, true>;

    void SetUp() override {
        factory.reset(new vek::qam::ZocFactory);
        qam = factory->getQam("yrk://127.0.0.1");
    }

    // getPublisher returns a base pointer that is cast to Publisher<T> and owned by the returned
    // unique_ptr; the 300 ms yrk.ps.slowJoinerDelayMs option is the join delay that
    // PublicationIsTopicHeaderAndData backs up with a handshake wait.
    std::unique_ptr<vek::qam::ps::Publisher<T>> makePublisher(const std::string& uri) {
        return std::unique_ptr<vek::qam::ps::Publisher<T>>(static_cast<vek::qam::ps::Publisher<T>*>(
            qam->getPublisher(Traits::libraryName, Traits::name, uri, {}, {{"yrk.ps.slowJoinerDelayMs", "300"}})));
    }

    // A new entity of the type with every field set; bytes receives its encoding.
    std::unique_ptr<T> filledEntity(std::string& bytes) {
        // The protobuf type is the "generated.yrk.vorel." prefix plus Traits::name, for example
        // generated.yrk.vorel.AltAz; EXPECT rather than ASSERT is used because gtest's ASSERT
        // macros need a function returning void.
        const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
            std::string("generated.yrk.vorel.") + Traits::name);
        EXPECT_NE(descriptor, nullptr);
        // The reference message is a dynamic message built from the descriptor, independent of the
        // plug-in's entity; counter starts at 0 and is passed by reference to fillAll.
        std::unique_ptr<Message> message(messages.GetPrototype(descriptor)->New());
        int counter = 0;
        entity_test::fillAll(*message, counter);
        // These bytes are what frame 2 of each publication is later compared against.
        bytes = message->SerializeAsString();
        // The entity comes from the core and is loaded from the same bytes through
        // YrkDataEntity::fromByteArray; the yrk && short-circuit reports a failed dynamic_cast as
        // false instead of dereferencing null.
        std::unique_ptr<T> entity(static_cast<T*>(qam->createDataEntity(Traits::libraryName, Traits::name)));
        auto* yrk = dynamic_cast<vek::qam::ps::YrkDataEntity<T>*>(entity.get());
        EXPECT_NE(yrk, nullptr);
        EXPECT_TRUE(yrk && yrk->fromByteArray(bytes));
        return entity;
    }

    // Compares two encodings by parsing both and using MessageDifferencer::Equals, so encodings
    // that differ in bytes but hold equal values still match; a parse failure on either side gives
    // false.
    bool sameMessage(const std::string& a, const std::string& b) {
        const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
            std::string("generated.yrk.vorel.") + Traits::name);
        std::unique_ptr<Message> ma(messages.GetPrototype(descriptor)->New());
        std::unique_ptr<Message> mb(messages.GetPrototype(descriptor)->New());
        return ma->ParseFromString(a) && mb->ParseFromString(b) &&
               google::protobuf::util::MessageDifferencer::Equals(*ma, *mb);
    }

    std::unique_ptr<vek::qam::ZocFactory> factory;
    std::shared_ptr<vek::qam::Qam> qam;
    // The prototypes handed out by GetPrototype belong to this factory, so it lives for the whole
    // fixture.
    google::protobuf::DynamicMessageFactory messages;
};

using DataTypes = ::testing::Types<vorel::AltAz, vorel::RaDec, vorel::XY, vorel::PresetArgs, vorel::PointingCorrection,
                                   vorel::SiteData, vorel::AltSv, vorel::AltForwardCommandParam, vorel::AzSv,
                                   vorel::AzForwardCommandParam, vorel::TrackSv, vorel::TrackTarget, vorel::M5PosSv,
                                   vorel::M1crSv, vorel::PowerSv, vorel::FlSv, vorel::AuxSv>;
// Every TYPED_TEST of PluginPublisher runs once for each of the 17 types listed.
TYPED_TEST_SUITE(PluginPublisher, DataTypes);

// A subscriber joins first, two publications are checked frame by frame, then publishing after
// close must throw and deliver nothing.
TYPED_TEST(PluginPublisher, PublicationIsTopicHeaderAndData) {
    const int port = yrktest::freePort();
    const std::string path = std::string("/vorel/") + TestFixture::Traits::name;
    // The SUB filter is a prefix match on the first frame, so subscribing to the topic frame
    // selects only this path's publications.
    const std::string topicFrame = vek::qam::util::createFrame0(vek::qam::util::topicNameHash(path));
    auto& yrk = static_cast<vek::qam::YrkQam&>(*this->qam);
    zmq::socket_t sub(yrk.context(), zmq::socket_type::sub);
    sub.set(zmq::sockopt::subscribe, topicFrame);
    sub.set(zmq::sockopt::reconnect_ivl, 10);  // joins soon after the publisher binds
    // The monitor is attached before connect so that the handshake event cannot happen before
    // anyone watches for it.
    yrktest::SocketMonitor monitor(yrk.context(), sub, ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    sub.connect("tcp://" + yrktest::authority(port));

    // The publisher binds the port the subscriber is already trying to reach; the busy-endpoint
    // test shows the bind happens inside this factory call.
    auto publisher = this->makePublisher("yrk://" + yrktest::authority(port) + path);
    // On a busy machine the publisher's join delay alone may end before the
    // subscriber joined, and the publications would be dropped unseen.
    ASSERT_TRUE(monitor.waitFor(ZMQ_EVENT_HANDSHAKE_SUCCEEDED));
    std::this_thread::sleep_for(100ms);  // the subscription reaches the endpoint
    std::string bytes;
    auto entity = this->filledEntity(bytes);
    // The first publication carries the explicit timestamp 1700000000.25 and the second none; both
    // use a 1000 ms timeout, and their order sets the sampleseq values 0 and 1.
    publisher->publish(1700000000.25, *entity, 1000ms);
    publisher->publish(*entity, 1000ms);

    // seq doubles as the expected sampleseq: a fresh publisher numbers its samples from 0 in
    // publication order.
    for (std::uint32_t seq = 0; seq < 2; ++seq) {
        yrktest::Message frames;
        ASSERT_TRUE(yrktest::receiveMessage(sub, frames)) << "publication " << seq;
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0], topicFrame);
        vek::qam::yrk::rr::YrkHeader header;
        ASSERT_TRUE(header.ParseFromString(frames[1]));
        EXPECT_EQ(header.topicidhash(), vek::qam::util::topicNameHash(path));
        EXPECT_EQ(header.typehash(), kTypeHashes.at(TestFixture::Traits::name));
        EXPECT_EQ(header.sampleseq(), seq);
        // This test sets no trace context, so the header must not carry one.
        EXPECT_FALSE(header.has_tracecontext());
        // Exact comparison works because 1700000000.25 is exactly representable as a double; the
        // sample without a timestamp must be within 5 s of the wall clock, in seconds since the
        // epoch.
        if (seq == 0)
            EXPECT_EQ(header.timestamp(), 1700000000.25);
        else
            EXPECT_NEAR(header.timestamp(), std::chrono::duration<double>(
                                                std::chrono::system_clock::now().time_since_epoch()).count(), 5.0);
        EXPECT_TRUE(this->sameMessage(frames[2], bytes));
    }

    // After close, publish must throw IllegalStateException with the text "Entity closed"; if
    // nothing is thrown, ADD_FAILURE records it, and any other exception type escapes and fails
    // the test.
    publisher->close();
    try {
        publisher->publish(*entity, 100ms);
        ADD_FAILURE() << "published after close";
    } catch (const vek::qam::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Entity closed");
    }
    yrktest::Message frames;
    // Nothing may arrive in the following 100 ms either.
    EXPECT_FALSE(yrktest::receiveMessage(sub, frames, 100ms));
}

// Another PUB socket in a separate context holds the port first, so the publisher's bind fails;
// the factory call must throw QamException and do so in under 4 s.
TEST(PluginPublisherFactory, BusyEndpointIsAnErrorOfTheFactoryCall) {
    vek::qam::ZocFactory factory;
    auto qam = factory.getQam("yrk://127.0.0.1");
    const int port = yrktest::freePort();
    zmq::context_t context;
    zmq::socket_t squatter(context, zmq::socket_type::pub);
    squatter.bind("tcp://" + yrktest::authority(port));
    using Traits = vek::qam::QamTypeTraits<vorel::AltAz, true>;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(qam->getPublisher(Traits::libraryName, Traits::name, "yrk://" + yrktest::authority(port) + "/a", {}, {}),
                 vek::qam::QamException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// close lets go of the endpoint's socket, which the publisher shares with the
// core: the idle endpoint closes and its port is free for anyone again.
TEST(PluginPublisherLifetime, ClosedPublisherFreesItsEndpoint) {
    vek::qam::ZocFactory factory;
    auto qam = factory.getQam("yrk://127.0.0.1");
    const int port = yrktest::freePort();
    using Traits = vek::qam::QamTypeTraits<vorel::AltAz, true>;
    std::unique_ptr<vek::qam::ps::Publisher<vorel::AltAz>> publisher(static_cast<vek::qam::ps::Publisher<vorel::AltAz>*>(
        qam->getPublisher(Traits::libraryName, Traits::name, "yrk://" + yrktest::authority(port) + "/a", {}, {})));
    // A single publish with a default entity puts the endpoint in use, and canBind then confirms
    // the port is held.
    publisher->publish(*publisher->createDataEntity(), 100ms);
    EXPECT_FALSE(yrktest::canBind(port));
    publisher->close();
    // becomesFree allows up to 5 s for the port to become free after close.
    EXPECT_TRUE(yrktest::becomesFree(port, 5s));
}

// A publisher destroyed without close still hands over what it published,
// even when its publications still wait in the core as it goes: nothing of it
// may be lost to the core's sweep of dead registrations.
TEST(PluginPublisherLifetime, DestroyedWithoutCloseDeliversEverythingPublished) {
    constexpr int publications = 1500;  // what the core's hub holds without refusing
    vek::qam::ZocFactory factory;
    auto qam = factory.getQam("yrk://127.0.0.1");
    auto& yrk = static_cast<vek::qam::YrkQam&>(*qam);
    const int port = yrktest::freePort();
    const std::string path = "/vorel/lifetime";
    zmq::socket_t sub(yrk.context(), zmq::socket_type::sub);
    // Linger 0 keeps socket close from waiting at test end, and rcvhwm 0 removes ZeroMQ's receive
    // limit so none of the 1500 publications is dropped on the subscriber's side.
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvhwm, 0);
    sub.set(zmq::sockopt::subscribe, vek::qam::util::createFrame0(vek::qam::util::topicNameHash(path)));
    yrktest::SocketMonitor monitor(yrk.context(), sub, ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    sub.connect("tcp://" + yrktest::authority(port));

    using Traits = vek::qam::QamTypeTraits<vorel::AltAz, true>;
    std::unique_ptr<vek::qam::ps::Publisher<vorel::AltAz>> publisher(static_cast<vek::qam::ps::Publisher<vorel::AltAz>*>(
        qam->getPublisher(Traits::libraryName, Traits::name, "yrk://" + yrktest::authority(port) + path, {},
                          {{"yrk.ps.slowJoinerDelayMs", "300"}})));
    ASSERT_TRUE(monitor.waitFor(ZMQ_EVENT_HANDSHAKE_SUCCEEDED));
    std::this_thread::sleep_for(200ms);  // the subscription reaches the endpoint
    auto entity = publisher->createDataEntity();

    // The core's event thread is held in another entity's event while the
    // publisher publishes and goes, so its publications are still in the core.
    std::promise<void> held, release;
    auto released = release.get_future().share();
    auto holder = std::make_shared<yrktest::RecordingHandler>();
    holder->reading = yrktest::RecordingHandler::Reading::EveryWaitingMessage;
    // On REGISTERED the handler signals held and then blocks the core's event thread until release
    // is set.
    holder->onEvent = [&](vek::qam::YrkQamEvent event, std::shared_ptr<zmq::socket_t>&) {
        if (event == vek::qam::REGISTERED) {
            held.set_value();
            released.wait();
        }
    };
    auto holderDealer = yrk.createDealer();
    // A client registration on an unrelated authority and path exists only to produce the
    // REGISTERED event that holds the event thread.
    yrk.registerClient(vek::qam::util::getSocketIdentity(*holderDealer),
                       vek::qam::Uri("yrk://" + yrktest::authority(yrktest::freePort()) + "/hold"), holder, {});
    // Within 5 s the event thread must be blocked; from here on, publications can only queue up in
    // the core.
    ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);
    // Setting Alt to i makes each publication's data differ; the 5000 ms timeout covers the time
    // they spend waiting in the core.
    for (int i = 0; i < publications; ++i) {
        entity->setAlt(i);
        publisher->publish(*entity, 5000ms);
    }
    // The publisher is destroyed without close while its publications are still queued, and only
    // then is the event thread released.
    publisher.reset();
    release.set_value();

    int received = 0;
    yrktest::Message frames;
    // Counting stops at the first gap of 1000 ms, and the count must equal publications exactly,
    // so both losses and duplicates fail the test.
    while (yrktest::receiveMessage(sub, frames, 1000ms))
        ++received;
    EXPECT_EQ(received, publications);
}

}  // namespace
