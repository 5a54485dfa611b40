// Subscriptions: the filter intersection check, listeners and notifiers, the
// key order among predicates, callback exceptions and the handles.
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "QueueTestSupport.h"

namespace queue_test {
namespace {

using Subscriber = vek::qam::ps::Subscriber<Sample>;
using NotifierFn = std::function<void(Subscriber&)>;
using ListenerFn = std::function<void(Subscriber&, const Event&)>;

// Every instance event. A filter naming all three is refused once anything is registered, even an
// async listener with a disjoint state.
const std::set<InstanceEvent> all{InstanceEvent::FIRST_SAMPLE, InstanceEvent::NEXT_SAMPLE,
                                  InstanceEvent::INSTANCE_GONE};

// Names sample 1 as the instance, on top of the state and event set given.
Filter instanceFilter(State state = State::ANY, std::set<InstanceEvent> events = {}) {
    Filter filter = filterOf(state, events);
    filter.setInstance(std::make_shared<SampleImpl>(1));
    return filter;
}

// Which kind of call makes the first registration.
enum class Registered { SYNC, ASYNC_LISTENER };

struct IntersectionCase {
    const char* name;
    Registered kind;
    Filter registered;
    Filter added;
    bool accepted;
};

class FilterIntersection : public ::testing::TestWithParam<IntersectionCase> {};

TEST_P(FilterIntersection, RefusesFiltersThatCouldSelectTheSameEvents) {
    const auto& c = GetParam();
    auto engine = makeEngine();
    // The first registration stays in place while each adder tries the second filter. A refusal is
    // a std::runtime_error whose text is "filter intersection".
    auto first = c.kind == Registered::SYNC ? engine->subscribe(c.registered, [](auto&, const Event&) {})
                                            : engine->subscribeAsync(c.registered, [](auto&, const Event&) {});
    const std::vector<std::pair<const char*, std::function<std::unique_ptr<vek::qam::ps::Subscription>()>>> adders{
        {"subscribe", [&] { return engine->subscribe(c.added, [](auto&, const Event&) {}); }},
        {"listener", [&] { return engine->subscribeAsync(c.added, [](auto&, const Event&) {}); }},
        {"notifier", [&] { return engine->subscribeAsync(c.added, NotifierFn([](auto&) {})); }}};
    for (const auto& [name, add] : adders) {
        SCOPED_TRACE(name);
        if (c.accepted) {
            EXPECT_NO_THROW(add());
        } else {
            try {
                add();
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "filter intersection");
            }
        }
    }
    // Once the registration is gone the same filter is accepted again.
    first->close();
    // A second close does not throw.
    first->close();
    EXPECT_NO_THROW(engine->subscribe(c.added, [](auto&, const Event&) {}));
}

using IE = InstanceEvent;

// Rules shown: event sets intersect when they share an event, and an empty set intersects any set.
// ALIVE and NOT_ALIVE are disjoint, while ANY defers to the events, so ALIVE+NEXT against
// ANY+FIRST passes. Two filters naming instances are accepted, but one naming an instance against
// a plain filter is refused. An async listener's default filter is not compared at all.
INSTANTIATE_TEST_SUITE_P(
    Rules, FilterIntersection,
    ::testing::Values(
        IntersectionCase{"SameDefaultFilter", Registered::SYNC, Filter(), Filter(), false},
        IntersectionCase{"DisjointEvents", Registered::SYNC, filterOf(State::ANY, {IE::FIRST_SAMPLE}),
                         filterOf(State::ANY, {IE::NEXT_SAMPLE, IE::INSTANCE_GONE}), true},
        IntersectionCase{"SharedEvent", Registered::SYNC, filterOf(State::ANY, {IE::FIRST_SAMPLE}),
                         filterOf(State::ANY, {IE::FIRST_SAMPLE, IE::NEXT_SAMPLE}), false},
        IntersectionCase{"EmptyEventSetIntersectsAny", Registered::SYNC, filterOf(State::ANY, {IE::FIRST_SAMPLE}),
                         filterOf(State::ANY), false},
        IntersectionCase{"DifferentStates", Registered::SYNC, filterOf(State::ALIVE),
                         filterOf(State::NOT_ALIVE, {IE::FIRST_SAMPLE}), true},
        IntersectionCase{"AnyStateDecidedByEvents", Registered::SYNC, filterOf(State::ALIVE, {IE::NEXT_SAMPLE}),
                         filterOf(State::ANY, {IE::FIRST_SAMPLE}), true},
        IntersectionCase{"BothNameAnInstance", Registered::SYNC, instanceFilter(), instanceFilter(), true},
        IntersectionCase{"OnlyOneNamesAnInstance", Registered::SYNC, instanceFilter(), Filter(), false},
        IntersectionCase{"AsyncFilterIsNotCompared", Registered::ASYNC_LISTENER, Filter(), Filter(), true},
        IntersectionCase{"AllThreeEventsRefusedOnceAnythingIsRegistered", Registered::ASYNC_LISTENER,
                         filterOf(State::NOT_ALIVE), filterOf(State::ANY, all), false}),
    [](const auto& info) { return info.param.name; });

TEST(FilterIntersection, NothingRegisteredAcceptsEverything) {
    auto engine = makeEngine();
    // With no registration at all, even a filter naming all three events is accepted.
    EXPECT_NO_THROW(engine->subscribe(filterOf(State::ANY, all), [](auto&, const Event&) {}));
}

// Subscribing hands the queued events over at once: a listener takes the
// matching ones, a notifier is called once and leaves everything queued.
TEST(AsyncSubscription, ListenerTakesMatchingQueuedEventsOnTheSubscribingThread) {
    auto engine = makeEngine();
    feed(*engine, 1);
    feed(*engine, 2);
    engine->newData(nullptr, kSource, 0, kSourceMs);
    feed(*engine, 3);
    std::vector<int> seen;
    const auto subscriber = std::this_thread::get_id();
    // At subscribe time the ALIVE listener takes the queued 1, 2 and 3 on the calling thread. The
    // event without data does not match and stays queued as INSTANCE_GONE.
    auto handle = engine->subscribeAsync(filterOf(State::ALIVE), [&](auto&, const Event& e) {
        EXPECT_EQ(std::this_thread::get_id(), subscriber);
        seen.push_back(e.getData()->getValue());
    });
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    Events left;
    engine->readDataEvents(Filter(), left, 0, milliseconds(0));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->getInstanceEvent(), InstanceEvent::INSTANCE_GONE);
}

