// Data events, the filter test and the answers of the reading predicates.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "qam/ps/queue/DataEventImpl.h"
#include "qam/ps/queue/detail/PollPredicates.h"
#include "qam/ps/queue/detail/ReadEventsPredicates.h"

namespace queue_test {
namespace {

using vek::qam::ps::queue::DataEventImpl;
using vek::qam::ps::queue::InstanceQueue;
using vek::qam::ps::queue::detail::MatchResult;
using KeyedEvent = DataEventImpl<Keyed, KeyedImpl>;
using KeyedQueue = InstanceQueue<Keyed, KeyedImpl>;

// Builds a keyless event with value 1 when withSample is set, source timestamp 2.5, the given
// validity flag and state, a NEXT_SAMPLE kind and no instance queue. A null state is passed
// through as is, so a test can check what the event falls back to.
std::shared_ptr<DataEventImpl<Sample, SampleImpl>> keylessEvent(bool withSample, bool valid,
                                                                std::unique_ptr<State> state) {
    return std::make_shared<DataEventImpl<Sample, SampleImpl>>(
        withSample ? std::make_unique<SampleImpl>(1) : nullptr, 2.5, valid, std::move(state),
        InstanceEvent::NEXT_SAMPLE, nullptr);
}

// hasValidData needs both a sample and the flag: of the three cases only the one with both set
// expects true. The timestamp and kind given at construction come back unchanged in every case.
TEST(DataEvent, ValidityNeedsTheFlagAndASample) {
    struct Case {
        bool sample, flag, expected;
    };
    for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
        auto event = keylessEvent(c.sample, c.flag, std::make_unique<State>(State::ALIVE));
        EXPECT_EQ(event->hasValidData(), c.expected) << c.sample << c.flag;
        EXPECT_EQ(event->getSourceTimestamp(), 2.5);
        EXPECT_EQ(event->getInstanceEvent(), InstanceEvent::NEXT_SAMPLE);
    }
    // With neither a given state nor an instance queue, the event reports NOT_ALIVE.
    EXPECT_EQ(keylessEvent(true, true, nullptr)->getInstanceState(), State::NOT_ALIVE);
}

// A keyed event follows its instance queue while the queue exists, and keeps
// the state it had when it left the queue once the queue is gone.
TEST(DataEvent, KeyedStateFollowsTheInstanceQueueThenFreezes) {
    auto queue = std::make_shared<KeyedQueue>();
    // A nonzero alive makes the queue report ALIVE; the test sets it to 0 later to show that a
    // queued event reads the queue's current value.
    queue->alive = 1;
    auto event = std::make_shared<KeyedEvent>(std::make_unique<KeyedImpl>(1, 1), 0.0, true, nullptr,
                                              InstanceEvent::FIRST_SAMPLE, queue);
    queue->eventList.push_back(event);
    // The position is an iterator to the entry just pushed, which lets removeFromInstanceQueue
    // erase exactly this event from the list.
    event->instanceQueuePosition = std::make_unique<KeyedEvent::Position>(std::prev(queue->eventList.end()));
    // The second event gets no position, so it never leaves the list and later shows the state of
    // an event that stayed queued.
    auto stillQueued = std::make_shared<KeyedEvent>(std::make_unique<KeyedImpl>(1, 2), 0.0, true, nullptr,
                                                    InstanceEvent::NEXT_SAMPLE, queue);
    queue->eventList.push_back(stillQueued);

    EXPECT_EQ(event->getInstanceState(), State::ALIVE);
    // Removal erases only the first event; the list keeps stillQueued, hence a size of 1.
    event->removeFromInstanceQueue();
    EXPECT_EQ(queue->eventList.size(), 1u);
    queue->alive = 0;
    EXPECT_EQ(event->getInstanceState(), State::NOT_ALIVE);  // the live value wins
    // From here the test expects the queue to count as gone. stillQueued's position is cleared
    // because its iterator pointed into the list of that queue.
    queue.reset();
    stillQueued->instanceQueuePosition.reset();
    EXPECT_EQ(event->getInstanceState(), State::ALIVE);         // recorded at removal
    EXPECT_EQ(stillQueued->getInstanceState(), State::NOT_ALIVE);  // never left
    event->removeFromInstanceQueue();                            // queue gone: no effect
    EXPECT_EQ(event->getInstanceState(), State::ALIVE);
}

// The queue is alive at removal, yet the event keeps the NOT_ALIVE it was constructed with: a
// given state wins over the queue's value when the event leaves.
TEST(DataEvent, GivenStateIsKeptWhenLeavingTheQueue) {
    auto queue = std::make_shared<KeyedQueue>();
    queue->alive = 1;
    auto event = std::make_shared<KeyedEvent>(nullptr, 0.0, false, std::make_unique<State>(State::NOT_ALIVE),
                                              InstanceEvent::INSTANCE_GONE, queue);
    queue->eventList.push_back(event);
    event->instanceQueuePosition = std::make_unique<KeyedEvent::Position>(std::prev(queue->eventList.end()));
    event->removeFromInstanceQueue();
    queue.reset();
    EXPECT_EQ(event->getInstanceState(), State::NOT_ALIVE);
}

// The filter test through the walk of readDataEvents, one event at a time.
struct MatchCase {
    // Used as the suffix of each generated test name.
    const char* name;
    Filter filter;
    State eventState;
    InstanceEvent eventKind;
    // Also used as the validity flag, so an event with a sample is always valid here and one
    // without never is.
    bool withSample;
    // True expects MATCH_CONSUME, false expects NO_MATCH.
    bool matches;
};

class FilterMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FilterMatch, SelectsByInstanceStateAndEvent) {
    const auto& c = GetParam();
    auto event = std::make_shared<DataEventImpl<Sample, SampleImpl>>(
        c.withSample ? std::make_unique<SampleImpl>(1) : nullptr, 0.0, c.withSample,
        std::make_unique<State>(c.eventState), c.eventKind, nullptr);
    Events taken;
    std::atomic<std::size_t> count{0};
    std::mutex mutex;
    std::condition_variable condition;
    // With a target count of 0 a match yields MATCH_CONSUME, never one of the DONE or REMOVE
    // results.
    vek::qam::ps::queue::detail::DataEventPredicateReadEvents<Sample, SampleImpl> predicate(c.filter, taken, 0, count,
                                                                                             mutex, condition);
    EXPECT_EQ(predicate.matchAndProcess(event), c.matches ? MatchResult::MATCH_CONSUME : MatchResult::NO_MATCH);
}

