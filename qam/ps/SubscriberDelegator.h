/*
 * Two class templates wrap a shared subscriber of type S and forward each call to it unchanged,
 * adding no state or checks of their own. SubscriberDelegator covers the whole queued
 * Subscriber<T> interface, and MrvSubscriberDelegator covers only close and readMostRecent.
 * Arguments, including callbacks, pass through by move where taken by value, and results come back
 * as S returns them.
 */
#pragma once
// What every middleware's subscriber factory functions hand to the
// application: an object that holds the subscriber S and forwards every
// operation to it. Subscription handles and loaned entities hold the
// subscriber too, so deleting the delegator does not close it; callbacks
// receive the subscriber, not the delegator.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "qam/ps/MrvSubscriber.h"
#include "qam/ps/Subscriber.h"

namespace vek::qam::ps {

// S need not derive from Subscriber<T>; it only needs members with these names that accept the
// forwarded arguments, since calls are resolved when the template is instantiated.
template <class T, class S>
class SubscriberDelegator : public Subscriber<T> {
public:
    using Listener = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    using Notifier = std::function<void(Subscriber<T>&)>;

    // subscriber must be non-null: every method dereferences it without a check.
    explicit SubscriberDelegator(std::shared_ptr<S> subscriber) : subscriber(std::move(subscriber)) {}
    ~SubscriberDelegator() override = default;

    std::shared_ptr<T> createDataEntity() override { return subscriber->createDataEntity(); }
    // Closes the shared subscriber itself, so it ends for every holder, not only for this
    // delegator.
    void close() override { subscriber->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t maxEvents) override { return subscriber->read(maxEvents); }
    std::shared_ptr<T> readInstance(const T& instance) override { return subscriber->readInstance(instance); }
    bool readInstance(const T& instance, T& data) override { return subscriber->readInstance(instance, data); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return subscriber->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return subscriber->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t maxEvents, const std::chrono::milliseconds& timeout) override {
        return subscriber->readDataEvents(filter, events, maxEvents, timeout);
    }
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener callback) override {
        return subscriber->subscribe(filter, std::move(callback));
    }
    std::size_t poll(std::size_t maxEvents, const std::chrono::milliseconds& timeout) override {
        return subscriber->poll(maxEvents, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        return subscriber->subscribeAsync(filter, std::move(listener));
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        return subscriber->subscribeAsync(filter, std::move(notifier));
    }

private:
    // Const, so each call of this delegator's life reaches the same subscriber.
    const std::shared_ptr<S> subscriber;
};

// The same forwarding for a subscriber of most recent values.
template <class T, class S>
class MrvSubscriberDelegator : public MrvSubscriber<T> {
public:
    explicit MrvSubscriberDelegator(std::shared_ptr<S> subscriber) : subscriber(std::move(subscriber)) {}
    ~MrvSubscriberDelegator() override = default;

    void close() override { subscriber->close(); }
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        return subscriber->readMostRecent(timeout);
    }

private:
    const std::shared_ptr<S> subscriber;
};

}  // namespace vek::qam::ps
