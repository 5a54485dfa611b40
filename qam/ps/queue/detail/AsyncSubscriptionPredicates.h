#pragma once
// The predicates that stand for asynchronous subscriptions in the queue: a
// listener takes each matching event, a notifier is told of it.
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "qam/ps/Subscriber.h"
#include "qam/ps/queue/detail/DataEventPredicate.h"

namespace vek::qam::ps::queue::detail {

template <class T, class ST>
class DataEventPredicateAsyncSubscriptionListener : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateAsyncSubscriptionListener(const DataEventFilter<T>& filter,
                                                std::function<void(Subscriber<T>&, const DataEvent<T>&)> listener,
                                                Subscriber<T>& subscriber)
        : filter(filter), listener(std::move(listener)), subscriber(subscriber) {}

    // The event counts as taken whether the listener returned or threw; its
    // exceptions end on standard error.
    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, filter))
            return MatchResult::NO_MATCH;
        try {
            listener(subscriber, *event);
        } catch (const std::exception& e) {
            std::cerr << "Exception occured in listener: " << e.what() << std::endl;
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            std::cerr << "Exception occurred in listener \n";
        }
        return MatchResult::MATCH_CONSUME;
    }

private:
    const DataEventFilter<T> filter;
    const std::function<void(Subscriber<T>&, const DataEvent<T>&)> listener;
    Subscriber<T>& subscriber;
};

template <class T, class ST>
class DataEventPredicateAsyncSubscriptionNotifier : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateAsyncSubscriptionNotifier(const DataEventFilter<T>& filter,
                                                std::function<void(Subscriber<T>&)> notifier,
                                                Subscriber<T>& subscriber)
        : filter(filter), notifier(std::move(notifier)), subscriber(subscriber) {}

    // The event stays queued. A runtime_error of the notifier ends on standard
    // error; any other exception leaves to the caller.
    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, filter))
            return MatchResult::NO_MATCH;
        try {
            notifier(subscriber);
        } catch (const std::runtime_error& e) {
            std::cerr << "Exception occurred in notifier: " << e.what() << "\n";
        }
        return MatchResult::MATCH_KEEP_EVENT;
    }

private:
    const DataEventFilter<T> filter;
    const std::function<void(Subscriber<T>&)> notifier;
    Subscriber<T>& subscriber;
};

}  // namespace vek::qam::ps::queue::detail
