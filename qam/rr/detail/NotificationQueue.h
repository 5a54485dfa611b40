#pragma once
// The connection listeners of a client. Additions and removals are staged and
// applied at the start of the next visit, so listeners may register further
// listeners or drop registrations (their own included) while they are called.
// Keys are unique counters, so a key of a dropped listener never matches a
// later one.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "qam/rr/ListenerRegistration.h"

namespace vek::qam::rr::details {

template <class F>
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue<F>> {
public:
    using Key = std::uint64_t;

    // Stages the listener; it is first called at the next visit.
    ListenerRegistration add(F listener) {
        std::lock_guard<std::recursive_mutex> staging(stagingMutex);
        removedKeys.reserve(removedKeys.size() + 1);
        Key key = nextKey++;
        addedListeners.emplace(key, std::make_shared<F>(std::move(listener)));
        std::weak_ptr<NotificationQueue> queue = this->weak_from_this();
        return ListenerRegistration([queue, key] {
            if (auto self = queue.lock()) {
                std::shared_ptr<F> dropped;  // destroyed after the lock is released
                std::lock_guard<std::recursive_mutex> staging(self->stagingMutex);
                if (auto it = self->addedListeners.find(key); it != self->addedListeners.end()) {
                    dropped = std::move(it->second);
                    self->addedListeners.erase(it);
                }
                self->removedKeys.push_back(key);
            }
        });
    }

    // Applies staged additions and removals, then calls visitor(const F&) for
    // every active listener. Exceptions of the visitor are swallowed.
    template <class Visitor>
    void visit(Visitor&& visitor) {
        {
            std::unique_lock<std::recursive_mutex> staging(stagingMutex, std::defer_lock);
            std::unique_lock<std::recursive_mutex> visiting(visitMutex, std::defer_lock);
            std::lock(staging, visiting);
            activeListeners.merge(addedListeners);
            while (!removedKeys.empty()) {
                activeListeners.erase(removedKeys.back());
                removedKeys.pop_back();
            }
        }
        std::lock_guard<std::recursive_mutex> visiting(visitMutex);
        // Walk by key and hold the listener while it runs, so a listener that
        // changes the maps (through clear) never pulls the ground from under us.
        for (auto it = activeListeners.begin(); it != activeListeners.end();) {
            Key key = it->first;
            std::shared_ptr<F> listener = it->second;
            try {
                visitor(static_cast<const F&>(*listener));
            } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            }
            it = activeListeners.upper_bound(key);
        }
    }

protected:
    std::recursive_mutex visitMutex;
    std::recursive_mutex stagingMutex;
    std::map<Key, std::shared_ptr<F>> addedListeners;
    std::map<Key, std::shared_ptr<F>> activeListeners;
    std::vector<Key> removedKeys;
    Key nextKey = 0;
};

}  // namespace vek::qam::rr::details

namespace vek::qam::rr::detail {

template <class F>
class ClearableNotificationQueue : public details::NotificationQueue<F> {
public:
    // Drops every listener; registrations handed out stay harmless.
    void clear() {
        std::map<typename details::NotificationQueue<F>::Key, std::shared_ptr<F>> added, active;
        {
            std::unique_lock<std::recursive_mutex> staging(this->stagingMutex, std::defer_lock);
            std::unique_lock<std::recursive_mutex> visiting(this->visitMutex, std::defer_lock);
            std::lock(staging, visiting);
            added.swap(this->addedListeners);
            active.swap(this->activeListeners);
            this->removedKeys.clear();
        }
    }
};

}  // namespace vek::qam::rr::detail
