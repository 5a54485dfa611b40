#pragma once
// What a synchronous client or a publisher may offer besides its interface:
// a check that its calls run while they wait for a reply, on the waiting
// thread, between slices of at most checkedWaitSlice. What the check throws
// ends the call; the reply that comes later is dropped (or only logged) as
// after a timeout. The Python modules use it to let Ctrl-C interrupt a
// command or a publish whose reply is due late.
#include <chrono>
#include <functional>

#include "qam/Export.h"

namespace vek::qam::rr {

constexpr std::chrono::milliseconds checkedWaitSlice{100};

class QAM_EXPORT CheckedWaits {
public:
    virtual ~CheckedWaits() = default;
    // Set once, before the client's first call.
    virtual void checkWaitsWith(std::function<void()> check) = 0;
};

}  // namespace vek::qam::rr
