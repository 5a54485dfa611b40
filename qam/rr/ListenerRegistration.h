/*
 * Keeps one removal action and runs it at most once, when the handle is destroyed or replaced by a
 * move assignment; a move hands the action on and leaves the source empty.
 */
#pragma once
// Handle of one connection-listener registration: destroying it runs the
// removal action once. Movable, not copyable.
#include <functional>
#include <utility>

#include "qam/Export.h"

namespace vek::qam::rr {

class QAM_EXPORT ListenerRegistration {
public:
    ListenerRegistration() = default;
    explicit ListenerRegistration(std::function<void()> removalAction) : removalAction(std::move(removalAction)) {}
    // The moved-from handle is left with an empty action, so its own destruction removes nothing.
    ListenerRegistration(ListenerRegistration&& other) noexcept : removalAction(std::exchange(other.removalAction, {})) {}
    ListenerRegistration& operator=(ListenerRegistration&& other) noexcept {
        // A self-move skips release, which would otherwise remove the registration it is about to
        // keep.
        if (this != &other) {
            release();
            removalAction = std::exchange(other.removalAction, {});
        }
        return *this;
    }
    ListenerRegistration(const ListenerRegistration&) = delete;
    ListenerRegistration& operator=(const ListenerRegistration&) = delete;
    ~ListenerRegistration() { release(); }

private:
    void release() noexcept {
        // Emptying the action before the call means a second release runs nothing. Swallowing its
        // exceptions keeps the destructor and move assignment noexcept.
        auto action = std::exchange(removalAction, {});
        if (action) {
            try {
                action();
            } catch (...) {
            }
        }
    }

    std::function<void()> removalAction;
};

}  // namespace vek::qam::rr
