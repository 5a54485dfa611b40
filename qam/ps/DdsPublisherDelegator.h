#pragma once
// The Publisher<T> that the DDS publisher entries hand out: it keeps its
// DdsPublisher alive, forwards to it and makes the instance publishers, which
// the DdsPublisher refuses to make itself. Deleting it releases only its
// share: the publisher is closed and destroyed with its last share, which may
// be an instance publisher's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qam/DdsQam.h"
#include "qam/ps/DdsPublisher.h"
#include "qam/ps/Publisher.h"
#include "qam/rr/CheckedWaits.h"
#include "qam/util/Properties.h"

namespace vek::qam::ps {

template <class T, class ST>
class DdsPublisherDelegator : public Publisher<T>, public rr::CheckedWaits {
public:
    DdsPublisherDelegator(std::shared_ptr<DdsPublisher<T, ST>> ddsPublisher, std::int64_t waitForAckTimeoutMs)
        : ddsPublisher(std::move(ddsPublisher)), waitForAckTimeoutMs(waitForAckTimeoutMs) {}

    std::shared_ptr<T> createDataEntity() override { return ddsPublisher->createDataEntity(); }
    std::shared_ptr<Qam> getQam() const override { return ddsPublisher->getQam(); }
    void publish(const T& value, const std::chrono::milliseconds& timeout) override {
        ddsPublisher->publish(value, timeout);
    }
    void publish(double timestamp, const T& value, const std::chrono::milliseconds& timeout) override {
        ddsPublisher->publish(timestamp, value, timeout);
    }
    void close() override { ddsPublisher->close(); }
    void checkWaitsWith(std::function<void()> check) override { ddsPublisher->checkWaitsWith(std::move(check)); }

    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) override {
        ddsPublisher->checkState();
        auto created = std::make_unique<InstanceDdsPublisher<T, ST>>(ddsPublisher, instance, waitForAckTimeoutMs);
        {
            std::lock_guard<std::mutex> lock(ddsPublisher->instancePublishersMutex);
            ddsPublisher->instancePublishers.push_back(created.get());
        }
        return created;
    }

    const std::shared_ptr<DdsPublisher<T, ST>> ddsPublisher;
    const std::int64_t waitForAckTimeoutMs;
};

// The body of every generated_dds_Publisher_<library>_<Type> entry: an
// INITIALIZED publisher on the participant of the URI's domain behind a new
// delegator owned by the caller. On failure nothing survives and the
// exception passes.
template <class T, class ST>
Publisher<T>* createDdsPublisher(const std::shared_ptr<DdsQam>& ddsQam, const Uri& uri,
                                 const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                 const Qam::Properties& properties) {
    auto participant = ddsQam->getDomainParticipant(uri, properties);
    auto publisher = std::make_shared<DdsPublisher<T, ST>>(uri, qos, properties, participant,
                                                           std::static_pointer_cast<Qam>(ddsQam));
    const std::int64_t waitMs = util::getLongProperty(properties, ddspub::waitForAckKey, ddspub::defaultWaitForAckMs);
    return new DdsPublisherDelegator<T, ST>(std::move(publisher), waitMs);
}

}  // namespace vek::qam::ps
