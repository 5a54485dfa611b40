// The three-frame publication: refusals, back-off schedule, unfinished
// messages. A scripted socket records the frames it takes and a virtual clock
// advances only when the writer sleeps.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qam/ps/internal/YrkPublicationWriter.h"
#include "qam/testing/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using vek::qam::ps::internal::YrkPublicationWriter;

enum class Outcome { Take, WouldBlock, Error, Interrupted };

struct VirtualTime {
    std::chrono::milliseconds now{0};
    std::vector<std::chrono::milliseconds> sleeps;
    int reads = 0;
};

struct VirtualClock {
    using time_point = std::chrono::system_clock::time_point;
    VirtualTime* time;
    time_point now() const {
        ++time->reads;
        return time_point(time->now);
    }
    void sleepFor(std::chrono::milliseconds d) const {
        time->sleeps.push_back(d);
        time->now += d;
    }
};

// Takes or refuses each frame as scripted (takes when the script is empty) and
// assembles the taken frames into messages.
struct ScriptedSocket {
    std::deque<Outcome> script;
    Outcome otherwise = Outcome::Take;
    VirtualTime* time = nullptr;
    std::vector<std::chrono::milliseconds> sendTimes;
    std::vector<std::vector<std::string>> messages;
    std::vector<std::string> current;

    zmq::send_result_t take(const void* data, std::size_t size, zmq::send_flags flags) {
        sendTimes.push_back(time ? time->now : 0ms);
        Outcome outcome = otherwise;
        if (!script.empty()) {
            outcome = script.front();
            script.pop_front();
        }
        if (outcome == Outcome::WouldBlock)
            return {};
        if (outcome == Outcome::Error || outcome == Outcome::Interrupted) {
            errno = outcome == Outcome::Error ? ENOTSUP : EINTR;
            throw zmq::error_t();
        }
        current.emplace_back(static_cast<const char*>(data), size);
        if ((static_cast<int>(flags) & ZMQ_SNDMORE) == 0) {
            messages.push_back(current);
            current.clear();
        }
        return size;
    }
    zmq::send_result_t send(zmq::const_buffer buffer, zmq::send_flags flags) {
        return take(buffer.data(), buffer.size(), flags);
    }
    zmq::send_result_t send(zmq::message_t& message, zmq::send_flags flags) {
        return take(message.data(), message.size(), flags);
    }
};

struct WriterFixture : ::testing::Test {
    const std::string topicFrame = std::string("TOPIC\0\1", 7);
    const std::string header = "HEADER";
    log4cplus::Logger logger = log4cplus::Logger::getInstance("zoc.qam.yrk.publisher");
    VirtualTime time;
    ScriptedSocket socket;
    vek::qam::testing::LogCapture logs;
    int serialisations = 0;

    void SetUp() override { socket.time = &time; }

    // Publishes "DATA<n>" (n counts serialisations) with the given timeout.
    void publish(std::chrono::milliseconds timeout, bool serialisable = true) {
        YrkPublicationWriter<ScriptedSocket, VirtualClock> writer(socket, topicFrame, logger, VirtualClock{&time});
        publishWith(writer, timeout, serialisable);
    }
    template <class Writer>
    void publishWith(Writer& writer, std::chrono::milliseconds timeout, bool serialisable = true) {
        const auto start = VirtualClock{&time}.now();
        writer.send(
            header,
            [&](zmq::message_t& frame) {
                const std::string data = "DATA" + std::to_string(++serialisations);
                frame.rebuild(data.data(), data.size());
                return serialisable;
            },
            start, vek::qam::ps::internal::deadlineAfter(start, timeout));
    }
    std::size_t errorLines(const std::string& text) { return logs.find("zoc.qam.yrk.publisher", text).size(); }
};

TEST_F(WriterFixture, AcceptedFramesFormOneMessageOfThreeFrames) {
    publish(0ms);
    ASSERT_EQ(socket.messages.size(), 1u);
    EXPECT_EQ(socket.messages[0], (std::vector<std::string>{topicFrame, header, "DATA1"}));
    EXPECT_TRUE(time.sleeps.empty());
}

