#pragma once
// The handle of a subscription: closing or destroying it ends the subscription.
#include "qam/Export.h"

namespace vek::qam::ps {

class QAM_EXPORT Subscription {
public:
    virtual void close() = 0;
    virtual ~Subscription() = default;
};

}  // namespace vek::qam::ps
