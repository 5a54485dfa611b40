// Publications crafted on a raw ZeroMQ PUB: the subscribers refuse what is not
// a well-formed publication of their topic and type, log why, and go on
// receiving.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/loglevel.h>
#include <zmq.hpp>

#include "VorelTestTypes.h"
#include "YrkTestSupport.h"
#include "qam/Uri.h"
#include "qam/ZocFactory.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/MrvSubscriber.h"
#include "qam/ps/Subscriber.h"
#include "qam/testing/LogCapture.h"
#include "qam/util/YrkFrames.h"
#include "yrk.pb.h"

using namespace std::chrono_literals;
using vek::qam::ZocFactory;
using vek::qam::ps::DataEvent;
using vek::qam::ps::DataEventFilter;
using vek::qam::testing::LogCapture;
using Frames = std::vector<std::string>;

namespace {

// Type hashes put in crafted headers: altAzHash is the one the AltAz subscribers accept and
// raDecHash is a foreign one. The expected log texts below show them as signed 32-bit numbers.
constexpr std::uint32_t altAzHash = 0x9ee2e95f;
constexpr std::uint32_t raDecHash = 0xe65bcd1a;
// Source time of the last publication of a test. Joining copies use 1.0 and crafted samples use
// 1.5 or 7.0, so seeing this value marks the end of what the test sent.
constexpr double sentinelTime = 42.0;
// Only WARN and ERROR lines of this logger are counted, so lines from other loggers never affect a
// case.
const char* const subscriberLogger = "zoc.qam.yrk.subscriber";

// The default timestamp 1.5 lets the queued test tell the crafted sample apart from joining copies
// and from the sentinel.
std::string header(std::uint32_t typeHash, double timestamp = 1.5) {
    vek::qam::yrk::rr::YrkHeader h;
    h.set_typehash(typeHash);
    h.set_timestamp(timestamp);
    return h.SerializeAsString();
}

// Sets only the timestamp, so the subscriber reads the type hash as 0, as the
// HeaderWithoutTypeHash message expects.
std::string headerWithoutHash() {
    vek::qam::yrk::rr::YrkHeader h;
    h.set_timestamp(1.5);
    return h.SerializeAsString();
}

std::string altAz(int seed) { return yrktest::filledMessage("AltAz", seed); }

// Each refusal is expected to give exactly one matching line, so callers compare this count with 1
// or with a case's count.
std::size_t countLines(const LogCapture& logs, const std::string& text) {
    return logs.find(subscriberLogger, text).size();
}

// A raw PUB bound where the subscribers of a URI connect, sending a valid
// publication until a subscriber has received it.
class CraftedFrames : public ::testing::Test {
protected:
    // The topic frame is derived from the URI's path as a subscriber would derive it, so valid
    // publications carry the frame the subscriber expects. Linger 0 lets teardown close the socket
    // without waiting on unsent messages.
    void SetUp() override {
        port = yrktest::freePort();
        uri = yrktest::uriOf(port, "crafted/AltAz");
        topic = vek::qam::util::createFrame0(vek::qam::util::topicNameHash(vek::qam::Uri(uri).path()));
        pub.set(zmq::sockopt::linger, 0);
        pub.bind("tcp://127.0.0.1:" + std::to_string(port));
    }

    // Every frame but the last carries sndmore, so the frames leave as a single multipart message;
    // an empty list sends nothing.
    void send(const Frames& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            pub.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    }

    Frames valid(int seed, double timestamp) { return {topic, header(altAzHash, timestamp), altAz(seed)}; }

