#pragma once
// The Publisher<T> that the YRK publisher factory functions hand out: it keeps
// its publisher alive, forwards to it and creates the instance publishers.
// Deleting it releases only its share; the publisher is closed and destroyed
// with its last share.
#include <memory>
#include <vector>

#include "qam/ps/Publisher.h"
#include "qam/ps/YrkPublisher.h"

namespace vek::qam::ps {

template <class T, class ST>
class YrkPublisherDelegator : public Publisher<T> {
public:
    explicit YrkPublisherDelegator(std::shared_ptr<YrkPublisher<T, ST>> publisher)
        : publisher(std::move(publisher)) {}

    std::shared_ptr<T> createDataEntity() override { return publisher->createDataEntity(); }
    std::shared_ptr<Qam> getQam() const override { return publisher->getQam(); }
    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->publish(data, timeout);
    }
    void publish(double timestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->publish(timestamp, data, timeout);
    }
    void close() override { publisher->close(); }

    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) override {
        publisher->checkState();
        return std::make_unique<YrkInstancePublisher<T, ST>>(publisher, instance);
    }

private:
    const std::shared_ptr<YrkPublisher<T, ST>> publisher;
};

// The body of every generated_yrk_Publisher_<library>_<Type> function: a
// registered, INITIALIZED publisher behind a new delegator owned by the
// caller. On failure nothing survives and the exception passes.
template <class T, class ST>
Publisher<T>* createYrkPublisher(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                 const Qam::Properties& properties, const std::shared_ptr<YrkQam>& yrkQam) {
    auto publisher = std::make_shared<YrkPublisher<T, ST>>(uri, qos, properties, yrkQam);
    auto delegator = std::make_unique<YrkPublisherDelegator<T, ST>>(publisher);
    // init hands the YRK core a weak reference, which needs the shared owner.
    publisher->init();
    return delegator.release();
}

}  // namespace vek::qam::ps
