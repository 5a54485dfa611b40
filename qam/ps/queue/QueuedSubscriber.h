#pragma once
// The Subscriber<T> front from which the queued subscribers of the middlewares
// derive: owns the queue engine, forwards every operation to it and stamps each
// received sample with its receive time. Closing the front ends the engine's
// deliveries; closing the engine, which callbacks receive, closes the deriving
// subscriber as well (closeWithEngine).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "qam/ps/Subscriber.h"
#include "qam/ps/qos/QoS.h"
#include "qam/ps/queue/detail/QueuedSubscriberImpl.h"
#include "qam/util/Time.h"

namespace vek::qam::ps::queue {

template <class T, class ST>
class QueuedSubscriber : public Subscriber<T> {
public:
    explicit QueuedSubscriber(const std::vector<std::shared_ptr<qos::QoS>>& qos)
        : impl(std::make_shared<detail::QueuedSubscriberImpl<T, ST>>(qos)) {}

    ~QueuedSubscriber() override = default;

    std::shared_ptr<T> createDataEntity() override { return impl->createDataEntity(); }

    void close() override { impl->stop(); }

    // close for a deriving subscriber with a time limit of its own: a
    // callback running on another thread is waited for until waitUntil.
    // False when one still ran then, or when the close of the engine that
    // closes the deriving subscriber left one running (the front is closed
    // all the same).
    bool closeUntil(std::chrono::steady_clock::time_point waitUntil) {
        impl->stop(waitUntil);
        return !impl->leftACallbackRunning();
    }

    std::vector<std::shared_ptr<T>> read(std::size_t maxSamples) override { return impl->read(maxSamples); }

    std::shared_ptr<T> readInstance(const T& instance) override { return impl->readInstance(instance); }

    bool readInstance(const T& instance, T& value) override { return impl->readInstance(instance, value); }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return impl->loanedRead(); }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return impl->loanedReadInstance(instance);
    }

    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t maxEvents, const std::chrono::milliseconds& timeout) override {
        return impl->readDataEvents(filter, events, maxEvents, timeout);
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter,
                                            std::function<void(Subscriber<T>&, const DataEvent<T>&)> callback) override {
        return impl->subscribe(filter, callback);
    }

    std::size_t poll(std::size_t maxEvents, const std::chrono::milliseconds& timeout) override {
        return impl->poll(maxEvents, timeout);
    }

    std::unique_ptr<Subscription> subscribeAsync(
        const DataEventFilter<T>& filter, std::function<void(Subscriber<T>&, const DataEvent<T>&)> listener) override {
        return impl->subscribeAsync(filter, listener);
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 std::function<void(Subscriber<T>&)> notifier) override {
        return impl->subscribeAsync(filter, notifier);
    }

    // The intake of the deriving subscriber's receive path: data may be empty
    // for a notice without a sample; alive is 0 when the instance is gone.
    void newData(std::unique_ptr<T> data, double sourceTimestamp, long alive) {
        const long receiveTime = util::currentTimeMillis();
        // A callback may drop the last owner of this front, and so of the
        // engine, while the engine still delivers.
        const std::shared_ptr<detail::QueuedSubscriberImpl<T, ST>> engine = impl;
        engine->newData(std::move(data), sourceTimestamp, alive, receiveTime);
    }

protected:
    // Callbacks receive the engine as their subscriber: closing it there
    // closes the deriving subscriber too, through closeSubscriber, which must
    // not keep that subscriber alive (a weak reference), may find it closed
    // already, and is given the time limit of the engine's close.
    void closeWithEngine(typename detail::QueuedSubscriberImpl<T, ST>::FeederClose closeSubscriber) {
        impl->closeWith(std::move(closeSubscriber));
    }

private:
    const std::shared_ptr<detail::QueuedSubscriberImpl<T, ST>> impl;
};

}  // namespace vek::qam::ps::queue