// A socket that refuses everything: attempts at the start and after sleeps of
// 1, 2, 4, ... ms, each cut to the whole milliseconds left; the deadline
// itself still allows an attempt; then "timeout".
TEST_F(WriterFixture, RefusingSocketIsRetriedOnADoublingScheduleUntilTheTimeout) {
    struct Case {
        std::chrono::milliseconds timeout;
        std::vector<long> attemptsAt;
    };
    for (const auto& c : {Case{100ms, {0, 1, 3, 7, 15, 31, 63, 100}}, Case{0ms, {0}}, Case{3ms, {0, 1, 3}},
                          Case{10ms, {0, 1, 3, 7, 10}}}) {
        for (const Outcome refusal : {Outcome::WouldBlock, Outcome::Error}) {
            time = {};
            socket = {};
            socket.time = &time;
            socket.otherwise = refusal;
            logs.clear();
            EXPECT_THROW(
                {
                    try {
                        publish(c.timeout);
                    } catch (const vek::qam::TimeoutException& e) {
                        EXPECT_STREQ(e.what(), "timeout");
                        throw;
                    }
                },
                vek::qam::TimeoutException);
            std::vector<long> at;
            for (auto t : socket.sendTimes)
                at.push_back(t.count());
            EXPECT_EQ(at, c.attemptsAt) << "timeout " << c.timeout.count();
            EXPECT_EQ(errorLines("Sending first fragment (topicIdFrame) failed: code:"), c.attemptsAt.size());
            EXPECT_TRUE(socket.messages.empty());
        }
    }
}

// Without a start the writer reads the clock only at the first refusal, and
// the timeout runs from that reading: here the first serialisation takes
// 5 ms of the clock's time. Times are those of each frame handed over.
TEST_F(WriterFixture, WithoutAStartTheTimeoutRunsFromTheFirstRefusal) {
    struct Case {
        std::optional<std::chrono::milliseconds> start;
        std::deque<Outcome> script;
        Outcome otherwise;
        std::vector<long> attemptsAt;
        bool timesOut;
        int clockReads;
    };
    for (const auto& c : {
             Case{std::nullopt, {}, Outcome::Take, {5, 5, 5}, false, 0},
             Case{std::nullopt, {}, Outcome::WouldBlock, {5, 6, 8, 12, 15}, true, 5},
             Case{0ms, {}, Outcome::WouldBlock, {5, 6, 8, 10}, true, 3},
             Case{std::nullopt, {Outcome::Take, Outcome::Error}, Outcome::Take, {5, 5, 6, 6}, false, 2},
         }) {
        time = {};
        socket = {};
        socket.time = &time;
        socket.script = c.script;
        socket.otherwise = c.otherwise;
        YrkPublicationWriter<ScriptedSocket, VirtualClock> writer(socket, topicFrame, logger, VirtualClock{&time});
        int attempts = 0;
        std::optional<VirtualClock::time_point> start;
        if (c.start)
            start = VirtualClock::time_point(*c.start);
        bool timedOut = false;
        try {
            writer.send(
                header,
                [&](zmq::message_t& frame) {
                    if (++attempts == 1)
                        time.now += 5ms;
                    frame.rebuild(4);
                    return true;
                },
                start, 10ms);
        } catch (const vek::qam::TimeoutException&) {
            timedOut = true;
        }
        std::vector<long> at;
        for (auto t : socket.sendTimes)
            at.push_back(t.count());
        EXPECT_EQ(at, c.attemptsAt) << c.attemptsAt.size();
        EXPECT_EQ(timedOut, c.timesOut) << c.attemptsAt.size();
        EXPECT_EQ(time.reads, c.clockReads) << c.attemptsAt.size();
    }
}

