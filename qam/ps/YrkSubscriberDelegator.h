#pragma once
// The Subscriber<T> handed to the application by the YRK subscriber factory
// functions.
#include "qam/ps/SubscriberDelegator.h"
#include "qam/ps/YrkSubscriber.h"

namespace vek::qam::ps {

template <class T, class ST>
using YrkSubscriberDelegator = SubscriberDelegator<T, YrkSubscriber<T, ST>>;

}  // namespace vek::qam::ps