TEST(AsyncSubscription, NotifierIsCalledOnceForQueuedEventsAndThenPerMatchingArrival) {
    auto engine = makeEngine();
    feed(*engine, 1);
    feed(*engine, 2);
    int notified = 0;
    Subscriber* given = nullptr;
    auto handle = engine->subscribeAsync(Filter(), NotifierFn([&](Subscriber& s) {
                                             ++notified;
                                             given = &s;
                                         }));
    // Two queued events give a single notifier call. After that, each matching arrival gives one
    // more call. The notifier consumes nothing, so 1, 2 and 3 are all still queued.
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(given, engine.get());
    feed(*engine, 3);
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1, 2, 3}));
    // Destroying the handle without closing it also stops notification.
    handle.reset();  // destroyed without close: no longer notified
    feed(*engine, 4);
    EXPECT_EQ(notified, 2);
}

TEST(AsyncSubscription, ClosedListenerNoLongerConsumes) {
    auto engine = makeEngine();
    int heard = 0;
    auto handle = engine->subscribeAsync(Filter(), [&](auto&, const Event&) { ++heard; });
    feed(*engine, 1);
    // After close, event 2 goes back to the queue.
    handle->close();
    feed(*engine, 2);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{2}));
}

TEST(AsyncSubscription, DeadlinePurgeRunsBeforeTheQueuedEventsAreOffered) {
    const long now = vek::qam::util::currentTimeMillis();
    auto engine = makeEngine(qosOf(0, 60000));
    auto arrive = [&](int v, long sourceMs) {
        engine->newData(std::make_unique<SampleImpl>(v), vek::qam::util::timestampToDouble(sourceMs), 1, sourceMs);
    };
    arrive(1, now - 120000);
    arrive(2, now);
    // The stale head 1 is purged before the queued events are offered, while the stale 3 behind
    // the fresh 2 is still offered.
    arrive(3, now - 120000);
    std::vector<int> seen;
    auto handle = engine->subscribeAsync(Filter(), [&](auto&, const Event& e) { seen.push_back(e.getData()->getValue()); });
    EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

// Which of several matching predicates sees a new event is decided by the
// string order of their keys, not by the order of registration.
TEST(AsyncSubscription, FirstKeyInStringOrderDecidesBetweenListenerAndNotifier) {
    bool listenerFirstSeen = false, notifierFirstSeen = false;
    // Key order varies between runs, so up to 64 fresh engines are tried until both orders have
    // been seen.
    for (int trial = 0; trial < 64 && !(listenerFirstSeen && notifierFirstSeen); ++trial) {
        auto engine = makeEngine();
        int heard = 0, notified = 0;
        auto listener = engine->subscribeAsync(Filter(), [&](auto&, const Event&) { ++heard; });
        auto notifier = engine->subscribeAsync(Filter(), NotifierFn([&](auto&) { ++notified; }));
        feed(*engine, 1);
        const bool listenerFirst = keyOf(*listener) < keyOf(*notifier);
        (listenerFirst ? listenerFirstSeen : notifierFirstSeen) = true;
        SCOPED_TRACE(listenerFirst ? "listener first" : "notifier first");
        // If the listener's key sorts first, it consumes the event and the notifier is not called.
        // Otherwise the notifier is called and the event stays queued for read(0).
        EXPECT_EQ(heard, listenerFirst ? 1 : 0);
        EXPECT_EQ(notified, listenerFirst ? 0 : 1);
        listener.reset();
        notifier.reset();
        EXPECT_EQ(engine->read(0).size(), listenerFirst ? 0u : 1u);
    }
    EXPECT_TRUE(listenerFirstSeen && notifierFirstSeen);
}

TEST(AsyncSubscription, TwoListenersWithEqualFiltersNeverShareAnEvent) {
    auto engine = makeEngine();
    int a = 0, b = 0;
    auto first = engine->subscribeAsync(Filter(), [&](auto&, const Event&) { ++a; });
    auto second = engine->subscribeAsync(Filter(), [&](auto&, const Event&) { ++b; });
    for (int v = 0; v < 5; ++v)
        feed(*engine, v);
    // The listener whose key sorts first takes all five events; the other gets none.
    const bool firstWins = keyOf(*first) < keyOf(*second);
    EXPECT_EQ(a, firstWins ? 5 : 0);
    EXPECT_EQ(b, firstWins ? 0 : 5);
}

// What a throwing callback leaves on standard error and what becomes of the event.
struct CallbackFailureCase {
    const char* name;
    bool notifier;
    std::function<void()> failure;
    // Compared exactly, so wording, spelling and spacing all count.
    std::string stderrText;
    // Whether the failing callback's event is still queued afterwards.
    bool eventQueued;
};

class CallbackFailure : public ::testing::TestWithParam<CallbackFailureCase> {};

TEST_P(CallbackFailure, IsReportedOnStandardErrorAndTheIntakeGoesOn) {
    const auto& c = GetParam();
    auto engine = makeEngine();
    auto handle = c.notifier ? engine->subscribeAsync(Filter(), NotifierFn([&](auto&) { c.failure(); }))
                             : engine->subscribeAsync(Filter(), [&](auto&, const Event&) { c.failure(); });
    // The capture covers standard error from here on, so only output from the feed is compared.
    CerrCapture capture;
    feed(*engine, 1);
    EXPECT_EQ(capture.text(), c.stderrText);
    EXPECT_EQ(engine->read(0).size(), c.eventQueued ? 1u : 0u);
}

// Listener failures are printed and the event counts as consumed. A thrown int has no message, so
// only the fixed text is printed. A notifier's QamException is printed, and the event stays
// queued.
INSTANTIATE_TEST_SUITE_P(
    Texts, CallbackFailure,
    ::testing::Values(
        CallbackFailureCase{"ListenerRuntimeError", false, [] { throw std::runtime_error("boom"); },
                            "Exception occured in listener: boom\n", false},
        CallbackFailureCase{"ListenerLogicError", false, [] { throw std::logic_error("bad"); },
                            "Exception occured in listener: bad\n", false},
        CallbackFailureCase{"ListenerNonException", false, [] { throw 42; }, "Exception occurred in listener \n",
                            false},
        CallbackFailureCase{"NotifierRuntimeError", true, [] { throw vek::qam::QamException("qam"); },
                            "Exception occurred in notifier: qam\n", true}),
    [](const auto& info) { return info.param.name; });

TEST(CallbackFailure, NotifierLogicErrorLeavesTheIntakeAndLosesOnlyThatEvent) {
    auto engine = makeEngine();
    bool fail = true;
    auto handle = engine->subscribeAsync(Filter(), NotifierFn([&](auto&) {
                                             if (fail)
                                                 throw std::logic_error("bad");
                                         }));
    // A std::logic_error from a notifier is not caught: it leaves newData, and event 1 is not
    // queued.
    EXPECT_THROW(feed(*engine, 1), std::logic_error);
    fail = false;
    // A normal feed works after the throw, showing the lock was released.
    feed(*engine, 2);  // the queue lock was released
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{2}));
}

