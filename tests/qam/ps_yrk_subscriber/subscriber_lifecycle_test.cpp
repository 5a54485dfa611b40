// Registration, events, close and destruction of the YRK subscribers, and the
// decisions of their receive paths, against a scripted YRK core.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/loglevel.h>

#include "FakeSubscriberCore.h"
#include "SampleType.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/ps/YrkSubscriberFactory.h"
#include "qam/testing/LogCapture.h"
#include "qam/util/Time.h"
#include "qam/util/YrkFrames.h"
#include "yrk.pb.h"

using namespace std::chrono_literals;
using sample::Level;
using sample::LevelImpl;
using vek::qam::IllegalStateException;
using vek::qam::QamException;
using vek::qam::testing::LogCapture;
namespace ps = vek::qam::ps;

namespace {

// The path /plant/level is hashed into the topic frame, and the nonzero port passes checkYrkUri.
const std::string uriText = "yrk://127.0.0.1:5555/plant/level";
// The logger the subscribers write to; every log assertion filters on it.
const char* const subscriberLogger = "zoc.qam.yrk.subscriber";

class Subscribers : public ::testing::Test {
public:
    // The fake's State outlives each test, so each test starts from the default script, with both
    // confirmations on and nothing recorded.
    void SetUp() override { fake::reset(); }

    // Creation throws if no REGISTERED arrives, as TimeoutTest shows; with the default script it
    // gets the one that registerSubscriber posts.
    std::unique_ptr<ps::Subscriber<Level>> queued(const vek::qam::Qam::PsQosList& qos = {},
                                                   const vek::qam::Qam::Properties& properties = {}) {
        return std::unique_ptr<ps::Subscriber<Level>>(
            ps::createYrkSubscriber<Level, LevelImpl>(vek::qam::Uri(uriText), qos, properties, core));
    }

    std::unique_ptr<ps::MrvSubscriber<Level>> mrv(const vek::qam::Qam::PsQosList& qos = {}) {
        return std::unique_ptr<ps::MrvSubscriber<Level>>(
            ps::createYrkMrvSubscriber<Level, LevelImpl>(vek::qam::Uri(uriText), qos, {}, core));
    }

    // The frame a subscriber of uriText accepts: the hash of /plant/level, to which createFrame0
    // adds the version, 8 bytes in all.
    std::string topic() const {
        return vek::qam::util::createFrame0(vek::qam::util::topicNameHash(vek::qam::Uri(uriText).path()));
    }

    // The default type hash equals YrkTypeHash<Level>::value, so this header passes the
    // subscriber's type check.
    static std::string header(double timestamp, std::uint32_t typeHash = 0xfeedc0de) {
        vek::qam::yrk::rr::YrkHeader h;
        h.set_timestamp(timestamp);
        h.set_typehash(typeHash);
        return h.SerializeAsString();
    }

    // One publication of value with the given source time, read by the subscriber.
    void publish(double value, double timestamp = 1000.0) {
        // deliver blocks until the subscriber's events callback has returned, so the sample has
        // been read and handled by the time publish returns.
        fake::send({topic(), header(timestamp), LevelImpl::encode(value)});
        fake::deliver(vek::qam::POLLER_READABLE);
    }

    // Uses the same unit as header timestamps; the QoS cases subtract their ages in seconds from
    // it.
    static double now() { return vek::qam::util::timestampToDouble(vek::qam::util::currentTimeMillis()); }