TEST_F(WriterFixture, RefusalIsLoggedWithItsCodeAndText) {
    struct Case {
        std::deque<Outcome> script;
        std::string line;
    };
    const std::string wouldBlock = "code:" + std::to_string(EAGAIN) + " msg:" + zmq_strerror(EAGAIN);
    const std::string error = "code:" + std::to_string(ENOTSUP) + " msg:" + zmq_strerror(ENOTSUP);
    for (const auto& c : {
             Case{{Outcome::WouldBlock}, "Sending first fragment (topicIdFrame) failed: " + wouldBlock},
             Case{{Outcome::Error}, "Sending first fragment (topicIdFrame) failed: " + error},
             Case{{Outcome::Take, Outcome::WouldBlock}, "Sending yrkHeaderFrame and yrkDataEntity failed: " + wouldBlock},
             Case{{Outcome::Take, Outcome::Take, Outcome::Error},
                  "Sending yrkHeaderFrame and yrkDataEntity failed: " + error},
         }) {
        logs.clear();
        socket = {};
        socket.script = c.script;
        publish(100ms);
        const auto lines = logs.find("zoc.qam.yrk.publisher", "failed: ");
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0].message, c.line);
        EXPECT_EQ(lines[0].level, log4cplus::ERROR_LOG_LEVEL);
    }
}

// A frame refused after the socket took the first one: the retry finishes that
// message (same header, data serialised again) instead of starting another
// one inside it, so the reader gets exactly three frames.
TEST_F(WriterFixture, RetryFinishesAHalfSentMessage) {
    for (const std::size_t refused : {1u, 2u}) {
        socket = {};
        socket.time = &time;
        serialisations = 0;
        socket.script.assign(refused, Outcome::Take);
        socket.script.push_back(Outcome::Error);
        socket.script.push_back(Outcome::WouldBlock);
        publish(100ms);
        ASSERT_EQ(socket.messages.size(), 1u);
        EXPECT_EQ(socket.messages[0], (std::vector<std::string>{topicFrame, header, "DATA3"})) << refused;
        EXPECT_TRUE(socket.current.empty());
    }
}

// A signal that interrupts a send is no refusal: the same frame is sent again
// at once, with no back-off, no error logged and no serialisation repeated,
// even with no time left; that holds for the frames closing a message too.
TEST_F(WriterFixture, InterruptedFramesAreSentAgainAtOnce) {
    using O = Outcome;
    struct Case {
        const char* name;
        std::deque<Outcome> script;
    } cases[] = {
        {"first frame", {O::Interrupted}},
        {"header", {O::Take, O::Interrupted}},
        {"data", {O::Take, O::Take, O::Interrupted}},
        {"every frame, several times", {O::Interrupted, O::Interrupted, O::Take, O::Interrupted, O::Take,
                                        O::Interrupted, O::Interrupted}},
    };
    for (const auto& c : cases) {
        socket = {};
        socket.time = &time;
        time = {};
        serialisations = 0;
        logs.clear();
        socket.script = c.script;
        publish(0ms);
        ASSERT_EQ(socket.messages.size(), 1u) << c.name;
        EXPECT_EQ(socket.messages[0], (std::vector<std::string>{topicFrame, header, "DATA1"})) << c.name;
        EXPECT_TRUE(time.sleeps.empty()) << c.name;
        EXPECT_EQ(errorLines("failed"), 0u) << c.name;
    }
    // Closing off a message left unfinished at the deadline.
    socket = {};
    socket.time = &time;
    YrkPublicationWriter<ScriptedSocket, VirtualClock> writer(socket, topicFrame, logger, VirtualClock{&time});
    socket.script = {O::Take, O::WouldBlock, O::Interrupted, O::Interrupted, O::Take, O::Interrupted};
    EXPECT_THROW(publishWith(writer, 0ms), vek::qam::TimeoutException);
    EXPECT_EQ(writer.unfinishedFrames(), 0);
    ASSERT_EQ(socket.messages.size(), 1u);
    EXPECT_EQ(socket.messages[0], (std::vector<std::string>{topicFrame, "", "", ""}));
}

