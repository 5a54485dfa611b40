#pragma once
// The predicates of poll. Poll calls no callback under the queue lock: its
// predicate hands each event a synchronous subscription selects, with that
// subscription's callback, to the polling thread, both for the queued events
// of its scan and for the events that arrive while it waits.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "qam/ps/PollInterrupted.h"
#include "qam/ps/Subscriber.h"
#include "qam/ps/queue/detail/DataEventPredicate.h"

namespace vek::qam::ps::queue::detail {

template <class T>
using SyncCallback = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;

// Key -> (key, filter, callback), visited in key order.
template <class T>
using SyncSubscriptions = std::map<std::string, std::tuple<std::string, DataEventFilter<T>, SyncCallback<T>>>;

// Events taken while a poll waits, each with the callback to call for it.
template <class T>
using DeliveryList = std::list<std::tuple<std::shared_ptr<DataEvent<T>>, SyncCallback<T>>>;

// Calls callback, dropping whatever it throws (an empty callback included)
// but PollInterrupted, which ends the poll.
template <class T>
void callSyncCallback(const SyncCallback<T>& callback, Subscriber<T>& subscriber, const DataEvent<T>& event) {
    try {
        callback(subscriber, event);
    } catch (const PollInterrupted&) {
        throw;
    } catch (...) {
    if (!std::current_exception())
        throw;  // a forced unwind (the thread is being ended) must go on
    }
}

template <class T, class ST>
class DataEventPredicatePoll : public DataEventPredicate<T, ST> {
public:
    DataEventPredicatePoll(std::size_t maxEvents, std::atomic<std::size_t>& count,
                           SyncSubscriptions<T>& subscriptions, Subscriber<T>& subscriber)
        : maxEvents(maxEvents), count(count), subscriptions(subscriptions), subscriber(subscriber) {}

protected:
    // The callback of the first subscription in key order whose filter matches.
    const SyncCallback<T>* findCallback(const DataEvent<T>& event) const {
        for (const auto& entry : subscriptions) {
            if (this->matches(event, std::get<1>(entry.second)))
                return &std::get<2>(entry.second);
        }
        return nullptr;
    }

    const std::size_t maxEvents;
    std::atomic<std::size_t>& count;
    SyncSubscriptions<T>& subscriptions;
    Subscriber<T>& subscriber;
};

// Scans the queue and, registered while poll waits, runs inside the intake.
// It never calls a callback: it hands the event and the callback to the
// polling thread.
template <class T, class ST>
class DataEventPredicatePollListener : public DataEventPredicatePoll<T, ST> {
public:
    DataEventPredicatePollListener(std::size_t maxEvents, std::atomic<std::size_t>& count,
                                   SyncSubscriptions<T>& subscriptions, Subscriber<T>& subscriber, std::mutex& mutex,
                                   std::condition_variable& condition, DeliveryList<T>& deliveries)
        : DataEventPredicatePoll<T, ST>(maxEvents, count, subscriptions, subscriber),
          mutex(mutex),
          condition(condition),
          deliveries(deliveries) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        const SyncCallback<T>* callback = this->findCallback(*event);
        if (callback == nullptr)
            return MatchResult::NO_MATCH;
        const bool reached = ++this->count == this->maxEvents;
        {
            std::lock_guard<std::mutex> lock(mutex);
            deliveries.emplace_back(event, *callback);
        }
        condition.notify_one();
        return reached ? MatchResult::MATCH_CONSUME_REMOVE : MatchResult::MATCH_CONSUME;
    }

private:
    std::mutex& mutex;
    std::condition_variable& condition;
    DeliveryList<T>& deliveries;
};

}  // namespace vek::qam::ps::queue::detail