    // Each test gets a new core, but all cores share the fake's single State.
    std::shared_ptr<vek::qam::YrkQam> core = vek::qam::YrkQam::create();
};

// Creation that times out, for both kinds: the factory throws, and neither a
// subscriber nor a live registration is left.
struct TimeoutCase {
    std::string name;
    std::function<void(Subscribers&)> create;
    std::string text;
};

class TimeoutTest : public Subscribers, public ::testing::WithParamInterface<TimeoutCase> {};

// Runs once per kind, and each run is named by its case's name.
TEST_P(TimeoutTest, LeavesNoSubscriberAndNoLiveRegistration) {
    // Without REGISTERED, the factory waits out its timeout and throws.
    fake::reset({.confirmRegistration = false});
    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    try {
        GetParam().create(*this);
        FAIL() << "created without registration";
    } catch (const QamException& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().text);
    }
    // The throw comes only after at least 4.9 seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
    EXPECT_TRUE(logs.contains(subscriberLogger, GetParam().text));
    const auto record = fake::record();
    ASSERT_EQ(record.registrations.size(), 1u);
    // The handler was alive when it registered but is gone after the throw, and the failed
    // creation did not unregister.
    EXPECT_TRUE(record.registrations[0].handlerLive);
    EXPECT_FALSE(fake::lastHandlerAlive());
    EXPECT_TRUE(record.unregistrations.empty());
    // A confirmation that comes too late reaches nobody.
    fake::deliver(vek::qam::REGISTERED);
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, TimeoutTest,
    ::testing::Values(TimeoutCase{"Queued", [](Subscribers& s) { s.queued(); },
                                  "YrkSubscriber did not receive it's subscription socket"},
                      TimeoutCase{"MostRecentValue", [](Subscribers& s) { s.mrv(); },
                                  "YrkMrvSubscriber did not receive it's subscription socket"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Subscribers, QueuedCloseUnregistersOnceAndClosesTheQueue) {
    auto subscriber = queued();
    LogCapture logs;
    subscriber->close();
    auto record = fake::record();
    ASSERT_EQ(record.unregistrations.size(), 1u);
    // Close hands back the subscription socket and unregisters while the subscriber still exists.
    EXPECT_TRUE(record.unregistrations[0].socketGiven);
    EXPECT_TRUE(record.unregistrations[0].handlerLive);
    EXPECT_TRUE(logs.contains(subscriberLogger, "Unregistering YrkSubscriber from QAM: "));
    try {
        subscriber->read(0);
        FAIL() << "read after close";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Subscriber already closed");
    }

    logs.clear();
    // A second close neither unregisters again nor throws; it only warns.
    subscriber->close();
    EXPECT_EQ(fake::record().unregistrations.size(), 1u);
    // On a repeated close the queued kind warns with exactly this text.
    const auto warnings = logs.find(subscriberLogger, "Publisher already closed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log4cplus::WARN_LOG_LEVEL);
}

TEST_F(Subscribers, MostRecentValueCloseUnregistersOnceAndClosesTheStore) {
    auto subscriber = mrv();
    // A stored value does not keep reads open after close.
    publish(2.5);
    subscriber->close();
    auto record = fake::record();
    ASSERT_EQ(record.unregistrations.size(), 1u);
    EXPECT_TRUE(record.unregistrations[0].socketGiven);
    EXPECT_TRUE(record.unregistrations[0].handlerLive);
    try {
        subscriber->readMostRecent(0ms);
        FAIL() << "read after close";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "YrkMrvSubscriber already closed");
    }
    LogCapture logs;
    subscriber->close();
    EXPECT_EQ(fake::record().unregistrations.size(), 1u);
    // On a repeated close the most-recent-value kind logs its own name.
    EXPECT_EQ(logs.find(subscriberLogger, "YrkMrvSubscriber already closed").size(), 1u);
}

// Deleting a subscriber that was never closed withdraws its registration at
// once, without waiting for a confirmation.
TEST_F(Subscribers, DestroyingAnOpenSubscriberWithdrawsItsRegistrationWithoutWaiting) {
    const std::vector<std::pair<std::string, std::function<void()>>> kinds = {
        {"queued", [&] { queued().reset(); }},
        {"most recent value", [&] { mrv().reset(); }},
    };
    for (const auto& [name, createAndDestroy] : kinds) {
        // No UNREGISTERED ever comes, so a destructor that waited for one would stall past the 2
        // second bound.
        fake::reset({.confirmUnregistration = false});
        const auto started = std::chrono::steady_clock::now();
        createAndDestroy();
        // The last reference may go on the core's thread, which is still
        // returning from the registration event.
        while (fake::record().unregistrations.empty() && std::chrono::steady_clock::now() - started < 2s) {
            std::this_thread::sleep_for(1ms);
        }
        // The unregistration must have arrived within 2 seconds of the start.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << name;
        const auto record = fake::record();
        ASSERT_EQ(record.unregistrations.size(), 1u) << name;
        EXPECT_TRUE(record.unregistrations[0].socketGiven) << name;
        // The destructor unregisters after its handler has expired, so the fake sends no
        // confirmation.
        EXPECT_FALSE(record.unregistrations[0].handlerLive) << name;
        EXPECT_FALSE(fake::lastHandlerAlive()) << name;
    }
}

// The core may offer a publication that came before it took in the
// unregistration (after a close from a callback, say): it is taken, so that
// it is not offered again, and dropped without a word.
TEST_F(Subscribers, ClosedSubscriberDropsAnOfferedPublicationSilently) {
    auto subscriber = queued();
    subscriber->close();
    LogCapture logs;
    // The fake keeps the subscriber's socket after unregistration, so this message still reaches
    // it.
    fake::send({topic(), header(1.0), LevelImpl::encode(1.0)});
    fake::deliver(vek::qam::POLLER_READABLE);
    EXPECT_FALSE(logs.contains(subscriberLogger, "Read data was called in INITIALIZING or CLOSED state"));
    // Nothing pending means the closed subscriber read the whole message off its socket instead of
    // leaving it there.
    EXPECT_FALSE(fake::messagePending());
}

TEST_F(Subscribers, NotifierFailureLosesOnlyItsSample) {
    auto subscriber = queued();
    int calls = 0;
    // The first call throws; the error is logged and that sample is lost, while the second sample
    // is queued.
    auto subscription = subscriber->subscribeAsync(ps::DataEventFilter<Level>(), [&](ps::Subscriber<Level>&) {
        if (++calls == 1) {
            throw std::logic_error("notifier broke");
        }
    });
    LogCapture logs;
    publish(1.0);
    publish(2.0);
    EXPECT_EQ(logs.find(subscriberLogger, "Failed to process message. msg:notifier broke").size(), 1u);
    const auto samples = subscriber->read(0);
    ASSERT_EQ(samples.size(), 1u);
    // Only the second sample, 2.0, is in the queue.
    EXPECT_EQ(samples[0]->getValue(), 2.0);
    EXPECT_EQ(calls, 2);
}

// A listener gets the queue engine: closing it closes the subscriber, whose
// registration ends at once, on the core's event thread, without waiting for
// the confirmation that only that thread could deliver.
TEST_F(Subscribers, ClosingTheQueueFromAListenerClosesTheSubscriber) {
    auto subscriber = queued();
    int calls = 0;
    auto subscription = subscriber->subscribeAsync(ps::DataEventFilter<Level>(),
                                                   [&](ps::Subscriber<Level>& engine, const ps::DataEvent<Level>&) {
                                                       ++calls;
                                                       // Runs on the event thread inside deliver. The
                                                       // fake's UNREGISTERED is queued behind this job, so
                                                       // a close that waited for it here could never
                                                       // finish.
                                                       engine.close();
                                                   });
    const auto started = std::chrono::steady_clock::now();
    publish(1.0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the close waited for the core's confirmation";
    LogCapture offers;
    // The fake still holds the socket, so this message reaches the closed subscriber, which must
    // neither call the listener nor log a read.
    publish(2.0);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(offers.contains(subscriberLogger, "Read data was called")) << "a publication offered after the close";
    try {
        subscriber->read(0);
        FAIL() << "read after the queue was closed";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Subscriber already closed");
    }
    auto record = fake::record();
    ASSERT_EQ(record.unregistrations.size(), 1u);
    // The listener closed while the subscriber lived, so its handler was still alive.
    EXPECT_TRUE(record.unregistrations[0].handlerLive);
    LogCapture logs;
    subscriber->close();  // closed already: only a warning
    EXPECT_EQ(fake::record().unregistrations.size(), 1u);
    EXPECT_EQ(logs.find(subscriberLogger, "Publisher already closed").size(), 1u);
}

// What a refused publication leaves on the socket: a foreign topic leaves the
// rest of its message, every other refusal drops it, so that the next read
// starts at the next publication.
struct RefusalCase {
    std::string name;
    std::function<std::vector<std::string>(const std::string& topic)> frames;
    std::string error;
    bool restLeft;
};

class RefusalTest : public Subscribers, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedPublicationIsLoggedAndTheNextOneRead) {
    const auto& c = GetParam();
    auto subscriber = queued();
    LogCapture logs;
    fake::send(c.frames(topic()));
    fake::deliver(vek::qam::POLLER_READABLE);
    EXPECT_EQ(logs.find(subscriberLogger, c.error).size(), 1u) << c.error;
    // Only the foreign-topic case leaves frames behind: the subscriber read just the topic frame,
    // so its header and data stay on the socket.
    EXPECT_EQ(fake::messagePending(), c.restLeft);
    if (!c.restLeft) {
        // After a dropped message, the next publication is read intact from its first frame.
        publish(6.0);
        const auto samples = subscriber->read(0);
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0]->getValue(), 6.0);
    }
}

