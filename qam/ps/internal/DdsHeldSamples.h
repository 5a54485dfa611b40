#pragma once
// The samples that the reader listener took for its asynchronous listeners but
// that no listener accepted. DDS cannot take single chosen samples out of a
// reader, so the listener takes a whole batch; what none of its listeners
// wants is kept here, in arrival order, with its sample info, and the
// subscriber's reads, event reads, loaned reads and poll serve these first, as
// if they were still in the reader. Without this store a listener whose filter
// selects only some samples would silently destroy the others.
//
// The guard condition is true exactly while the store holds samples, so that a
// waiting read wakes for them as it wakes for the reader's own samples.
//
// The store is bounded like the reader's history: when it is full the oldest
// sample is dropped with a warning, never silently.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include <fastdds/dds/core/condition/GuardCondition.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

namespace vek::qam::ps::internal {

template <class DdsType>
class DdsHeldSamples {
public:
    struct Held {
        DdsType sample;
        eprosima::fastdds::dds::SampleInfo info;
    };

    explicit DdsHeldSamples(std::size_t capacity) : capacity(capacity) {}
    DdsHeldSamples(const DdsHeldSamples&) = delete;
    DdsHeldSamples& operator=(const DdsHeldSamples&) = delete;

    // Keeps a copy of the sample; returns false when the oldest one had to go
    // to make room.
    bool push(const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info) {
        std::lock_guard<std::mutex> lock(mutex);
        bool kept = true;
        if (samples.size() >= capacity) {
            samples.pop_front();
            kept = false;
        }
        samples.push_back(Held{sample, info});
        count.store(samples.size(), std::memory_order_release);
        condition.set_trigger_value(true);
        return kept;
    }

    // Moves up to max of the oldest samples (0: all) to the end of out and
    // returns how many it moved.
    std::size_t takeInto(std::vector<Held>& out, std::size_t max) {
        if (empty())
            return 0;
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = max == 0 ? samples.size() : std::min(max, samples.size());
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(std::move(samples.front()));
            samples.pop_front();
        }
        count.store(samples.size(), std::memory_order_release);
        if (samples.empty())
            condition.set_trigger_value(false);
        return n;
    }

    // Whether any held sample's info satisfies predicate.
    template <class Predicate>
    bool any(Predicate&& predicate) const {
        if (empty())
            return false;
        std::lock_guard<std::mutex> lock(mutex);
        for (const Held& held : samples)
            if (predicate(held.info))
                return true;
        return false;
    }

    bool empty() const { return count.load(std::memory_order_acquire) == 0; }

    std::size_t size() const { return count.load(std::memory_order_acquire); }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        samples.clear();
        count.store(0, std::memory_order_release);
        condition.set_trigger_value(false);
    }

    eprosima::fastdds::dds::GuardCondition& guardCondition() { return condition; }

private:
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::deque<Held> samples;
    std::atomic<std::size_t> count{0};
    eprosima::fastdds::dds::GuardCondition condition;
};

}  // namespace vek::qam::ps::internal
