#pragma once
// The Subscriber<T> that the DDS subscriber factory functions hand to the
// application: it holds the subscriber and forwards every operation to it.
// Subscription handles and loaned entities hold the subscriber too, so
// deleting the delegator does not close it; the subscriber closes itself when
// its last holder lets go. Callbacks receive the subscriber, not the delegator.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "qam/ps/DdsSubscriber.h"

namespace vek::qam::ps {

template <class T, class ST>
class DdsSubscriberDelegator : public Subscriber<T> {
public:
    explicit DdsSubscriberDelegator(std::shared_ptr<DdsSubscriber<T, ST>> subscriber)
        : subscriber(std::move(subscriber)) {}
    ~DdsSubscriberDelegator() override = default;

    std::shared_ptr<T> createDataEntity() override { return subscriber->createDataEntity(); }
    void close() override { subscriber->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t maxSize) override { return subscriber->read(maxSize); }
    std::shared_ptr<T> readInstance(const T& instance) override { return subscriber->readInstance(instance); }
    bool readInstance(const T& instance, T& value) override { return subscriber->readInstance(instance, value); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return subscriber->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return subscriber->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t eventCountLimit, const std::chrono::milliseconds& timeout) override {
        return subscriber->readDataEvents(filter, events, eventCountLimit, timeout);
    }
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter,
                                            std::function<void(Subscriber<T>&, const DataEvent<T>&)> listener) override {
        return subscriber->subscribe(filter, std::move(listener));
    }
    std::size_t poll(std::size_t maxEvents, const std::chrono::milliseconds& timeout) override {
        return subscriber->poll(maxEvents, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(
        const DataEventFilter<T>& filter, std::function<void(Subscriber<T>&, const DataEvent<T>&)> listener) override {
        return subscriber->subscribeAsync(filter, std::move(listener));
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 std::function<void(Subscriber<T>&)> notifier) override {
        return subscriber->subscribeAsync(filter, std::move(notifier));
    }

private:
    const std::shared_ptr<DdsSubscriber<T, ST>> subscriber;
};

}  // namespace vek::qam::ps