// The last argument turns each case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        RefusalCase{"ForeignTopic",
                    [](const std::string& t) {
                        // Appending a byte makes a 9-byte frame that differs from the 8-byte
                        // expected topic.
                        return std::vector<std::string>{t + "!", Subscribers::header(1.0), LevelImpl::encode(1.0)};
                    },
                    "Topic Id mismatch on received frame, expected: ", true},
        RefusalCase{"ForeignTypeHash",
                    [](const std::string& t) {
                        // A type hash different from YrkTypeHash<Level>; the error text quotes
                        // both hashes.
                        return std::vector<std::string>{t, Subscribers::header(1.0, 0x0badcafe), LevelImpl::encode(1.0)};
                    },
                    "Failed to process message. msg:Remote data entity type hash does not match (-17973026 != "
                    "195939070).",
                    false},
        RefusalCase{"GarbageHeader",
                    [](const std::string& t) {
                        // Two bytes that the header parser refuses, in place of a serialized
                        // header.
                        return std::vector<std::string>{t, std::string("\xff\xff", 2), LevelImpl::encode(1.0)};
                    },
                    "Failed to process message. msg:Parsing yrkHeader failed for YrkSubscriber socket:", false},
        RefusalCase{"ShortData",
                    [](const std::string& t) {
                        // Three bytes of data where 8 are needed, then a fourth frame that the
                        // refusal must also drop.
                        return std::vector<std::string>{t, Subscribers::header(1.0), "abc", "trailing"};
                    },
                    "Failed to process message. msg:Parsing yrkDataEntity failed for YrkSubscriber socket:", false}),
    [](const auto& info) { return info.param.name; });