    // Sends valid publications until subscriber has one, then empties its queue.
    void joinQueued(vek::qam::ps::Subscriber<vorel::AltAz>& subscriber) {
        // Messages sent before the subscription reaches the PUB are dropped, so each attempt sends
        // a new copy until one arrives.
        std::vector<std::shared_ptr<DataEvent<vorel::AltAz>>> events;
        ASSERT_TRUE(yrktest::eventually([&] {
            send(valid(0, 1.0));
            return subscriber.readDataEvents(DataEventFilter<vorel::AltAz>(), events, 1, 50ms) > 0;
        }));
        // Copies sent before the first one was read may still be in flight, so the pause lets them
        // land before the drain.
        std::this_thread::sleep_for(100ms);
        subscriber.read(0);
    }

    // The events up to and including the sentinel publication sent after frames.
    std::vector<std::shared_ptr<DataEvent<vorel::AltAz>>> sendThenSentinel(
        vek::qam::ps::Subscriber<vorel::AltAz>& subscriber, const Frames& frames) {
        // The sentinel follows the crafted frames on the same connection, and ZeroMQ keeps their
        // order. Once it arrives, the crafted message has been processed.
        send(frames);
        send(valid(9, sentinelTime));
        std::vector<std::shared_ptr<DataEvent<vorel::AltAz>>> events;
        // The outcome of eventually is not asserted here; callers check that the last event is the
        // sentinel, and that check reports a subscriber that stopped receiving.
        yrktest::eventually([&] {
            subscriber.readDataEvents(DataEventFilter<vorel::AltAz>(), events, 0, 50ms);
            return !events.empty() && events.back()->getSourceTimestamp() == sentinelTime;
        });
        return events;
    }

