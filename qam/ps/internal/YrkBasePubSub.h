#pragma once
// The common base of the YRK publisher and subscribers of one data type: the
// creation arguments, the URI check, the entity state and the rendezvous with
// the YRK core's registration events.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/Qam.h"
#include "qam/QamException.h"
#include "qam/Uri.h"
#include "qam/YrkQam.h"
#include "qam/YrkQamEvent.h"
#include "qam/ps/qos/QoS.h"

namespace vek::qam::ps {

// The state of a publisher or subscriber.
enum class EntityState : std::int32_t {
    INITIALIZING = 0,
    INITIALIZED = 1,
    CLOSED = 2,
};

// value as the YRK data entity ST it is; a data entity of another
// implementation is logged on logger and refused.
template <class T, class ST>
const ST& obtainImpl(const T& value, log4cplus::Logger& logger) {
    if (const ST* impl = dynamic_cast<const ST*>(&value)) {
        return *impl;
    }
    const std::string message = "data type for instance or value is incorrect. Not a Yrk supported type";
    LOG4CPLUS_ERROR(logger, message);
    throw IllegalStateException(message);
}

}  // namespace vek::qam::ps

namespace vek::qam::ps::internal {

// obtainImpl for one publisher, which sees the same class of value call after
// call: the YRK data entity of a value whose class is ST itself lies at the
// same distance from the value's T part in every such value, so once found by
// dynamic_cast it is found again by comparing the value's type with ST's.
// The walk through ST's virtual bases that dynamic_cast makes costs a tenth of
// a publish call. Values of any other class go through obtainImpl. Not
// thread-safe: the caller serialises its calls.
template <class T, class ST>
class ImplLookup {
public:
    const ST& operator()(const T& value, log4cplus::Logger& logger) {
        const std::type_info& type = typeid(value);
        if (offset_ && type == typeid(ST))
            return *reinterpret_cast<const ST*>(reinterpret_cast<const char*>(&value) + *offset_);
        const ST& impl = obtainImpl<T, ST>(value, logger);
        if (type == typeid(ST))
            offset_ = reinterpret_cast<const char*>(&impl) - reinterpret_cast<const char*>(&value);
        return impl;
    }

private:
    std::optional<std::ptrdiff_t> offset_;
};

template <class T, class ST>
class YrkBasePubSub {
public:
    YrkBasePubSub(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                  const Qam::Properties& properties, const std::shared_ptr<YrkQam>& yrkQam)
        : uri(uri),
          qos(qos),
          properties(properties),
          yrkQam(yrkQam),
          logger(log4cplus::Logger::getInstance("zoc.qam.yrk.internal")) {
        if (!YrkUriHelper::isPubSubUri(uri)) {
            const std::string message = "Uri " + uri.string() + " is not Yrk PubSub profile";
            LOG4CPLUS_ERROR(logger, message);
            throw QamException(message);
        }
    }

    virtual ~YrkBasePubSub() = default;

    YrkBasePubSub(const YrkBasePubSub&) = delete;
    YrkBasePubSub& operator=(const YrkBasePubSub&) = delete;

    // Waits up to eventTimeout (steady clock) until the last recorded
    // registration event is event; false when the time ran out.
    bool waitForEvent(const YrkQamEvent& event) {
        std::unique_lock<std::mutex> lock(eventMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(eventTimeout);
        return eventCondition.wait_until(lock, deadline, [&] { return lastEvent == event; });
    }

    // Creation waits for the YRK core's registration event, which the core's
    // event thread delivers: on that thread (in a listener or callback of a YRK
    // entity) the wait could only run out, stalling every entity of the core.
    // Such a creation fails at once.
    void refuseCreationOnEventThread(const char* entity) const {
        if (yrkQam->onEventThread()) {
            const std::string message =
                std::string(entity) + " cannot be created on the YRK core's event thread (in a listener or callback)";
            LOG4CPLUS_ERROR(logger, message);
            throw QamException(message);
        }
    }

    // A close may wait for the core's confirmation, except on the core's event
    // thread, which would deliver it only after the close returned.
    bool mayWaitForCore() const { return !yrkQam->onEventThread(); }

    // Throws IllegalStateException unless the entity is INITIALIZED.
    void checkState() const {
        const EntityState current = state.load();
        if (current == EntityState::CLOSED) {
            fail("Entity closed");
        }
        if (current == EntityState::INITIALIZING) {
            fail("Entity is not INITIALIZED");
        }
    }

protected:
    // Records a registration event for waitForEvent; called by the derived
    // class's event handler on the YRK core's thread.
    void recordEvent(YrkQamEvent event) {
        {
            std::lock_guard<std::mutex> lock(eventMutex);
            lastEvent = event;
        }
        eventCondition.notify_one();
    }

    std::int32_t eventTimeout = 5000;
    std::atomic<EntityState> state{EntityState::INITIALIZING};
    Uri uri;
    std::vector<std::shared_ptr<qos::QoS>> qos;
    Qam::Properties properties;
    std::shared_ptr<YrkQam> yrkQam;
    std::mutex eventMutex;
    // 105 is no event: nothing recorded yet.
    YrkQamEvent lastEvent = static_cast<YrkQamEvent>(105);
    std::condition_variable eventCondition;
    log4cplus::Logger logger;

private:
    [[noreturn]] void fail(const std::string& message) const {
        LOG4CPLUS_ERROR(logger, message);
        throw IllegalStateException(message);
    }
};

}  // namespace vek::qam::ps::internal
