#pragma once
// The base of every OPC UA publisher and subscriber: checks the URI, takes one
// node id per field of the type from it (node i carries field i), obtains the
// shared client of the URI's endpoint from the OPC UA core and keeps the
// entity's state. The state is atomic: close runs on the application's threads
// while publishes and the event loop read it.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/future.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/OpcUaQam.h"
#include "qam/QamException.h"
#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/ps/internal/OwnerAnchor.h"
#include "qam/ps/qos/QoS.h"
#include "qam/util/OpcUaClient.h"
#include "qam/util/OpcUaHelpers.h"

namespace vek::qam::ps {

inline const char* const notOpcUaSupportedType = "data type for instance or value is incorrect. Not a OpcUa supported type";

// The OPC UA entity behind an ICD object; logs and throws IllegalStateException
// when the object belongs to another implementation.
template <class T, class ST>
const ST& obtainImpl(const T& value, log4cplus::Logger& logger) {
    if (const ST* impl = dynamic_cast<const ST*>(&value))
        return *impl;
    LOG4CPLUS_ERROR(logger, notOpcUaSupportedType);
    throw IllegalStateException(notOpcUaSupportedType);
}

template <class ST>
std::unique_ptr<ST> createDataEntityImpl(log4cplus::Logger&) {
    return std::make_unique<ST>();
}

template <class T, class ST>
std::shared_ptr<T> createDataEntityInternal(log4cplus::Logger&) {
    return std::make_shared<ST>();
}

namespace internal {

// Waits for a response of client until end; see OpcUaClient::awaitResponse.
template <class R>
bool awaitResponse(util::OpcUaClient& client, boost::future<R>& response, std::chrono::steady_clock::time_point end) {
    return client.awaitResponse(
        [&](std::chrono::microseconds wait) {
            return wait.count() <= 0 ? response.is_ready()
                                     : response.wait_for(boost::chrono::microseconds(wait.count())) ==
                                           boost::future_status::ready;
        },
        end);
}

template <class T, class ST>
class OpcUaBasePubSub {
public:
    enum State { INITIALIZING = 0, INITIALIZED = 1, CLOSED = 2 };

    OpcUaBasePubSub(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                    const Qam::Properties& properties, const std::shared_ptr<OpcUaQam>& opcUaQam)
        : logger(log4cplus::Logger::getInstance("zoc.qam.opcua.internal")),
          uri(uri),
          qos(qos),
          properties(properties),
          opcUaQam(opcUaQam) {
        if (!OpcUaUriHelper::isPubSubUri(uri))
            throw std::invalid_argument("URI is not publish/subscribe URI uri:" + uri.string());
        util::checkUri(uri.string(), false, true);
        nodeIds = util::getNodeIds(uri.string());
        const std::size_t fields = ST().getDataValueCount();
        if (nodeIds.size() != fields)
            throw std::invalid_argument("number of OPC-UA nodes in the URI (" + std::to_string(nodeIds.size()) +
                                        ") does not match the number of fields in the data type (" +
                                        std::to_string(fields) + ") Uri:" + uri.string());
        if (!opcUaQam)
            throw std::invalid_argument("no OPC UA core given Uri:" + uri.string());
        client = opcUaQam->getClient("opc.tcp://" + uri.authority() + uri.path(), properties);
    }

    virtual ~OpcUaBasePubSub() = default;
    OpcUaBasePubSub(const OpcUaBasePubSub&) = delete;
    OpcUaBasePubSub& operator=(const OpcUaBasePubSub&) = delete;

    // Whether this process is a child forked from the entity's.
    bool inheritedByFork() const { return opcUaQam->inForkedChild(); }

    // Refuses in a child forked from the entity's process (see OpcUaQam.h)
    // before anything else: the child must not log either, since a thread of
    // the parent may have held log4cplus's locks at the fork.
    void checkState() const {
        opcUaQam->refuseInForkedChild();
        const int s = state.load();
        if (s == INITIALIZED)
            return;
        const std::string text =
            std::string(s == CLOSED ? "Entity closed." : "Entity is not INITIALIZED.") + " Uri:" + uri.string();
        LOG4CPLUS_ERROR(logger, text);
        throw IllegalStateException(text);
    }

    mutable log4cplus::Logger logger;
    std::atomic<int> state{INITIALIZING};
    const Uri uri;
    const std::vector<std::shared_ptr<qos::QoS>> qos;
    const Qam::Properties properties;
    const std::shared_ptr<OpcUaQam> opcUaQam;
    std::vector<util::SharedNodeId> nodeIds;
    std::shared_ptr<util::OpcUaClient> client;
    // What a subscriber's callbacks hold it by (see OwnerAnchor).
    const std::shared_ptr<OwnerAnchor> anchor = std::make_shared<OwnerAnchor>();
};

// In a child forked from the process that made entity, keeps it for the
// process's life and says so: its teardown would wait for threads the child
// does not have and take what they held at the fork, or free what they were
// using. Nothing of it is touched.
template <class Entity>
bool leftInForkedChild(const std::shared_ptr<Entity>& entity) {
    if (!entity->inheritedByFork())
        return false;
    static_cast<void>(new std::shared_ptr<Entity>(entity));
    return true;
}

// The body of every exported factory function of an OPC UA entity: the
// entity, shared, behind the delegator the application holds; INITIALIZED
// only once it is wrapped.
template <class Entity, class Delegator>
Delegator* createOpcUaEntity(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                             const Qam::Properties& properties, const std::shared_ptr<OpcUaQam>& qam) {
    auto entity = std::make_shared<Entity>(uri, qos, properties, qam);
    auto delegator = std::make_unique<Delegator>(entity);
    entity->initialized();
    return delegator.release();
}

}  // namespace internal
}  // namespace vek::qam::ps