// Names an instance by value 1. For the keyless Sample type the case below expects this never to
// match, even against an event whose value is also 1.
Filter sameInstance() {
    Filter filter;
    filter.setInstance(std::make_shared<SampleImpl>(1));
    return filter;
}

// A default filter accepts even a NOT_ALIVE gone event without data. A filter for ALIVE rejects
// NOT_ALIVE, while ANY accepts it. An event list of only FIRST_SAMPLE rejects NEXT_SAMPLE.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterMatch,
    ::testing::Values(
        MatchCase{"DefaultMatchesEventWithoutData", Filter(), State::NOT_ALIVE, InstanceEvent::INSTANCE_GONE, false,
                  true},
        MatchCase{"AliveRejectsNotAlive", filterOf(State::ALIVE), State::NOT_ALIVE, InstanceEvent::NEXT_SAMPLE, true,
                  false},
        MatchCase{"AnyAcceptsNotAlive", filterOf(State::ANY), State::NOT_ALIVE, InstanceEvent::NEXT_SAMPLE, true, true},
        MatchCase{"FirstOnlyRejectsNext", filterOf(State::ANY, {InstanceEvent::FIRST_SAMPLE}), State::ALIVE,
                  InstanceEvent::NEXT_SAMPLE, true, false},
        MatchCase{"FirstOnlyAcceptsFirst", filterOf(State::ANY, {InstanceEvent::FIRST_SAMPLE}), State::ALIVE,
                  InstanceEvent::FIRST_SAMPLE, true, true},
        MatchCase{"InstanceOfKeylessTypeNeverMatches", sameInstance(), State::ALIVE, InstanceEvent::FIRST_SAMPLE,
                  true, false}),
    [](const auto& info) { return info.param.name; });

