#pragma once
// How a subscriber's callbacks keep it alive while they run. A close that
// stops waiting for a callback (it may wait for a lock the closing thread
// holds) returns while the callback still runs, and the application may then
// drop the subscriber: each callback holds the subscriber for its length, and
// one that finds it gone does nothing.
#include <memory>
#include <mutex>
#include <optional>

namespace vek::qam::ps::internal {

class OwnerAnchor {
public:
    // From now on the owner lives while a hold of it lives.
    void share(std::weak_ptr<const void> owner) {
        std::lock_guard<std::mutex> lock(mutex);
        shared = std::move(owner);
        isShared = true;
    }

    // Empty when the owner is gone. Before share() (while the owner is being
    // built and nothing else can drop it) an empty pointer stands for it.
    std::optional<std::shared_ptr<const void>> hold() const {
        std::lock_guard<std::mutex> lock(mutex);
        if (!isShared)
            return std::shared_ptr<const void>();
        auto owner = shared.lock();
        if (!owner)
            return std::nullopt;
        return owner;
    }

private:
    mutable std::mutex mutex;
    std::weak_ptr<const void> shared;
    bool isShared = false;
};

}  // namespace vek::qam::ps::internal
