#pragma once
// The data event kept and handed out by the subscriber queue.
#include <memory>

#include "qam/ps/DataEvent.h"
#include "qam/ps/queue/InstanceQueue.h"

namespace vek::qam::ps::queue {

template <class T, class ST>
class DataEventImpl : public DataEvent<T> {
public:
    using EventList = typename InstanceQueue<T, ST>::EventList;
    using Position = typename EventList::iterator;

    DataEventImpl(std::unique_ptr<T> sample, double sourceTime, bool valid, std::unique_ptr<InstanceState> state,
                  InstanceEvent event, const std::shared_ptr<InstanceQueue<T, ST>>& queue)
        : instanceQueue(queue),
          sourceTimestamp(sourceTime),
          data(std::move(sample)),
          validData(valid),
          storedState(std::move(state)),
          instanceEvent(event) {}

    bool hasValidData() const override { return validData && data != nullptr; }

    const std::shared_ptr<T>& getData() const override { return data; }

    // While the instance queue exists its alive value decides; afterwards the
    // state fixed for the event, or NOT_ALIVE when none was fixed.
    InstanceState getInstanceState() const override {
        if (auto queue = instanceQueue.lock())
            return queue->alive.load(std::memory_order_relaxed) != 0 ? InstanceState::ALIVE
                                                                     : InstanceState::NOT_ALIVE;
        return storedState ? *storedState : InstanceState::NOT_ALIVE;
    }

    InstanceEvent getInstanceEvent() const override { return instanceEvent; }

    double getSourceTimestamp() const override { return sourceTimestamp; }

    // Takes the event out of its instance queue and fixes the state it reports
    // from then on. Called by the engine, under its queue lock, whenever the
    // event leaves the engine's event list.
    void removeFromInstanceQueue() {
        auto queue = instanceQueue.lock();
        if (!queue)
            return;
        if (instanceQueuePosition) {
            queue->eventList.erase(*instanceQueuePosition);
        }
        if (!storedState)
            storedState = std::make_unique<InstanceState>(getInstanceState());
        instanceQueuePosition.reset();
    }

    // The fields below are the engine's bookkeeping; it alone changes them,
    // under its queue lock.
    const std::weak_ptr<InstanceQueue<T, ST>> instanceQueue;
    // Where the event stands in its instance queue; empty when in none.
    std::unique_ptr<Position> instanceQueuePosition;
    // Where the event stands in the engine's event list; empty when in none.
    std::unique_ptr<Position> queuePosition;
    const double sourceTimestamp;
    const std::shared_ptr<T> data;
    const bool validData;
    std::unique_ptr<InstanceState> storedState;
    const InstanceEvent instanceEvent;
};

}  // namespace vek::qam::ps::queue