TEST(ReadEventsPredicate, AnswersTakenUntilTheCountIsReached) {
    Events taken;
    std::atomic<std::size_t> count{0};
    std::mutex mutex;
    std::condition_variable condition;
    Filter filter;
    // The walk aims at 2 and the listener at 3. Both share count and taken, so the listener's call
    // counts on top of the walk's two.
    vek::qam::ps::queue::detail::DataEventPredicateReadEvents<Sample, SampleImpl> walk(filter, taken, 2, count, mutex,
                                                                                        condition);
    vek::qam::ps::queue::detail::DataEventPredicateReadEventsListener<Sample, SampleImpl> listener(
        filter, taken, 3, count, mutex, condition);
    auto event = keylessEvent(true, true, std::make_unique<State>(State::ALIVE));
    // count 0 becomes 1, below the target of 2, so the event is taken and the walk goes on.
    EXPECT_EQ(walk.matchAndProcess(event), MatchResult::MATCH_CONSUME);
    // count reaches 2, the walk's target, so the result also says the walk is done.
    EXPECT_EQ(walk.matchAndProcess(event), MatchResult::MATCH_CONSUME_DONE);
    // count reaches 3, the listener's target, and the listener asks to be removed instead of
    // saying done.
    EXPECT_EQ(listener.matchAndProcess(event), MatchResult::MATCH_CONSUME_REMOVE);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(taken.size(), 3u);
    // Both predicates are expected to report no filter, although one was passed to each.
    EXPECT_EQ(walk.getFilter(), nullptr);
    EXPECT_EQ(listener.getFilter(), nullptr);
}

TEST(PollListenerPredicate, CollectsWithTheCallbackCopyAndNeverCallsIt) {
    auto engine = makeEngine();
    vek::qam::ps::queue::detail::SyncSubscriptions<Sample> subscriptions;
    int calls = 0;
    // Each entry holds a key, a filter and a callback; the filter admits only ALIVE events.
    subscriptions.emplace("k", std::make_tuple(std::string("k"), filterOf(State::ALIVE),
                                               vek::qam::ps::queue::detail::SyncCallback<Sample>(
                                                   [&](auto&, const Event&) { ++calls; })));
    std::atomic<std::size_t> count{1};  // one delivered by the scan already
    std::mutex mutex;
    std::condition_variable condition;
    vek::qam::ps::queue::detail::DeliveryList<Sample> deliveries;
    vek::qam::ps::queue::detail::DataEventPredicatePollListener<Sample, SampleImpl> listener(
        3, count, subscriptions, *engine, mutex, condition, deliveries);
    auto alive = keylessEvent(true, true, std::make_unique<State>(State::ALIVE));
    auto gone = keylessEvent(false, false, std::make_unique<State>(State::NOT_ALIVE));
    // The gone event is NOT_ALIVE, so the ALIVE filter refuses it and count stays at 1.
    EXPECT_EQ(listener.matchAndProcess(gone), MatchResult::NO_MATCH);
    EXPECT_EQ(listener.matchAndProcess(alive), MatchResult::MATCH_CONSUME);
    // count 2 gave MATCH_CONSUME; this match brings it to 3, the target, hence
    // MATCH_CONSUME_REMOVE.
    EXPECT_EQ(listener.matchAndProcess(alive), MatchResult::MATCH_CONSUME_REMOVE);
    EXPECT_EQ(calls, 0);
    subscriptions.clear();  // a closed subscription: what was collected keeps its copy
    ASSERT_EQ(deliveries.size(), 2u);
    // Each collected pair holds the event and its own copy of the callback, so the calls run here,
    // after the subscription was cleared.
    for (const auto& [event, callback] : deliveries)
        callback(*engine, *event);
    EXPECT_EQ(calls, 2);
    // Once count has reached the target, a further matching event is refused.
    EXPECT_EQ(listener.matchAndProcess(alive), MatchResult::NO_MATCH);
}

}  // namespace
}  // namespace queue_test
