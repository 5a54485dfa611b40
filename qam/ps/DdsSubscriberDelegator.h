#pragma once
// The Subscriber<T> that the DDS subscriber factory functions hand to the
// application. The subscriber closes itself when its last holder lets go.
#include "qam/ps/DdsSubscriber.h"
#include "qam/ps/SubscriberDelegator.h"

namespace vek::qam::ps {

template <class T, class ST>
using DdsSubscriberDelegator = SubscriberDelegator<T, DdsSubscriber<T, ST>>;

}  // namespace vek::qam::ps
