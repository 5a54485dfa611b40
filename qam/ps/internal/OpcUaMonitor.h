#pragma once
// The monitored items of a subscriber's nodes, one per node, all reporting on
// the client's dispatch thread; both OPC UA subscribers hold one while they
// acquire by monitored items, and Owner, the subscriber, says where a value
// goes. For a type of one node a value is the whole sample and goes to
// Owner::monitoredValue; for a type of several nodes it is one field only,
// so it just asks Owner's poller for a read of all nodes.
//
// An Owner that reports lost connections (Owner::reportsConnectionLoss) also
// gets a connection callback, registered before the items, which calls
// Owner::connectionLost on each loss: through Owner's poller, when it has
// one, so that all its deliveries come from the poller's thread. Otherwise a
// listener closing Owner on one thread would wait for a read delivering on
// the other, which waits for the queue the listener holds.
//
// Releasing a registration waits for a callback of it that is running, so once
// the monitor is gone none of its callbacks reaches the owner: the items go
// first, in node order, then the connection callback. releaseUntil waits
// until a deadline only; a callback it leaves running holds the owner alive
// through the owner's anchor, and touches neither the monitor nor a gone owner.
#include <chrono>
#include <memory>
#include <vector>

#include <open62541/types.h>

#include "qam/util/OpcUaClient.h"

namespace vek::qam::ps::internal {

template <class Owner>
class OpcUaMonitor {
public:
    // Throws what OpcUaClient::monitor throws; what was registered until then
    // is released again.
    OpcUaMonitor(Owner& owner, std::chrono::milliseconds interval)
        : connectionHandle(watchConnection(owner)) {
        items.reserve(owner.nodeIds.size());
        for (const auto& nodeId : owner.nodeIds)
            items.push_back(owner.client->monitor(
                nodeId, interval, [owner = &owner, anchor = owner.anchor](UA_DataValue* value) {
                    const auto held = anchor->hold();
                    if (held)
                        onMonitoredDataChange(*owner, value);
                }));
    }

    ~OpcUaMonitor() {
        for (auto& item : items)
            item = {};
    }

    OpcUaMonitor(const OpcUaMonitor&) = delete;
    OpcUaMonitor& operator=(const OpcUaMonitor&) = delete;

    // Releases every registration; false when a callback still ran at
    // deadline (it was left running).
    bool releaseUntil(std::chrono::steady_clock::time_point deadline) {
        bool idle = true;
        for (auto& item : items)
            idle = item.releaseUntil(deadline) && idle;
        return connectionHandle.releaseUntil(deadline) && idle;
    }

    static void onMonitoredDataChange(Owner& subscriber, UA_DataValue* value) {
        if (subscriber.poller) {
            subscriber.poller->requestTriggeredPoll();
            return;
        }
        subscriber.monitoredValue(*value);
    }

private:
    using ConnectionHandle = util::NotificationQueue<util::OpcUaClient::ConnectionCallback>::Handle;

    ConnectionHandle watchConnection(Owner& owner) {
        if constexpr (Owner::reportsConnectionLoss)
            return owner.client->addConnectionCallback([subscriber = &owner, anchor = owner.anchor](bool connected) {
                if (connected)
                    return;
                const auto held = anchor->hold();
                if (!held)
                    return;
                if (subscriber->poller)
                    subscriber->poller->runOnLoop([subscriber] { subscriber->connectionLost(); });
                else
                    subscriber->connectionLost();
            });
        else
            return ConnectionHandle();
    }

    ConnectionHandle connectionHandle;
    std::vector<util::NotificationQueue<util::OpcUaClient::MonitoredNode>::Handle> items;
};

}  // namespace vek::qam::ps::internal
