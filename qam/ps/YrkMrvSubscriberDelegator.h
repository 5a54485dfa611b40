#pragma once
// The MrvSubscriber<T> handed to the application by the YRK most-recent-value
// subscriber factory functions: it holds the subscriber and forwards to it.
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "qam/ps/YrkMrvSubscriber.h"

namespace vek::qam::ps {

template <class T, class ST>
class YrkMrvSubscriberDelegator : public MrvSubscriber<T> {
public:
    explicit YrkMrvSubscriberDelegator(std::shared_ptr<YrkMrvSubscriber<T, ST>> subscriber)
        : subscriber(std::move(subscriber)) {}
    ~YrkMrvSubscriberDelegator() override = default;

    void close() override { subscriber->close(); }
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        return subscriber->readMostRecent(timeout);
    }

private:
    const std::shared_ptr<YrkMrvSubscriber<T, ST>> subscriber;
};

}  // namespace vek::qam::ps
