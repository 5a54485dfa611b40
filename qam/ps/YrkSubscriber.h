#pragma once
// The YRK queued subscriber: receives the publications of one topic on the
// socket that the YRK core hands over, checks topic and type hash, decodes the
// samples and feeds them to the subscriber queue, from which the application
// reads, polls and subscribes. Its close waits for a callback in progress on
// another thread, so a lock that the callback takes must not be held around
// close; the wait ends at the YRK core's confirmation time (5 s) from the
// start of the close, which then closes the subscriber all the same with a
// WARN.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/YrkQam.h"
#include "qam/ps/internal/YrkSubscriberBase.h"
#include "qam/ps/qos/QoS.h"
#include "qam/ps/queue/QueuedSubscriber.h"

namespace vek::qam::ps {

namespace internal {

inline constexpr YrkSubscriberTexts queuedSubscriberTexts{
    "YrkSubscriber",
    "Publisher already closed",
    "Unregistering YrkSubscriber from QAM: ",
    "Read topicIdFrame from YrkSubscriber socket: ",
    true,
    {
        "Read yrkHeaderFrame from YrkSubscriber socket: ",
        "Read yrkDataEntityFrame from YrkSubscriber socket: ",
        "Parsing yrkHeader failed for YrkSubscriber socket:",
        "Parsing yrkDataEntity failed for YrkSubscriber socket:",
    },
};

}  // namespace internal

template <class T, class ST>
class YrkSubscriber : public internal::YrkSubscriberBase<T, ST, queue::QueuedSubscriber<T, ST>> {
    using Base = internal::YrkSubscriberBase<T, ST, queue::QueuedSubscriber<T, ST>>;

public:
    YrkSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos, const Qam::Properties& properties,
                  const std::shared_ptr<YrkQam>& yrkQam)
        : internal::YrkSubscriberBase<T, ST, queue::QueuedSubscriber<T, ST>>(internal::queuedSubscriberTexts, uri,
                                                                              qos, properties, yrkQam, qos) {}

    // Registers with the YRK core; from then on closing the subscriber that
    // callbacks receive closes this one.
    void init() {
        Base::init();
        this->closeWithEngine([weak = this->weak_from_this()](std::chrono::steady_clock::time_point) {
            if (const auto self = weak.lock())
                self->close();
        });
    }

private:
    void deliver(std::unique_ptr<ST> sample, double sourceTimestamp) override {
        this->newData(std::unique_ptr<T>(std::move(sample)), sourceTimestamp, alive);
    }

    static constexpr std::int32_t alive = 1;
};

}  // namespace vek::qam::ps
