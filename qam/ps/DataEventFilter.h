#pragma once
// Selects data events by instance, instance state and instance event.
#include <memory>
#include <set>

#include "qam/Export.h"
#include "qam/ps/InstanceEvent.h"
#include "qam/ps/InstanceState.h"

namespace vek::qam::ps {

// A default filter selects every event: no instance, state ANY, no events.
// Copies share the instance object and copy the state and the event set.
template <class T>
class QAM_EXPORT DataEventFilter {
public:
    DataEventFilter() = default;
    DataEventFilter(const DataEventFilter&) = default;
    DataEventFilter& operator=(const DataEventFilter&) = default;
    virtual ~DataEventFilter() = default;

    // Empty: the filter does not look at the instance.
    const std::shared_ptr<T>& getInstance() const { return instance; }
    void setInstance(const std::shared_ptr<T>& value) { instance = value; }

    // ANY: the filter does not look at the state.
    InstanceState getInstanceState() const { return instanceState; }
    void setInstanceState(InstanceState value) { instanceState = value; }

    // Empty: every instance event is selected.
    std::set<InstanceEvent> getInstanceEvents() const { return instanceEvents; }
    void setInstanceEvents(const std::set<InstanceEvent>& value) { instanceEvents = value; }

private:
    std::shared_ptr<T> instance;
    InstanceState instanceState = InstanceState::ANY;
    std::set<InstanceEvent> instanceEvents;
};

}  // namespace vek::qam::ps
