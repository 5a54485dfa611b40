#pragma once
// What the YRK subscriber factory functions do for every data type: build the
// subscriber, register it with the YRK core and hand it out behind its
// delegator. On failure the subscriber is destroyed, which withdraws any
// registration it obtained, and the exception passes to the caller.
#include <memory>
#include <utility>
#include <vector>

#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/YrkQam.h"
#include "qam/ps/YrkMrvSubscriberDelegator.h"
#include "qam/ps/YrkSubscriberDelegator.h"
#include "qam/ps/qos/QoS.h"

namespace vek::qam::ps {

template <class T, class ST>
Subscriber<T>* createYrkSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                   const Qam::Properties& properties, const std::shared_ptr<YrkQam>& yrkQam) {
    auto subscriber = std::make_shared<YrkSubscriber<T, ST>>(uri, qos, properties, yrkQam);
    subscriber->init();
    return new YrkSubscriberDelegator<T, ST>(std::move(subscriber));
}

template <class T, class ST>
MrvSubscriber<T>* createYrkMrvSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                         const Qam::Properties& properties, const std::shared_ptr<YrkQam>& yrkQam) {
    auto subscriber = std::make_shared<YrkMrvSubscriber<T, ST>>(uri, qos, properties, yrkQam);
    subscriber->init();
    return new YrkMrvSubscriberDelegator<T, ST>(std::move(subscriber));
}

}  // namespace vek::qam::ps
