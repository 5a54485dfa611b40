#pragma once
// The most-recent-value store: keeps the latest value of each instance and
// hands the kept values out on request.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "qam/QamException.h"
#include "qam/ps/MrvSubscriber.h"

namespace vek::qam::ps::queue {

template <class T, class ST>
class MapMrvSubscriber : public MrvSubscriber<T> {
public:
    MapMrvSubscriber() = default;

    ~MapMrvSubscriber() override { closed = true; }

    void close() override { closed = true; }

    // The store calls nothing back, so nothing is waited for. (Not close():
    // a deriving subscriber overrides it and calls this.)
    bool closeUntil(std::chrono::steady_clock::time_point) {
        closed = true;
        return true;
    }

    // Waits for the whole timeout, then returns the stored values.
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        if (closed)
            throw IllegalStateException("YrkMrvSubscriber already closed");
        if (timeout.count() < 0)
            throw QamException("negative timeout given to Mrv subscriber readMostRecent");
        if (timeout.count() > 0)
            std::this_thread::sleep_for(timeout);
        std::lock_guard<std::mutex> lock(mutex);
        return std::vector<std::shared_ptr<T>>(values.begin(), values.end());
    }

    // Stores value in place of the stored value of the same instance (for a
    // type without key fields, in place of any stored value).
    void newData(std::unique_ptr<ST> value) {
        std::shared_ptr<ST> stored(std::move(value));
        std::shared_ptr<ST> replaced;  // released after the lock
        std::lock_guard<std::mutex> lock(mutex);
        if (!stored->hasKey()) {
            if (!values.empty()) {
                replaced = *values.begin();
                values.clear();
            }
        } else if (auto same = values.find(stored); same != values.end()) {
            replaced = *same;
            values.erase(same);
        }
        values.insert(std::move(stored));
    }

private:
    struct STHash {
        std::size_t operator()(const std::shared_ptr<ST>&) const { return 0; }
    };
    struct STEqual {
        bool operator()(const std::shared_ptr<ST>& a, const std::shared_ptr<ST>& b) const { return a->keyEquals(*b); }
    };

    std::mutex mutex;
    std::atomic<bool> closed{false};
    std::unordered_set<std::shared_ptr<ST>, STHash, STEqual> values;
};

}  // namespace vek::qam::ps::queue
