#pragma once
// The common base of every DDS publisher and subscriber of one measurement
// type: it keeps the creation arguments, checks the URI, reads the latency and
// deadline bounds, registers the DDS type with the participant, names the
// topic, holds the entity state, tells whether a taken sample breaks the
// bounds, and creates the topic, DDS publisher and DDS subscriber from the
// defaults or from the DDS core's QoS profiles.
//
// Topics are shared: every entity of the plug-in on one participant and topic
// name holds the same topic through a shared pointer, and the last one to let
// go deletes it. Deleting it at its creator's release instead would either
// leave it behind (it is still in use) or pull it away from an entity that has
// found it but not yet made its writer or reader on it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/DdsQam.h"
#include "qam/Qam.h"
#include "qam/QamException.h"
#include "qam/Uri.h"
#include "qam/ps/DdsDataEntity.h"
#include "qam/ps/InstancePublisher.h"
#include "qam/ps/internal/DdsTopicTable.h"
#include "qam/ps/qos/QoS.h"

namespace vek::qam::ps::internal {

enum class DdsEntityState : std::int32_t {
    INITIALIZING = 0,
    INITIALIZED = 1,
    CLOSED = 2,
};

// Milliseconds as a 32-bit count, saturated rather than wrapped.
inline std::int32_t saturatedMillis(std::chrono::milliseconds d) {
    const auto count = d.count();
    if (count > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (count < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(count);
}

// A deadline in milliseconds as the DDS duration given to writers and readers:
// 1500 ms is 1 s and 500 000 000 ns.
inline eprosima::fastdds::dds::Duration_t ddsDeadlinePeriod(std::int32_t millis) {
    return eprosima::fastdds::dds::Duration_t(millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1000000u);
}

template <class T, class ST>
class DdsBasePubSub {
public:
    using QosList = std::vector<std::shared_ptr<qos::QoS>>;
    using Participant = eprosima::fastdds::dds::DomainParticipant;

    static constexpr const char* profileLibraryKey = "dds.qos.profile.library";

    DdsBasePubSub(const Uri& uri, const QosList& qos, const Qam::Properties& properties,
                  const std::shared_ptr<Participant>& participant)
        : logger(log4cplus::Logger::getInstance("zoc.qam.dds.internal")),
          state(DdsEntityState::INITIALIZING),
          uri(uri),
          qosList(qos),
          properties(properties),
          participant(participant),
          typeSupport(new typename ST::PubSubType()) {
        DdsUriHelper::checkUri(uri, true);
        if (!DdsUriHelper::isPubSubUri(uri)) {
            const std::string message = "Uri " + uri.string() + " is not DDS PubSub profile";
            LOG4CPLUS_ERROR(logger, message);
            throw QamException(message);
        }
        std::tie(deadline, latency) = getDeadlineAndLatencyDuration(qosList);
        const auto rc = typeSupport.register_type(participant.get());
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            const std::string message = std::string("Failed to register a DDS type.") + " Uri: " + uri.string() +
                                        "type name" + typeSupport.get_type_name() + " code:" + std::to_string(rc);
            LOG4CPLUS_ERROR(logger, "errMsg:" << message);
            throw std::runtime_error(message);
        }
        topicName = DdsUriHelper::topic(uri, true);
    }

    virtual ~DdsBasePubSub() = default;
    DdsBasePubSub(const DdsBasePubSub&) = delete;
    DdsBasePubSub& operator=(const DdsBasePubSub&) = delete;

    // Throws IllegalStateException unless the entity is INITIALIZED.
    virtual void checkState() const {
        const DdsEntityState current = state.load();
        if (current == DdsEntityState::CLOSED) {
            const std::string message = std::string("Entity closed") + " Uri: " + uri.string();
            LOG4CPLUS_ERROR(logger, message);
            throw IllegalStateException(message);
        }
        if (current == DdsEntityState::INITIALIZING) {
            const std::string message = std::string("Entity is not INITIALIZED.") + " Uri: " + uri.string();
            LOG4CPLUS_ERROR(logger, message);
            throw IllegalStateException(message);
        }
    }

    // The bounds of a QoS list in milliseconds, deadline first: the last
    // Deadline and the last Latency entry win; 0 when there is none.
    static std::tuple<std::int32_t, std::int32_t> getDeadlineAndLatencyDuration(const QosList& qos) {
        std::int32_t deadlineMs = 0;
        std::int32_t latencyMs = 0;
        for (const auto& entry : qos) {
            if (!entry)
                continue;
            if (const auto* l = dynamic_cast<const qos::Latency*>(entry.get()))
                latencyMs = saturatedMillis(l->getDuration());
            else if (const auto* d = dynamic_cast<const qos::Deadline*>(entry.get()))
                deadlineMs = saturatedMillis(d->getDuration());
        }
        return {deadlineMs, latencyMs};
    }

    // Whether a sample with this information is older than the latency bound
    // (compared in whole milliseconds, broken only above it) or has reached
    // its deadline (compared to the nanosecond).
    bool isQosExceeded(const eprosima::fastdds::dds::SampleInfo& info) const {
        if (latency <= 0 && deadline <= 0)
            return false;
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return isQosExceeded(info.source_timestamp.seconds(), info.source_timestamp.nanosec(), now);
    }

    // The same test against a given present time (nanoseconds since the
    // epoch); 64-bit arithmetic throughout, so nothing wraps.
    bool isQosExceeded(std::int32_t sourceSeconds, std::uint32_t sourceNanos, std::int64_t nowNanos) const {
        const std::int64_t sourceTotal = std::int64_t{sourceSeconds} * 1000000000 + sourceNanos;
        if (latency > 0) {
            const std::int64_t nowMs = nowNanos / 1000000000 * 1000 + nowNanos % 1000000000 / 1000000;
            const std::int64_t sourceMs = std::int64_t{sourceSeconds} * 1000 + sourceNanos / 1000000;
            if (nowMs - sourceMs > latency)
                return true;
        }
        if (deadline > 0 && sourceTotal + std::int64_t{deadline} * 1000000 <= nowNanos)
            return true;
        return false;
    }

    // The shared topic of topicName on the participant: the one the plug-in's
    // entities already hold, or one made now (from the topic profile when the
    // properties name a profile library); the last holder deletes it. A topic
    // found on the participant that the plug-in did not make is used but
    // never deleted. Throws std::runtime_error when the name belongs to a
    // topic of another type or to a description that is no topic, or when the
    // topic cannot be created.
    std::shared_ptr<eprosima::fastdds::dds::Topic> createTopic() { return createTopic({logger}); }

    // The same, with the log of a refused deletion given by the entity.
    std::shared_ptr<eprosima::fastdds::dds::Topic> createTopic(const DdsTopicTable::DeletionLog& deletionLog) {
        namespace dds = eprosima::fastdds::dds;
        DdsTopicTable& table = DdsTopicTable::instance();
        std::lock_guard<std::recursive_mutex> lock(table.mutex);
        const DdsTopicTable::Key key(participant.get(), topicName);
        if (auto it = table.topics.find(key); it != table.topics.end()) {
            if (auto held = it->second.holders.lock())
                return checkedTopicType(held);
            if (auto refused = table.reclaim(key, participant, deletionLog))
                return checkedTopicType(refused);
        }

        if (dds::TopicDescription* description = participant->lookup_topicdescription(topicName)) {
            auto* found = dynamic_cast<dds::Topic*>(description);
            if (found == nullptr)
                fail("Topic description " + topicName + " is not a topic Uri: " + uri.string());
            return checkedTopicType(std::shared_ptr<dds::Topic>(found, [](dds::Topic*) {}));
        }

        dds::Topic* created = nullptr;
        if (properties.count(profileLibraryKey) != 0) {
            const std::string profile = getProfileNameByProfileType(ProfileType::TOPIC, properties);
            created = participant->create_topic_with_profile(topicName, typeSupport.get_type_name(), profile);
            if (created == nullptr)
                fail("Failed to create topic with profile:" + profile + " Uri: " + uri.string());
        } else {
            created = participant->create_topic(topicName, typeSupport.get_type_name(), dds::TopicQos());
            if (created == nullptr)
                fail("Failed to create topic with Uri: " + uri.string());
        }
        return table.hold(key, created, participant, deletionLog);
    }

    // A new DDS publisher of the participant, owned by the caller, from the
    // publisher profile or the default QoS.
    eprosima::fastdds::dds::Publisher* createPublisher() {
        namespace dds = eprosima::fastdds::dds;
        if (properties.count(profileLibraryKey) != 0) {
            const std::string profile = getProfileNameByProfileType(ProfileType::PUBLISHER, properties);
            dds::Publisher* publisher = participant->create_publisher_with_profile(profile);
            if (publisher == nullptr)
                fail("Failed to create publisher with profile:" + profile + " Uri: " + uri.string());
            return publisher;
        }
        dds::Publisher* publisher = participant->create_publisher(dds::PublisherQos());
        if (publisher == nullptr)
            fail("Failed to create publisher for Uri: " + uri.string());
        return publisher;
    }

    // A new DDS subscriber of the participant, from the subscriber profile or
    // the default QoS; deleted from the participant with the last copy.
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> createSubscriber() {
        namespace dds = eprosima::fastdds::dds;
        dds::Subscriber* subscriber = nullptr;
        if (properties.count(profileLibraryKey) != 0) {
            const std::string profile = getProfileNameByProfileType(ProfileType::SUBSCRIBER, properties);
            subscriber = participant->create_subscriber_with_profile(profile);
            if (subscriber == nullptr)
                fail("Failed to create subscriber with profile:" + profile + " Uri: " + uri.string());
        } else {
            subscriber = participant->create_subscriber(dds::SubscriberQos());
            if (subscriber == nullptr)
                fail("Failed to create subscriber " + std::string(" Uri: ") + uri.string());
        }
        return std::shared_ptr<dds::Subscriber>(subscriber, [owner = participant, log = logger](dds::Subscriber* s) {
            const auto rc = owner->delete_subscriber(s);
            if (rc != dds::RETCODE_OK) {
                LOG4CPLUS_ERROR(log, "Failed to delete DDS subscriber" << " code:" << rc);
            }
        });
    }

    log4cplus::Logger logger;
    // Written by the factory (INITIALIZED) and by close (CLOSED) while other
    // threads may read it in checkState.
    std::atomic<DdsEntityState> state;
    Uri uri;
    QosList qosList;
    std::int32_t deadline = 0;
    std::int32_t latency = 0;
    Qam::Properties properties;
    std::shared_ptr<Participant> participant;
    // The instance publishers a DDS publisher handed out; not owned.
    std::list<InstancePublisher<T>*> instancePublishers;
    std::mutex instancePublishersMutex;
    std::string topicName;
    eprosima::fastdds::dds::TypeSupport typeSupport;

private:
    [[noreturn]] void fail(const std::string& message) const {
        LOG4CPLUS_ERROR(logger, message);
        throw std::runtime_error(message);
    }

    // A topic of another type under our name would have its samples decoded
    // with the wrong type support.
    std::shared_ptr<eprosima::fastdds::dds::Topic> checkedTopicType(
        std::shared_ptr<eprosima::fastdds::dds::Topic> topic) const {
        if (topic->get_type_name() != typeSupport.get_type_name())
            fail("Topic " + topicName + " has type " + topic->get_type_name() + ", not " +
                 typeSupport.get_type_name() + " Uri: " + uri.string());
        return topic;
    }
};

}  // namespace vek::qam::ps::internal
