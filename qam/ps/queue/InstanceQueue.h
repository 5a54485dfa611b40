#pragma once
// The queued events of one instance of a keyed data type.
#include <atomic>
#include <list>
#include <memory>

namespace vek::qam::ps::queue {

template <class T, class ST>
class DataEventImpl;

template <class T, class ST>
class InstanceQueue : public std::enable_shared_from_this<InstanceQueue<T, ST>> {
public:
    using EventList = std::list<std::shared_ptr<DataEventImpl<T, ST>>>;

    // The instance's queued events, oldest first; each is also in the engine's event list.
    EventList eventList;
    // Limit on the size of eventList.
    long depth = 0;
    // The alive value of the last arrival for the instance: 0 not alive, otherwise alive.
    // Written under the engine's queue lock, read by event getters on any thread.
    std::atomic<long> alive{0};
    // A copy of the instance's key, used for the events that report it gone.
    std::unique_ptr<T> key;
};

}  // namespace vek::qam::ps::queue
