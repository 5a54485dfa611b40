#pragma once
// A party to which the queue offers events: waiting readers and polls,
// asynchronous listeners and notifiers.
#include <cstdint>
#include <memory>

#include "qam/ps/DataEvent.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/queue/detail/ObtainImpl.h"

namespace vek::qam::ps::queue::detail {

// The answer of a predicate to an offered event.
enum class MatchResult : std::int32_t {
    // Not for this predicate; the event is left alone.
    NO_MATCH = 0,
    // Handled; the event stays queued and is offered no further.
    MATCH_KEEP_EVENT = 1,
    // Taken; the predicate wants more.
    MATCH_CONSUME = 2,
    // Taken; the predicate is satisfied.
    MATCH_CONSUME_DONE = 3,
    // Taken; the predicate is satisfied and is to leave the registry.
    MATCH_CONSUME_REMOVE = 4,
};

template <class T, class ST>
class DataEventPredicate {
public:
    // No predicate supplies its filter to the intersection check.
    virtual std::unique_ptr<DataEventFilter<T>> getFilter() { return nullptr; }
    virtual MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) = 0;
    virtual ~DataEventPredicate() = default;

    // Whether event satisfies filter: the instance (by key, through the
    // implementation), then the instance state, then the instance event.
    bool matches(const DataEvent<T>& event, const DataEventFilter<T>& filter) const {
        if (const auto& instance = filter.getInstance()) {
            const ST& wanted = obtainImpl<T, ST>(*instance);
            const auto& data = event.getData();
            if (!data)
                return false;
            if (!wanted.keyEquals(obtainImpl<T, ST>(*data)))
                return false;
        }
        if (filter.getInstanceState() != InstanceState::ANY && filter.getInstanceState() != event.getInstanceState())
            return false;
        const auto events = filter.getInstanceEvents();
        return events.empty() || events.count(event.getInstanceEvent()) != 0;
    }
};

}  // namespace vek::qam::ps::queue::detail