// The most-recent-value subscriber refuses the same publications in its own
// words and drops one of another topic without an error; a refusal keeps
// nothing, and the next publication is read.
TEST_F(Subscribers, MostRecentValueRefusesInItsOwnWords) {
    struct Case {
        std::string name;
        std::vector<std::string> frames;
        std::string error;  // the start of the one ERROR line expected, empty for none
    };
    const std::string failed = "Failed to process message. msg:";
    const std::vector<Case> cases = {
        {"foreign topic", {topic() + "!", header(1.0), LevelImpl::encode(1.0)}, ""},
        {"garbage header",
         {topic(), std::string("\xff\xff", 2), LevelImpl::encode(1.0)},
         failed + "Parsing yrkHeader failed for subscriber socket:"},
        {"short data",
         {topic(), header(1.0), "abc", "trailing"},
         failed + "Parsing yrkDataEntity failed for subscriber socket:"},
    };
    for (const auto& c : cases) {
        fake::reset();
        auto subscriber = mrv();
        LogCapture logs;
        fake::send(c.frames);
        fake::deliver(vek::qam::POLLER_READABLE);
        std::vector<std::string> errors;
        // Collects only this logger's ERROR lines, so warnings and traces do not count.
        for (const auto& line : logs.lines()) {
            if (line.logger == subscriberLogger && line.level == log4cplus::ERROR_LOG_LEVEL)
                errors.push_back(line.message);
        }
        // The foreign topic expects no error; every other case expects exactly one.
        ASSERT_EQ(errors.size(), c.error.empty() ? 0u : 1u) << c.name;
        if (!c.error.empty()) {
            // followed by the subscriber id
            EXPECT_TRUE(errors[0].starts_with(c.error)) << c.name << ": " << errors[0];
        }
        // Every case leaves the store empty, the foreign topic included.
        EXPECT_TRUE(subscriber->readMostRecent(0ms).empty()) << c.name;
        // A message is left pending only for the foreign topic, whose header and data stay unread;
        // each refusal with an error drains its message.
        EXPECT_EQ(fake::messagePending(), c.error.empty()) << c.name;
        if (!c.error.empty()) {
            // The next full publication is read even after a refusal.
            publish(6.0);
            const auto values = subscriber->readMostRecent(0ms);
            ASSERT_EQ(values.size(), 1u) << c.name;
            EXPECT_EQ(values[0]->getValue(), 6.0) << c.name;
        }
    }
}

