#pragma once
// The predicates of readDataEvents: one for its walk over the queue, one
// registered while it waits for further events.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "qam/ps/queue/detail/DataEventPredicate.h"

namespace vek::qam::ps::queue::detail {

// Takes matching events into the reader's vector. Every field belongs to the
// reading call.
template <class T, class ST>
class DataEventPredicateReadEvents : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateReadEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& dataEvents,
                                 std::size_t maxEvents, std::atomic<std::size_t>& count, std::mutex& mutex,
                                 std::condition_variable& condition)
        : filter(filter), dataEvents(dataEvents), maxEvents(maxEvents), count(count), mutex(mutex), condition(condition) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override { return take(event); }

protected:
    // Appends a matching event and counts it: MATCH_CONSUME_DONE when the count
    // has now reached maxEvents (never when maxEvents is 0).
    MatchResult take(const std::shared_ptr<DataEvent<T>>& event) {
        if (!this->matches(*event, filter))
            return MatchResult::NO_MATCH;
        dataEvents.push_back(event);
        return ++count == maxEvents ? MatchResult::MATCH_CONSUME_DONE : MatchResult::MATCH_CONSUME;
    }

    const DataEventFilter<T>& filter;
    std::vector<std::shared_ptr<DataEvent<T>>>& dataEvents;
    const std::size_t maxEvents;
    std::atomic<std::size_t>& count;
    std::mutex& mutex;
    std::condition_variable& condition;
};

// Registered while readDataEvents waits; runs inside the intake. When the
// requested number is reached it wakes the reader and leaves the registry.
template <class T, class ST>
class DataEventPredicateReadEventsListener : public DataEventPredicateReadEvents<T, ST> {
public:
    using DataEventPredicateReadEvents<T, ST>::DataEventPredicateReadEvents;

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        const MatchResult result = this->take(event);
        if (result != MatchResult::MATCH_CONSUME_DONE)
            return result;
        {
            // The reader tests the count under this mutex before it sleeps, so
            // the wake-up cannot fall between its test and its wait.
            std::lock_guard<std::mutex> lock(this->mutex);
        }
        this->condition.notify_one();
        return MatchResult::MATCH_CONSUME_REMOVE;
    }
};

}  // namespace vek::qam::ps::queue::detail
