#pragma once
// The monitored items of a subscriber's nodes, one per node, all reporting to
// one callback on the client's dispatch thread. Both OPC UA subscribers hold
// them while they acquire by monitored items. Releasing an item waits for a
// callback of it that is running, so once these are gone no callback reaches
// their owner.
#include <chrono>
#include <functional>
#include <vector>

#include <open62541/types.h>

#include "qam/util/OpcUaClient.h"

namespace vek::qam::ps::internal {

class OpcUaNodeMonitors {
public:
    // Throws what OpcUaClient::monitor throws; the items already created are
    // released then.
    OpcUaNodeMonitors(util::OpcUaClient& client, const std::vector<util::SharedNodeId>& nodeIds,
                      std::chrono::milliseconds interval, const std::function<void(UA_DataValue*)>& onChange) {
        items.reserve(nodeIds.size());
        for (const auto& nodeId : nodeIds)
            items.push_back(client.monitor(nodeId, interval, onChange));
    }

    // In the order of the nodes.
    ~OpcUaNodeMonitors() {
        for (auto& item : items)
            item = {};
    }

    OpcUaNodeMonitors(const OpcUaNodeMonitors&) = delete;
    OpcUaNodeMonitors& operator=(const OpcUaNodeMonitors&) = delete;

private:
    std::vector<util::NotificationQueue<util::OpcUaClient::MonitoredNode>::Handle> items;
};

}  // namespace vek::qam::ps::internal