// Each kind names itself in the traces of its registration, events and close.
TEST_F(Subscribers, EachKindNamesItselfInItsTraces) {
    const std::vector<std::pair<std::string, std::function<void()>>> kinds = {
        {"YrkSubscriber", [&] { queued()->close(); }},
        {"YrkMrvSubscriber", [&] { mrv()->close(); }},
    };
    for (const auto& [name, createAndClose] : kinds) {
        fake::reset();
        LogCapture logs;
        createAndClose();
        // Counts only the lines found that begin with start.
        const auto starting = [&](const std::string& start) {
            int count = 0;
            for (const auto& line : logs.find(subscriberLogger, start))
                count += line.message.starts_with(start) ? 1 : 0;
            return count;
        };
        // Each prefix must appear exactly once per kind, e.g. "Closing YrkMrvSubscriber: ".
        for (const std::string prefix : {"Register ", "REGISTERED event received for ", "Closing ",
                                         "UNREGISTERED event received for "}) {
            EXPECT_EQ(starting(prefix + name + ": "), 1) << prefix << name;
        }
        // The topic trace names the path of uriText.
        EXPECT_EQ(starting(name + " topicName:/plant/level"), 1) << name;
    }
}

// Latency and deadline apply to the queued subscriber, measured from the
// header's source time; the most-recent-value subscriber ignores them.
struct QosCase {
    std::string name;
    std::shared_ptr<vek::qam::ps::qos::QoS> qos;
    double age;  // seconds between source time and reception
    bool kept;
};

class QosTest : public Subscribers, public ::testing::WithParamInterface<QosCase> {};

TEST_P(QosTest, QueuedSubscriberDropsSamplesThatAreTooOld) {
    const auto& c = GetParam();
    auto subscriber = queued({c.qos});
    // With age 5.0 and a 2000 ms bound, the sample is 3 s past the limit and dropped; age 0.0
    // stays inside the bound; with no QoS even an hour-old sample is kept.
    const double sourceTime = now() - c.age;
    publish(3.0, sourceTime);
    std::vector<std::shared_ptr<ps::DataEvent<Level>>> events;
    subscriber->readDataEvents(ps::DataEventFilter<Level>(), events, 0, 0ms);
    ASSERT_EQ(events.size(), c.kept ? 1u : 0u);
    if (c.kept) {
        // The event carries the header's source time unchanged.
        EXPECT_EQ(events[0]->getSourceTimestamp(), sourceTime);
        EXPECT_EQ(events[0]->getData()->getValue(), 3.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    LatencyAndDeadline, QosTest,
    ::testing::Values(QosCase{"FreshWithinLatency", std::make_shared<vek::qam::ps::qos::Latency>(2000ms), 0.0, true},
                      QosCase{"OldBeyondLatency", std::make_shared<vek::qam::ps::qos::Latency>(2000ms), 5.0, false},
                      QosCase{"FreshWithinDeadline", std::make_shared<vek::qam::ps::qos::Deadline>(2000ms), 0.0, true},
                      QosCase{"OldBeyondDeadline", std::make_shared<vek::qam::ps::qos::Deadline>(2000ms), 5.0, false},
                      QosCase{"OldWithoutBounds", nullptr, 3600.0, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Subscribers, MostRecentValueIgnoresLatency) {
    // A 10 ms bound against samples an hour old; both samples are still taken.
    auto subscriber = mrv({std::make_shared<vek::qam::ps::qos::Latency>(10ms)});
    publish(4.0, now() - 3600.0);
    publish(5.0, now() - 3600.0);
    const auto values = subscriber->readMostRecent(0ms);
    ASSERT_EQ(values.size(), 1u);
    // The later value replaces the earlier one, and only one value is returned.
    EXPECT_EQ(values[0]->getValue(), 5.0);
}

}  // namespace
