// Callbacks that call back into their own engine. Listeners and notifiers run
// under the queue lock, on the intake's thread or on the subscribing thread
// for the events already queued: every operation that needs that lock must
// refuse instead of waiting for its own thread, the delivery must go on and
// nothing may be lost. Closing or dropping a subscription handle there must
// not wait either. Each case runs under a watchdog: a hang fails at once.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "qam/QamException.h"
#include "qam/testing/Watchdog.h"

namespace queue_test {
namespace {

using namespace std::chrono_literals;
using vek::qam::IllegalStateException;
using vek::qam::testing::runWithin;
using Subscriber = vek::qam::ps::Subscriber<Sample>;
using Handle = std::unique_ptr<vek::qam::ps::Subscription>;
using NotifierFn = std::function<void(Subscriber&)>;
using ListenerFn = std::function<void(Subscriber&, const Event&)>;

constexpr auto kLimit = 20s;

std::string refusal(const std::string& operation) {
    return operation +
           " cannot be called from a callback of the same subscriber: the callback runs under a lock the call needs";
}

struct RefusedCall {
    const char* name;
    std::function<void(Subscriber&)> call;
};

const std::vector<RefusedCall>& refusedCalls() {
    static const std::vector<RefusedCall> calls{
        {"read", [](Subscriber& s) { s.read(0); }},
        {"readInstance", [](Subscriber& s) { s.readInstance(SampleImpl(1)); }},
        {"readInstance", [](Subscriber& s) {
             SampleImpl into(0);
             s.readInstance(SampleImpl(1), into);
         }},
        {"loanedRead", [](Subscriber& s) { s.loanedRead(); }},
        {"loanedReadInstance", [](Subscriber& s) { s.loanedReadInstance(SampleImpl(1)); }},
        {"readDataEvents", [](Subscriber& s) {
             Events events;
             s.readDataEvents(Filter(), events, 0, 0ms);
         }},
        {"poll", [](Subscriber& s) { s.poll(0, 0ms); }},
        {"subscribe", [](Subscriber& s) { s.subscribe(filterOf(State::NOT_ALIVE), [](auto&, const Event&) {}); }},
        {"subscribeAsync", [](Subscriber& s) {
             s.subscribeAsync(filterOf(State::NOT_ALIVE), ListenerFn([](auto&, const Event&) {}));
         }},
        {"subscribeAsync", [](Subscriber& s) {
             s.subscribeAsync(filterOf(State::NOT_ALIVE), NotifierFn([](auto&) {}));
         }},
    };
    return calls;
}

// Where the callback first runs: on the intake's thread for a new sample, or
// on the subscribing thread for a sample queued before the subscription.
enum class Kind { LISTENER, NOTIFIER, LISTENER_ON_SUBSCRIBE, NOTIFIER_ON_SUBSCRIBE };

struct KindCase {
    const char* name;
    Kind kind;
};

class RefusedFromCallback : public ::testing::TestWithParam<KindCase> {};

// The first call of the callback tries the operation; every call counts.
TEST_P(RefusedFromCallback, ThrowsIllegalStateAndTheDeliveryGoesOn) {
    const Kind kind = GetParam().kind;
    const bool listener = kind == Kind::LISTENER || kind == Kind::LISTENER_ON_SUBSCRIBE;
    const bool onSubscribe = kind == Kind::LISTENER_ON_SUBSCRIBE || kind == Kind::NOTIFIER_ON_SUBSCRIBE;
    for (const RefusedCall& refused : refusedCalls()) {
        SCOPED_TRACE(refused.name);
        runWithin(kLimit, std::string(GetParam().name) + " calling " + refused.name, [&] {
            auto engine = makeEngine();
            std::optional<std::string> caught;
            std::vector<int> received;
            int calls = 0;
            const auto attempt = [&](Subscriber& s) {
                if (calls++ != 0)
                    return;
                try {
                    refused.call(s);
                    caught = "nothing thrown";
                } catch (const IllegalStateException& e) {
                    caught = e.what();
                }
            };
            if (onSubscribe)
                feed(*engine, 1);
            Handle handle = listener ? engine->subscribeAsync(filterOf(State::ALIVE), ListenerFn([&](auto& s, const Event& e) {
                                                                  received.push_back(e.getData()->getValue());
                                                                  attempt(s);
                                                              }))
                                     : engine->subscribeAsync(filterOf(State::ALIVE), NotifierFn(attempt));
            if (!onSubscribe)
                feed(*engine, 1);
            feed(*engine, 2);
            ASSERT_TRUE(caught.has_value());
            EXPECT_EQ(*caught, refusal(refused.name));
            EXPECT_EQ(calls, 2);  // the later sample reached the callback too
            if (listener) {
                EXPECT_EQ(received, (std::vector<int>{1, 2}));
                EXPECT_TRUE(engine->read(0).empty());
            } else {
                EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1, 2}));  // a notifier takes nothing
            }
            // The refused registrations never happened: the filter is free.
            EXPECT_NO_THROW(engine->subscribe(filterOf(State::NOT_ALIVE), [](auto&, const Event&) {}));
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedFromCallback,
                         ::testing::Values(KindCase{"listener", Kind::LISTENER}, KindCase{"notifier", Kind::NOTIFIER},
                                           KindCase{"listener_on_subscribe", Kind::LISTENER_ON_SUBSCRIBE},
                                           KindCase{"notifier_on_subscribe", Kind::NOTIFIER_ON_SUBSCRIBE}),
                         [](const auto& info) { return std::string(info.param.name); });

// A callback that ends a subscription of its own engine: the registration
// ends at once, the callback returns, later samples are queued for the reads.
struct EndCase {
    const char* name;
    std::function<void(Handle& own, Handle& other)> end;
};

class HandleEndedFromCallback : public ::testing::TestWithParam<EndCase> {};

TEST_P(HandleEndedFromCallback, EndsWithoutWaiting) {
    runWithin(kLimit, GetParam().name, [&] {
        auto engine = makeEngine();
        Handle other = engine->subscribe(filterOf(State::NOT_ALIVE), [](auto&, const Event&) {});
        Handle own;
        std::vector<int> received;
        own = engine->subscribeAsync(filterOf(State::ALIVE), ListenerFn([&](auto&, const Event& e) {
                                         received.push_back(e.getData()->getValue());
                                         if (received.size() == 2)
                                             GetParam().end(own, other);
                                     }));
        feed(*engine, 1);
        feed(*engine, 2);
        feed(*engine, 3);
        EXPECT_EQ(received, (std::vector<int>{1, 2}));
        EXPECT_EQ(values(engine->read(0)), (std::vector<int>{3}));
        // Both filters are free again once the delivery let go.
        own.reset();
        other.reset();
        EXPECT_NO_THROW(engine->subscribe(Filter(), [](auto&, const Event&) {}));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HandleEndedFromCallback,
    ::testing::Values(EndCase{"close_own", [](Handle& own, Handle& other) {
                                  own->close();
                                  other->close();
                              }},
                      EndCase{"drop_own", [](Handle& own, Handle& other) {
                                  own.reset();
                                  other.reset();
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HandleEndedFromCallback, NotifierDuringSubscribeEndsAnotherRegistration) {
    runWithin(kLimit, "notifier ending a listener while it subscribes", [] {
        auto engine = makeEngine();
        Handle listener = engine->subscribeAsync(filterOf(State::NOT_ALIVE), ListenerFn([](auto&, const Event&) {}));
        feed(*engine, 1);
        int notified = 0;
        Handle notifier = engine->subscribeAsync(filterOf(State::ALIVE), NotifierFn([&](auto&) {
                                                     if (++notified == 1)
                                                         listener.reset();
                                                 }));
        EXPECT_EQ(notified, 1);
        engine->newData(nullptr, kSource, 0, kSourceMs);  // for the listener, which is gone
        Events left;
        engine->readDataEvents(filterOf(State::NOT_ALIVE), left, 0, 0ms);
        EXPECT_EQ(left.size(), 1u);
    });
}

// A callback's state that holds its own handle: ending the subscription from
// the callback and dropping the state afterwards must find nothing waiting.
TEST(HandleEndedFromCallback, ACallbackHoldingItsOwnHandleIsReleasedAfterItsDelivery) {
    runWithin(kLimit, "listener owning its handle", [] {
        auto engine = makeEngine();
        auto own = std::make_shared<Handle>();
        std::weak_ptr<Handle> watch = own;
        int calls = 0;
        *own = engine->subscribeAsync(Filter(), ListenerFn([&calls, own](auto&, const Event&) {
                                          ++calls;
                                          (*own)->close();
                                      }));
        own.reset();  // only the callback holds its handle now
        feed(*engine, 1);
        feed(*engine, 2);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(watch.expired());  // the callback, and its handle with it, are gone
        EXPECT_EQ(values(engine->read(0)), (std::vector<int>{2}));
    });
}

// poll calls its callbacks without the queue lock: they may use the engine.
TEST(PollCallback, MayReadCloseAndSubscribeThroughTheEngine) {
    runWithin(kLimit, "poll callbacks using the engine", [] {
        auto engine = makeEngine();
        feed(*engine, 1);
        feed(*engine, 2);
        Handle own;
        Handle added;
        std::vector<int> readInside;
        own = engine->subscribe(filterOf(State::ALIVE), [&](auto& s, const Event&) {
            if (own) {
                own->close();
                readInside.push_back(static_cast<int>(s.read(0).size()));
                added = s.subscribe(filterOf(State::ALIVE), [](auto&, const Event&) {});
            }
        });
        EXPECT_EQ(engine->poll(1, 0ms), 1u);
        EXPECT_EQ(readInside, (std::vector<int>{1}));  // sample 2
        EXPECT_NE(added, nullptr);
    });
}

}  // namespace
}  // namespace queue_test
