#pragma once
// Which subscribers the current thread is calling listeners and notifiers of.
// A subscriber calls them with a lock of its own held; a callback that calls
// an operation of the same subscriber needing that lock would wait for its
// own thread for ever, and with it every subscriber served by that thread.
// Each delivery is marked here for as long as it runs, so that such an
// operation can refuse with an exception that says why, and a subscription
// handle closed from the callback can end its registration without waiting.
// Callbacks on other subscribers are not affected.
#include <string>

#include "qam/QamException.h"

namespace vek::qam::ps::internal {

class CallbackDelivery {
public:
    explicit CallbackDelivery(const void* subscriber) : subscriber(subscriber), outer(innermost()) {
        innermost() = this;
    }
    ~CallbackDelivery() { innermost() = outer; }
    CallbackDelivery(const CallbackDelivery&) = delete;
    CallbackDelivery& operator=(const CallbackDelivery&) = delete;

    // Whether the current thread runs inside a callback of subscriber.
    static bool active(const void* subscriber) {
        for (const CallbackDelivery* d = innermost(); d != nullptr; d = d->outer)
            if (d->subscriber == subscriber)
                return true;
        return false;
    }

    // The refusal of an operation called from a callback of its own subscriber.
    static std::string refusal(const char* operation) {
        return std::string(operation) +
               " cannot be called from a callback of the same subscriber: the callback runs under a lock "
               "the call needs";
    }

    // Throws IllegalStateException when the current thread runs inside a
    // callback of subscriber.
    static void refuseInside(const void* subscriber, const char* operation) {
        if (active(subscriber))
            throw IllegalStateException(refusal(operation));
    }

private:
    // The marks are the deliveries themselves, chained on their stack frames:
    // nothing to destroy at the thread's end, so a subscriber released after
    // it (during the process's end, say) still finds a valid chain.
    static const CallbackDelivery*& innermost() {
        static thread_local const CallbackDelivery* top = nullptr;
        return top;
    }

    const void* const subscriber;
    const CallbackDelivery* const outer;
};

}  // namespace vek::qam::ps::internal
