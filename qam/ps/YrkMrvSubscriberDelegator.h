#pragma once
// The MrvSubscriber<T> handed to the application by the YRK most-recent-value
// subscriber factory functions.
#include "qam/ps/SubscriberDelegator.h"
#include "qam/ps/YrkMrvSubscriber.h"

namespace vek::qam::ps {

template <class T, class ST>
using YrkMrvSubscriberDelegator = MrvSubscriberDelegator<T, YrkMrvSubscriber<T, ST>>;

}  // namespace vek::qam::ps