// A message still unfinished at the deadline is closed with empty frames to
// four frames, which every reader drops; the next publication stands alone.
TEST_F(WriterFixture, MessageUnfinishedAtTheDeadlineIsClosedBeforeTheNextOne) {
    YrkPublicationWriter<ScriptedSocket, VirtualClock> writer(socket, topicFrame, logger, VirtualClock{&time});
    socket.script = {Outcome::Take, Outcome::WouldBlock};
    EXPECT_THROW(publishWith(writer, 0ms), vek::qam::TimeoutException);
    EXPECT_EQ(writer.unfinishedFrames(), 0);
    publishWith(writer, 0ms);
    ASSERT_EQ(socket.messages.size(), 2u);
    EXPECT_EQ(socket.messages[0], (std::vector<std::string>{topicFrame, "", "", ""}));
    EXPECT_EQ(socket.messages[1], (std::vector<std::string>{topicFrame, header, "DATA2"}));
}

// When even the closing frames are refused, the writer closes the message
// before the first frame of the next publication.
TEST_F(WriterFixture, UnfinishedMessageThatCannotBeClosedAtOnceIsClosedLater) {
    YrkPublicationWriter<ScriptedSocket, VirtualClock> writer(socket, topicFrame, logger, VirtualClock{&time});
    socket.script = {Outcome::Take, Outcome::Take, Outcome::Error, Outcome::Error};
    EXPECT_THROW(publishWith(writer, 0ms), vek::qam::TimeoutException);
    EXPECT_EQ(writer.unfinishedFrames(), 2);
    EXPECT_EQ(errorLines("Closing an unfinished publication failed: "), 1u);
    socket.script = {Outcome::WouldBlock};  // the next publication's first try
    publishWith(writer, 10ms);
    ASSERT_EQ(socket.messages.size(), 2u);
    EXPECT_EQ(socket.messages[0], (std::vector<std::string>{topicFrame, header, "", ""}));
    EXPECT_EQ(socket.messages[1], (std::vector<std::string>{topicFrame, header, "DATA3"}));
    EXPECT_EQ(writer.unfinishedFrames(), 0);
}

TEST_F(WriterFixture, SerialisationFailureEndsThePublicationWithoutRetry) {
    try {
        publish(100ms, false);
        ADD_FAILURE();
    } catch (const vek::qam::TimeoutException&) {
        ADD_FAILURE() << "timeout instead of the serialisation failure";
    } catch (const vek::qam::QamException& e) {
        EXPECT_STREQ(e.what(), "Yrk data entity failed to serialize");
    }
    EXPECT_EQ(serialisations, 1);
    EXPECT_TRUE(socket.sendTimes.empty());
    EXPECT_EQ(errorLines("Yrk data entity failed to serialize"), 1u);
}

// Serialisation that throws on a retry, after the socket took part of the
// message: the part is closed off before the exception leaves, and the next
// publication stands alone.
TEST_F(WriterFixture, SerialisationThatThrowsOnARetryClosesTheHalfSentMessage) {
    YrkPublicationWriter<ScriptedSocket, VirtualClock> writer(socket, topicFrame, logger, VirtualClock{&time});
    for (const std::size_t taken : {1u, 2u}) {
        socket = {};
        socket.time = &time;
        socket.script.assign(taken, Outcome::Take);
        socket.script.push_back(Outcome::WouldBlock);
        int attempts = 0;
        EXPECT_THROW(writer.send(
                         header,
                         [&](zmq::message_t& frame) {
                             if (++attempts == 2)
                                 throw std::runtime_error("out of memory");
                             frame.rebuild(4);
                             return true;
                         },
                         VirtualClock{&time}.now(), VirtualClock{&time}.now() + 100ms),
                     std::runtime_error);
        EXPECT_EQ(writer.unfinishedFrames(), 0) << taken;
        publishWith(writer, 0ms);
        ASSERT_EQ(socket.messages.size(), 2u) << taken;
        EXPECT_EQ(socket.messages[0].size(), 4u) << "closed off: every reader drops it";
        EXPECT_EQ(socket.messages[1], (std::vector<std::string>{topicFrame, header, "DATA" + std::to_string(serialisations)}));
    }
}

TEST(PublicationDeadline, SaturatesInsteadOfOverflowing) {
    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(vek::qam::ps::internal::deadlineAfter(now, std::chrono::milliseconds::max()),
              std::chrono::system_clock::time_point::max());
    EXPECT_EQ(vek::qam::ps::internal::deadlineAfter(now, 5ms), now + 5ms);
}

}  // namespace
