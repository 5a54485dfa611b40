#pragma once
// The registrations of one kind of callback with an OPC UA client (monitored
// items, connection callbacks). A Handle owns one registration: destroying it
// flags the entry as removed (the client skips and later purges it) and waits
// for a call of it that is running on the dispatch thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qam/util/Dispatcher.h"

namespace vek::qam::util {

template <class X>
class NotificationQueue {
public:
    struct Entry : NotificationEntryBase {
        explicit Entry(X v) : value(std::move(v)) {}
        X value;
    };

    class Handle {
    public:
        Handle() = default;
        Handle(std::shared_ptr<Entry> e, NotificationQueue* q) : entry(std::move(e)), queue(q) {}
        Handle(Handle&& other) noexcept : entry(std::move(other.entry)), queue(other.queue) {}
        Handle& operator=(Handle&& other) noexcept {
            if (this != &other) {
                release();
                entry = std::move(other.entry);
                queue = other.queue;
            }
            return *this;
        }
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { release(); }

        bool empty() const { return !entry; }

        // Releases the registration, waiting for a running call of it until
        // deadline only; false when one still runs then (it is the last).
        bool releaseUntil(std::chrono::steady_clock::time_point deadline) {
            if (!entry)
                return true;
            remove();
            const bool idle = queue->dispatcher.waitIdle(entry.get(), deadline);
            entry.reset();
            return idle;
        }

    private:
        void release() {
            if (!entry)
                return;
            remove();
            queue->dispatcher.waitIdle(entry.get());
            entry.reset();
        }

        // One step under the queue's lock: a purge between flagging the
        // queue and the entry would clear the flag and keep the entry.
        void remove() {
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->removalsPending = true;
            entry->removed = true;
        }

        std::shared_ptr<Entry> entry;
        NotificationQueue* queue = nullptr;
    };

    explicit NotificationQueue(Dispatcher& d) : dispatcher(d) {}

    Handle add(X value) {
        auto entry = std::make_shared<Entry>(std::move(value));
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
        ++additions;
        return Handle(entry, this);
    }

    // The entries not removed, in order of registration.
    std::vector<std::shared_ptr<Entry>> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::shared_ptr<Entry>> live;
        live.reserve(entries.size());
        for (const auto& e : entries)
            if (!e->removed)
                live.push_back(e);
        return live;
    }

    // Whether entries were added or removed since the last call.
    bool takeChanged() {
        std::lock_guard<std::mutex> lock(mutex);
        const bool changed = additions != seenAdditions || removalsPending;
        seenAdditions = additions;
        return changed;
    }

    // Drops the removed entries and returns them (empty when none was pending).
    std::vector<std::shared_ptr<Entry>> purge() {
        std::lock_guard<std::mutex> lock(mutex);
        return purgeLocked();
    }

    Dispatcher& dispatcher;

private:
    std::vector<std::shared_ptr<Entry>> purgeLocked() {
        std::vector<std::shared_ptr<Entry>> dropped;
        if (!removalsPending)
            return dropped;
        removalsPending = false;
        std::vector<std::shared_ptr<Entry>> kept;
        for (auto& e : entries)
            (e->removed ? dropped : kept).push_back(std::move(e));
        entries.swap(kept);
        return dropped;
    }

    std::mutex mutex;
    bool removalsPending = false;
    std::uint64_t additions = 0;
    std::uint64_t seenAdditions = 0;
    std::vector<std::shared_ptr<Entry>> entries;
};

}  // namespace vek::qam::util
