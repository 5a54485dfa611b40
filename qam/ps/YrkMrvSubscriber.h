#pragma once
// The YRK most-recent-value subscriber: receives the publications of one topic
// on the socket that the YRK core hands over and keeps the latest decoded
// value, which the application reads with readMostRecent.
#include <memory>
#include <vector>

#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/YrkQam.h"
#include "qam/ps/internal/YrkSubscriberBase.h"
#include "qam/ps/qos/QoS.h"
#include "qam/ps/queue/MapMrvSubscriber.h"

namespace vek::qam::ps {

namespace internal {

// A publication of another topic is dropped without a word.
inline constexpr YrkSubscriberTexts mrvSubscriberTexts{
    "YrkMrvSubscriber",
    "YrkMrvSubscriber already closed",
    "Unregistering subscriber from QAM: ",
    "Read topicIdFrame from subscriber socket: ",
    false,
    {
        "Read yrkHeaderFrame from subscriber socket: ",
        "Read yrkDataEntityFrame from subscriber socket: ",
        "Parsing yrkHeader failed for subscriber socket:",
        "Parsing yrkDataEntity failed for subscriber socket:",
    },
};

}  // namespace internal

template <class T, class ST>
class YrkMrvSubscriber : public internal::YrkSubscriberBase<T, ST, queue::MapMrvSubscriber<T, ST>> {
public:
    YrkMrvSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                     const Qam::Properties& properties, const std::shared_ptr<YrkQam>& yrkQam)
        : internal::YrkSubscriberBase<T, ST, queue::MapMrvSubscriber<T, ST>>(internal::mrvSubscriberTexts, uri, qos,
                                                                              properties, yrkQam) {}

private:
    void deliver(std::unique_ptr<ST> sample, double) override { this->newData(std::move(sample)); }
};

}  // namespace vek::qam::ps
