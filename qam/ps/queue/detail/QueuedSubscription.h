#pragma once
// The subscription handles of the queue engine. Each holds the engine by a
// strong reference, so the engine outlives every handle made on it.
#include <memory>
#include <string>
#include <utility>

#include "qam/ps/Subscription.h"

namespace vek::qam::ps::queue::detail {

template <class T, class ST>
class QueuedSubscriberImpl;

template <class T, class ST>
class QueuedSubscription : public Subscription {
public:
    QueuedSubscription(std::string key, std::shared_ptr<QueuedSubscriberImpl<T, ST>> impl)
        : key(std::move(key)), impl(std::move(impl)) {}

    // The key under which the engine keeps the subscription's entry.
    const std::string& getKey() const { return key; }

protected:
    const std::string key;
    const std::shared_ptr<QueuedSubscriberImpl<T, ST>> impl;
    bool closed = false;
};

// The handle of subscribe: removes the entry from the synchronous subscriptions.
template <class T, class ST>
class SyncQueuedSubscription : public QueuedSubscription<T, ST> {
public:
    using QueuedSubscription<T, ST>::QueuedSubscription;

    void close() override {
        if (this->closed)
            return;
        this->impl->removeSyncSubscription(this->key);
        this->closed = true;
    }

    ~SyncQueuedSubscription() override { close(); }
};

// The handle of subscribeAsync: removes the listener or notifier predicate.
template <class T, class ST>
class AsyncQueuedSubscription : public QueuedSubscription<T, ST> {
public:
    using QueuedSubscription<T, ST>::QueuedSubscription;

    void close() override {
        if (this->closed)
            return;
        this->impl->removePredicate(this->key);
        this->closed = true;
    }

    ~AsyncQueuedSubscription() override { close(); }
};

}  // namespace vek::qam::ps::queue::detail
