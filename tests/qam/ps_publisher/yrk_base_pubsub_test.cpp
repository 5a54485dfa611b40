// The common base of YRK publishers and subscribers: URI check, state check
// and the wait for registration events.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeYrkCore.h"
#include "TestSample.h"
#include "qam/ps/internal/YrkBasePubSub.h"
#include "qam/testing/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using vek::qam::YrkQamEvent;
using vek::qam::ps::EntityState;
using Base = vek::qam::ps::internal::YrkBasePubSub<sample::Reading, sample::ReadingImpl>;

struct Entity : Base {
    using Base::Base;
    void setState(EntityState s) { state = s; }
    void record(YrkQamEvent e) { recordEvent(e); }
    void notifyWithoutEvent() { eventCondition.notify_all(); }
    // first, then second, recorded before any waiter can look.
    void recordBoth(YrkQamEvent first, YrkQamEvent second) {
        {
            std::lock_guard lock(eventMutex);
            lastEvent = first;
            lastEvent = second;
        }
        eventCondition.notify_all();
    }
};

std::unique_ptr<Entity> makeEntity(const std::string& uri = "yrk://127.0.0.1:5000/topic") {
    return std::make_unique<Entity>(vek::qam::Uri(uri), std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>{},
                                    vek::qam::Qam::Properties{}, nullptr);
}

TEST(YrkBasePubSub, RefusesUrisOutsideThePubSubProfile) {
    for (const std::string uri : {"dds://127.0.0.1:5000/topic", "yrk://127.0.0.1/topic", "yrk://127.0.0.1:5000"}) {
        vek::qam::testing::LogCapture logs;
        const std::string text = "Uri " + uri + " is not Yrk PubSub profile";
        try {
            makeEntity(uri);
            ADD_FAILURE() << uri << " accepted";
        } catch (const vek::qam::QamException& e) {
            EXPECT_EQ(e.what(), text);
        }
        EXPECT_TRUE(logs.contains("zoc.qam.yrk.internal", text)) << uri;
    }
}

TEST(YrkBasePubSub, StateCheckNamesTheStateAndLogsIt) {
    auto entity = makeEntity();
    struct Case {
        EntityState state;
        const char* text;
    };
    for (const Case c : {Case{EntityState::INITIALIZING, "Entity is not INITIALIZED"},
                         Case{EntityState::CLOSED, "Entity closed"}}) {
        vek::qam::testing::LogCapture logs;
        entity->setState(c.state);
        try {
            entity->checkState();
            ADD_FAILURE() << c.text;
        } catch (const vek::qam::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        const auto lines = logs.find("zoc.qam.yrk.internal", c.text);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, log4cplus::ERROR_LOG_LEVEL);
    }
    entity->setState(EntityState::INITIALIZED);
    EXPECT_NO_THROW(entity->checkState());
}

TEST(YrkBasePubSub, EventRecordedBeforeTheWaitEndsItAtOnce) {
    auto entity = makeEntity();
    entity->record(vek::qam::REGISTERED);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(entity->waitForEvent(vek::qam::REGISTERED));
    EXPECT_TRUE(entity->waitForEvent(vek::qam::REGISTERED));  // never reset
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(YrkBasePubSub, WaitEndsWhenTheAwaitedEventArrivesLater) {
    auto entity = makeEntity();
    entity->record(vek::qam::REGISTERED);
    auto waiter = std::async(std::launch::async, [&] { return entity->waitForEvent(vek::qam::UNREGISTERED); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(waiter.wait_for(0ms), std::future_status::timeout);
    entity->record(vek::qam::UNREGISTERED);
    ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

// Other events and bare wake-ups do not end the wait; an awaited event that
// was overtaken by another one before the waiter looked does not count.
TEST(YrkBasePubSub, WaitRunsItsFullTimeWhenOnlyOtherEventsCome) {
    auto entity = makeEntity();
    const auto start = std::chrono::steady_clock::now();
    auto waiter = std::async(std::launch::async, [&] { return entity->waitForEvent(vek::qam::REGISTERED); });
    std::thread noise([&] {
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(100ms);
            entity->notifyWithoutEvent();
            entity->record(vek::qam::UNREGISTERED);
        }
    });
    noise.join();
    entity->recordBoth(vek::qam::REGISTERED, vek::qam::UNREGISTERED);
    EXPECT_FALSE(waiter.get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5000ms);
}

// A class of its own that derives from the YRK entity, laid out differently.
struct Padding {
    virtual ~Padding() = default;
    char bytes[24] = {};
};
struct DerivedReading : Padding, sample::ReadingImpl {};

// The lookup that remembers where the entity lies answers as dynamic_cast does
// for every class of value, in any order: the entity's own class, a derived
// one (whose entity lies elsewhere) and a foreign one, which is refused.
TEST(YrkImplLookup, FindsTheEntityOfEveryClassOfValueInAnyOrder) {
    sample::ReadingImpl first, second;
    DerivedReading derived;
    sample::ForeignReading foreign;
    const std::vector<const sample::Reading*> values{&first, &derived, &second, &foreign, &first, &derived, &second};
    vek::qam::ps::internal::ImplLookup<sample::Reading, sample::ReadingImpl> lookup;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("zoc.qam.yrk.publisher");
    vek::qam::testing::LogCapture logs;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto* expected = dynamic_cast<const sample::ReadingImpl*>(values[i]);
        if (!expected) {
            EXPECT_THROW(lookup(*values[i], logger), vek::qam::IllegalStateException) << i;
            continue;
        }
        EXPECT_EQ(&lookup(*values[i], logger), expected) << i;
    }
}

}  // namespace