TEST(CallbackFailure, NotifierLogicErrorDuringSubscribeRegistersNothing) {
    auto engine = makeEngine();
    feed(*engine, 1);
    int calls = 0;
    // The notifier's immediate call for the queued event throws out of subscribeAsync. Nothing is
    // registered, so feed 2 adds no call and both events stay queued.
    EXPECT_THROW(engine->subscribeAsync(Filter(), NotifierFn([&](auto&) {
                                            ++calls;
                                            throw std::logic_error("bad");
                                        })),
                 std::logic_error);
    feed(*engine, 2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1, 2}));
}

// Subscriptions that could only fail at every later intake are refused when
// they are made; nothing is registered and the intake keeps working.
TEST(SubscriptionRefused, EmptyCallbacksAndForeignFilterInstances) {
    auto engine = makeEngine();
    Filter foreign;
    foreign.setInstance(std::make_shared<ForeignSampleImpl>());
    struct Refusal {
        const char* name;
        std::function<void()> subscribe;
        std::string text;
    };
    const std::string foreignText = "data type for instance or value is incorrect. Not a Qam supported type";
    // Each refusal throws a QamException with its exact text, before anything is registered.
    const std::vector<Refusal> refusals{
        {"emptyListener", [&] { engine->subscribeAsync(Filter(), ListenerFn()); },
         "empty listener given to subscribeAsync"},
        {"emptyNotifier", [&] { engine->subscribeAsync(Filter(), NotifierFn()); },
         "empty notifier given to subscribeAsync"},
        {"foreignListener", [&] { engine->subscribeAsync(foreign, [](auto&, const Event&) {}); }, foreignText},
        {"foreignNotifier", [&] { engine->subscribeAsync(foreign, NotifierFn([](auto&) {})); }, foreignText},
        {"foreignSync", [&] { engine->subscribe(foreign, [](auto&, const Event&) {}); }, foreignText}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        try {
            r.subscribe();
            ADD_FAILURE() << "accepted";
        } catch (const vek::qam::QamException& e) {
            EXPECT_EQ(e.what(), r.text);
        }
        // The intake, poll and read still work after each refusal. read(0) empties the queue, so
        // each round sees only its own 1.
        EXPECT_NO_THROW(feed(*engine, 1));
        EXPECT_NO_THROW(engine->poll(0, milliseconds(0)));
        EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1}));
    }
}

TEST(SyncSubscription, EmptyCallbackIsAcceptedAndCountsAsDelivered) {
    auto engine = makeEngine();
    // An empty callback is accepted here, unlike with subscribeAsync. poll still counts the event
    // as delivered and removes it from the queue.
    auto handle = engine->subscribe(Filter(), ListenerFn());
    feed(*engine, 1);
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 1u);
    EXPECT_TRUE(engine->read(0).empty());
}

}  // namespace
}  // namespace queue_test
