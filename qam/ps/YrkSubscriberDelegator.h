#pragma once
// The Subscriber<T> handed to the application by the YRK subscriber factory
// functions: it holds the subscriber and forwards every operation to it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "qam/ps/YrkSubscriber.h"

namespace vek::qam::ps {

template <class T, class ST>
class YrkSubscriberDelegator : public Subscriber<T> {
public:
    explicit YrkSubscriberDelegator(std::shared_ptr<YrkSubscriber<T, ST>> subscriber)
        : subscriber(std::move(subscriber)) {}
    ~YrkSubscriberDelegator() override = default;

    std::shared_ptr<T> createDataEntity() override { return subscriber->createDataEntity(); }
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
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter,
                                            std::function<void(Subscriber<T>&, const DataEvent<T>&)> callback) override {
        return subscriber->subscribe(filter, std::move(callback));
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
    const std::shared_ptr<YrkSubscriber<T, ST>> subscriber;
};

}  // namespace vek::qam::ps