    int port = 0;
    std::string uri;
    std::string topic;
    // Declared before pub, so the context is destroyed after the socket it owns.
    zmq::context_t context;
    zmq::socket_t pub{context, zmq::socket_type::pub};
    ZocFactory factory;
};

// One crafted message for the queued subscriber: frames builds it from the fixture's topic frame,
// and the other fields say what the logs and queue must show.
struct QueuedCase {
    std::string name;
    std::function<Frames(const std::string& topic)> frames;
    std::vector<std::string> errors;  // each logged once at ERROR
    std::size_t topicMismatches;      // "Topic Id mismatch" lines (the core drops what a read leaves of a message)
    bool queued;                      // the crafted sample reaches the queue
};

// Prefix of the ERROR line for a refused message. Cases that expect only this prefix check that
// the line appears but not its reason.
const std::string failed = "Failed to process message. msg:";
const std::string mismatch = "Topic Id mismatch on received frame, expected: ";

// A topic frame of the subscribed topic plus "x" passes ZeroMQ's prefix filter, so it reaches the
// subscriber, which refuses it with one mismatch line and no ERROR. A foreign or absent type hash,
// a missing frame, or a frame that fails to parse each give one ERROR. A fourth frame still lets
// the sample be queued.
std::vector<QueuedCase> queuedCases() {
    // In the hash texts the subscriber's own hash comes first and the received one second:
    // altAzHash prints as -1629296289, raDecHash as -430191334, and a header without a hash as 0.
    return {
        {"ForeignTopicOfSamePrefix",
         [](const std::string& t) { return Frames{t + "x", header(altAzHash), altAz(3)}; }, {}, 1, false},
        {"ForeignTypeHash", [](const std::string& t) { return Frames{t, header(raDecHash), altAz(3)}; },
         {failed + "Remote data entity type hash does not match (-1629296289 != -430191334)."}, 0, false},
        {"HeaderWithoutTypeHash", [](const std::string& t) { return Frames{t, headerWithoutHash(), altAz(3)}; },
         {failed + "Remote data entity type hash does not match (-1629296289 != 0)."}, 0, false},
        {"TopicFrameOnly", [](const std::string& t) { return Frames{t}; }, {failed}, 0, false},
        {"TwoFrames", [](const std::string& t) { return Frames{t, header(altAzHash)}; }, {failed}, 0, false},
        {"TwoFramesForeignHash", [](const std::string& t) { return Frames{t, header(raDecHash)}; },
         {failed + "Remote data entity type hash does not match (-1629296289 != -430191334)."}, 0, false},
        {"FourFrames", [](const std::string& t) { return Frames{t, header(altAzHash), altAz(3), "extra"}; }, {}, 0,
         true},
        {"GarbageHeader", [](const std::string& t) { return Frames{t, std::string("\xff\xff\xff\x0f", 4), altAz(3)}; },
         {failed + "Parsing yrkHeader failed for YrkSubscriber socket:"}, 0, false},
        {"GarbageData", [](const std::string& t) { return Frames{t, header(altAzHash), std::string("\x0a\xff", 2)}; },
         {failed + "Parsing yrkDataEntity failed for YrkSubscriber socket:"}, 0, false},
        {"DataWithoutRequiredFields", [](const std::string& t) { return Frames{t, header(altAzHash), ""}; },
         {failed + "Parsing yrkDataEntity failed for YrkSubscriber socket:"}, 0, false},
    };
}

// gtest builds a fresh fixture for each case, so every case has its own port, PUB socket and
// factory.
class QueuedSubscriberFrames : public CraftedFrames, public ::testing::WithParamInterface<QueuedCase> {};

TEST_P(QueuedSubscriberFrames, RefusesWhatIsNoPublicationOfItsTopicAndKeepsReceiving) {
    const auto& c = GetParam();
    // No properties are given, so the type hash check stays on; the foreign-hash cases rely on
    // that.
    auto subscriber = factory.getSubscriber<vorel::AltAz>(uri, {}, {});
    joinQueued(*subscriber);

    // Capture starts after joining, so only lines caused by the crafted message and the sentinel
    // are counted.
    LogCapture logs;
    const auto events = sendThenSentinel(*subscriber, c.frames(topic));

    // Asserted first because back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()->getSourceTimestamp(), sentinelTime) << "the subscriber stopped receiving";
    // Joining copies were drained and the sentinel carries 42.0, so only crafted samples carry
    // 1.5.
    std::size_t crafted = 0;
    for (const auto& event : events) {
        crafted += event->getSourceTimestamp() == 1.5;
    }
    EXPECT_EQ(crafted, c.queued ? 1u : 0u);
    for (const auto& text : c.errors) {
        EXPECT_EQ(countLines(logs, text), 1u) << text;
    }
    EXPECT_EQ(countLines(logs, mismatch), c.topicMismatches);
    // Every WARN or worse line must be an expected one. For example, ForeignTypeHash allows 1
    // error plus 0 mismatches, and ForeignTopicOfSamePrefix allows 0 plus 1.
    std::size_t errors = 0;
    for (const auto& line : logs.lines()) {
        errors += line.logger == subscriberLogger && line.level >= log4cplus::WARN_LOG_LEVEL;
    }
    EXPECT_EQ(errors, c.errors.size() + c.topicMismatches);
}

// Names each instance after its case rather than its index, such as .../TwoFrames.
INSTANTIATE_TEST_SUITE_P(Crafted, QueuedSubscriberFrames, ::testing::ValuesIn(queuedCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(CraftedFrames, ForeignTopicMismatchNamesBothFramesInHex) {
    auto subscriber = factory.getSubscriber<vorel::AltAz>(uri, {}, {});
    joinQueued(*subscriber);
    LogCapture logs;
    sendThenSentinel(*subscriber, {topic + "x", header(altAzHash), altAz(3)});
    // Both topic frames go through hexStr, and the line must hold the expected frame before the
    // received one.
    const std::string expected = mismatch + vek::qam::util::hexStr(topic) +
                                 " received: " + vek::qam::util::hexStr(topic + "x");
    EXPECT_EQ(countLines(logs, expected), 1u);
}

// With yrk.ps.disableTypeHashCheck set to true, a header carrying raDecHash no longer stops the
// sample.
TEST_F(CraftedFrames, DisabledTypeHashCheckAcceptsAForeignHash) {
    auto subscriber = factory.getSubscriber<vorel::AltAz>(uri, {}, {{"yrk.ps.disableTypeHashCheck", "true"}});
    joinQueued(*subscriber);
    LogCapture logs;
    const auto events = sendThenSentinel(*subscriber, {topic, header(raDecHash, 7.0), altAz(3)});
    // Two events: the crafted sample and the sentinel, since joinQueued drained the joining
    // copies.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->getSourceTimestamp(), 7.0);
    std::string diff;
    EXPECT_TRUE(yrktest::sameMessage("AltAz", yrktest::bytesOf(*events[0]->getData()), altAz(3), &diff)) << diff;
    EXPECT_EQ(countLines(logs, failed), 0u);
}

// The most-recent-value subscriber: a foreign topic passes silently, every
// other refusal is logged, and the stored value is only ever a valid one.
struct MrvCase {
    std::string name;
    std::function<Frames(const std::string& topic)> frames;
    std::string error;  // empty: no WARN or ERROR line at all
};

// Unlike the queued subscriber, this one logs nothing for a foreign topic, and its parse errors
// name "subscriber socket" instead of "YrkSubscriber socket".
std::vector<MrvCase> mrvCases() {
    return {
        {"ForeignTopicOfSamePrefix", [](const std::string& t) { return Frames{t + "x", header(altAzHash), altAz(3)}; },
         ""},
        {"ForeignTypeHash", [](const std::string& t) { return Frames{t, header(raDecHash), altAz(3)}; },
         failed + "Remote data entity type hash does not match (-1629296289 != -430191334)."},
        {"TwoFrames", [](const std::string& t) { return Frames{t, header(altAzHash)}; }, failed},
        {"GarbageHeader", [](const std::string& t) { return Frames{t, std::string("\xff\xff\xff\x0f", 4), altAz(3)}; },
         failed + "Parsing yrkHeader failed for subscriber socket:"},
        {"GarbageData", [](const std::string& t) { return Frames{t, header(altAzHash), std::string("\x0a\xff", 2)}; },
         failed + "Parsing yrkDataEntity failed for subscriber socket:"},
    };
}

class MrvSubscriberFrames : public CraftedFrames, public ::testing::WithParamInterface<MrvCase> {};

TEST_P(MrvSubscriberFrames, KeepsTheLastValidValue) {
    const auto& c = GetParam();
    auto mrv = factory.getMrvSubscriber<vorel::AltAz>(uri, {}, {});
    std::string diff;
    // True only if exactly one value is stored and it equals the AltAz built from seed; diff keeps
    // the last difference for the failure message.
    auto holds = [&](int seed) {
        auto values = mrv->readMostRecent(0ms);
        return values.size() == 1 && yrktest::sameMessage("AltAz", yrktest::bytesOf(*values[0]), altAz(seed), &diff);
    };
    // Resends seed 1 until it is stored, which also waits out the PUB/SUB join.
    ASSERT_TRUE(yrktest::eventually([&] {
        send(valid(1, 1.0));
        return holds(1);
    }));

    LogCapture logs;
    send(c.frames(topic));
    // Seed 2 follows the crafted frames on the same connection, so its becoming the stored value
    // shows the subscriber kept receiving.
    send({topic, header(altAzHash), altAz(2)});
    ASSERT_TRUE(yrktest::eventually([&] { return holds(2); })) << diff;

    // At most one WARN or worse line is allowed, and only when the case expects an error; that
    // line must be the expected one.
    std::size_t warnings = 0;
    for (const auto& line : logs.lines()) {
        warnings += line.logger == subscriberLogger && line.level >= log4cplus::WARN_LOG_LEVEL;
    }
    if (c.error.empty()) {
        EXPECT_EQ(warnings, 0u);
    } else {
        EXPECT_EQ(countLines(logs, c.error), 1u) << c.error;
        EXPECT_EQ(warnings, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Crafted, MrvSubscriberFrames, ::testing::ValuesIn(mrvCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
