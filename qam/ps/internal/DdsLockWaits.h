#pragma once
// Which thread holds the registration locks of a DDS subscriber (a delivery
// round or a poll calling its callbacks) and whose locks a registration waits
// for. A callback may register on another subscriber while that subscriber's
// callback runs, and usually only has to wait for it to end; but when that
// callback in turn waits, directly or through others, for the caller's own
// locks, the wait would never end. Such a registration is refused instead.
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "qam/QamException.h"

namespace vek::qam::ps::internal {

class DdsLockWaits {
public:
    // The threads holding one subscriber's locks; no thread when free.
    struct Holders {
        std::atomic<std::thread::id> async{};
        std::atomic<std::thread::id> sync{};
    };

    // The current thread holds one lock of a subscriber, marked while this
    // lives (made after the lock is taken, so it goes before the lock).
    class Holding {
    public:
        explicit Holding(std::atomic<std::thread::id>& slot) : slot(slot) {
            slot.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~Holding() { slot.store(std::thread::id(), std::memory_order_relaxed); }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

    private:
        std::atomic<std::thread::id>& slot;
    };

    // The current thread waits for target's locks while this lives; throws
    // IllegalStateException when the wait would close a ring of waits.
    class Waiting {
    public:
        Waiting(const Holders& target, const char* operation) {
            const std::thread::id self = std::this_thread::get_id();
            std::lock_guard<std::mutex> lock(registryMutex());
            if (reaches(target, self, 0)) {
                throw IllegalStateException(
                    std::string(operation) +
                    " cannot be called from a callback while a callback of the subscriber it is called on runs "
                    "and waits, through its own calls, for the caller: the two would wait for each other for good");
            }
            waits()[self] = &target;
        }
        ~Waiting() {
            std::lock_guard<std::mutex> lock(registryMutex());
            waits().erase(std::this_thread::get_id());
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
    };

private:
    // Whether a holder of target's locks is self, or waits for locks whose
    // holders reach self. The registry lock is held.
    static bool reaches(const Holders& target, std::thread::id self, std::size_t depth) {
        if (depth > 32)
            return false;
        for (const std::atomic<std::thread::id>* slot : {&target.async, &target.sync}) {
            const std::thread::id holder = slot->load(std::memory_order_relaxed);
            if (holder == std::thread::id())
                continue;
            if (holder == self)
                return true;
            const auto waiting = waits().find(holder);
            if (waiting != waits().end() && reaches(*waiting->second, self, depth + 1))
                return true;
        }
        return false;
    }

    static std::mutex& registryMutex() {
        static auto* mutex = new std::mutex;
        return *mutex;
    }

    static std::map<std::thread::id, const Holders*>& waits() {
        static auto* registered = new std::map<std::thread::id, const Holders*>;
        return *registered;
    }
};

}  // namespace vek::qam::ps::internal
