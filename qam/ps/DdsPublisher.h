#pragma once
// The DDS publisher of one measurement type on one URI, and the instance
// publishers made from it.
//
// DdsPublisher owns its topic share, a DDS publisher entity and a data writer.
// Applications hold it through DdsPublisherDelegator; every instance publisher
// holds it too, so it outlives all of them and its list of them. close()
// deletes the writer (after waiting for acknowledgments when
// "dds.wait_for_ack.timeout_ms" is above 0; a check offered through
// CheckedWaits may break that wait off) and lets go of the topic; the DDS
// publisher entity goes only with the object. Each handle's release captures
// what it needs by value, so it can run at close, at destruction or while a
// failed construction unwinds, and never throws.
//
// Inside a listener callback (Fast DDS's receive thread, which also brings
// the acknowledgments a release waits for) the releases go to the release
// thread instead, writer before topic, so that the callback returns at once.
//
// publish() takes no lock: any number of threads may publish while another
// closes. close() refuses the writes that have not begun ("Entity closed")
// and waits for those under way before it deletes the writer (DdsWriteGate).
//
// Lock order: the publisher's closeMutex, then its instancePublishersMutex,
// then an instance publisher's own mutex.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/DdsQam.h"
#include "qam/Qam.h"
#include "qam/QamException.h"
#include "qam/ps/DdsDataEntity.h"
#include "qam/ps/InstancePublisher.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/internal/DdsAckWait.h"
#include "qam/ps/internal/DdsBasePubSub.h"
#include "qam/ps/internal/DdsReleaseThread.h"
#include "qam/ps/internal/DdsWriteGate.h"
#include "qam/util/Properties.h"

namespace vek::qam::ps {

namespace ddspub {

namespace dds = eprosima::fastdds::dds;

inline constexpr const char* waitForAckKey = "dds.wait_for_ack.timeout_ms";
inline constexpr long defaultWaitForAckMs = 5000;

// A source time in seconds as a DDS time: the floor as whole seconds and the
// rest, truncated, as nanoseconds (-1.25 is -2 s and 750 000 000 ns). A time
// that is not finite or whose seconds do not fit 32 bits has no DDS time:
// QamException with text + " Uri:" + uri.
inline dds::Time_t sourceTime(double timestamp, const std::string& uri) {
    const double seconds = std::floor(timestamp);
    if (!std::isfinite(timestamp) || seconds < std::numeric_limits<std::int32_t>::min() ||
        seconds > std::numeric_limits<std::int32_t>::max())
        throw QamException("Source timestamp " + std::to_string(timestamp) +
                           " is no DDS time Uri:" + uri);
    const auto whole = static_cast<std::int32_t>(seconds);
    return dds::Time_t(whole, static_cast<std::uint32_t>((timestamp - whole) * 1000000000.0));
}

// The writer QoS of the code-set path: keep all samples in a history that
// grows as needed, and the QoS list's deadline.
inline dds::DataWriterQos writerQos(std::int32_t deadlineMs, bool setDepth) {
    dds::DataWriterQos qos;
    if (deadlineMs > 0)
        qos.deadline().period = internal::ddsDeadlinePeriod(deadlineMs);
    qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
    if (setDepth)
        qos.history().depth = 1000;
    qos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    return qos;
}

// The releases of the three handles. prefix is "" for a publisher and
// "Instance " for an instance publisher.
inline std::shared_ptr<dds::Publisher> holdPublisher(dds::Publisher* p,
                                                     std::shared_ptr<dds::DomainParticipant> participant,
                                                     std::int64_t waitMs, log4cplus::Logger logger,
                                                     const char* prefix) {
    return std::shared_ptr<dds::Publisher>(p, [participant = std::move(participant), waitMs, logger,
                                               prefix](dds::Publisher* publisher) mutable {
        if (waitMs > 0) {
            const auto rc = CheckedAckWaits::wait(*publisher, waitMs);
            if (rc != dds::RETCODE_OK) {
                LOG4CPLUS_WARN(logger, prefix << (*prefix ? "publisher" : "Publisher")
                                              << " waiting for acknowledgment failed code:" << rc);
            }
        }
        const auto rc = participant->delete_publisher(publisher);
        if (rc != dds::RETCODE_OK) {
            LOG4CPLUS_ERROR(logger, "Failed to delete publisher" << " code:" << rc);
        }
    });
}

// The writer keeps its DDS publisher: released on the release thread (see
// DdsReleaseThread.h), it may go after the entity that made it, and the DDS
// publisher can only be deleted once its writer is.
inline std::shared_ptr<dds::DataWriter> holdWriter(dds::DataWriter* w, std::shared_ptr<dds::Publisher> publisher,
                                                   std::int64_t waitMs, log4cplus::Logger logger,
                                                   const char* prefix) {
    return std::shared_ptr<dds::DataWriter>(w, [publisher = std::move(publisher), waitMs, logger,
                                                prefix](dds::DataWriter* writer) mutable {
        if (waitMs > 0) {
            const auto rc = CheckedAckWaits::wait(*writer, waitMs);
            if (rc != dds::RETCODE_OK) {
                LOG4CPLUS_WARN(logger, prefix << (*prefix ? "writer" : "Writer")
                                              << " waiting for acknowledgment failed code:" << rc);
            }
        }
        const auto rc = publisher->delete_datawriter(writer);
        if (rc != dds::RETCODE_OK) {
            LOG4CPLUS_ERROR(logger, "Failed to delete data writer" << " code:" << rc);
        }
        // The DDS publisher goes here when the entity let go of it first.
        publisher.reset();
    });
}

// A writer and the topic share it was made on, let go of writer first.
struct WriterAndTopic {
    WriterAndTopic(std::shared_ptr<dds::DataWriter> writer, std::shared_ptr<dds::Topic> topic)
        : writer(std::move(writer)), topic(std::move(topic)) {}
    WriterAndTopic(WriterAndTopic&&) = default;
    ~WriterAndTopic() {
        writer.reset();
        topic.reset();
    }
    std::shared_ptr<dds::DataWriter> writer;
    std::shared_ptr<dds::Topic> topic;
};

// The failure line of a topic that the participant refuses to delete.
inline constexpr const char* topicDeletionFailure = "Failed to delete topic for dds publisher";

// The data writer of an entity on its topic and DDS publisher: from the data
// writer profile when the properties name a profile library (the QoS list is
// then not applied), else with writerQos.
inline dds::DataWriter* createWriter(dds::Publisher& publisher, dds::Topic& topic,
                                     const Qam::Properties& properties, std::int32_t deadlineMs, bool setDepth,
                                     log4cplus::Logger& logger) {
    if (properties.count("dds.qos.profile.library") != 0) {
        const std::string profile = getProfileNameByProfileType(ProfileType::DATA_WRITER, properties);
        dds::DataWriter* writer =
            publisher.create_datawriter_with_profile(&topic, profile, nullptr, dds::StatusMask::all());
        if (writer == nullptr) {
            const std::string message = "Failed to create writer with profile:" + profile;
            LOG4CPLUS_ERROR(logger, message);
            throw std::runtime_error(message);
        }
        return writer;
    }
    dds::DataWriter* writer =
        publisher.create_datawriter(&topic, writerQos(deadlineMs, setDepth), nullptr, dds::StatusMask::all());
    if (writer == nullptr) {
        const std::string message = "Failed to create writer";
        LOG4CPLUS_ERROR(logger, message);
        throw std::runtime_error(message);
    }
    return writer;
}

}  // namespace ddspub

template <class T, class ST>
class DdsPublisher : public internal::DdsBasePubSub<T, ST>, public Publisher<T> {
    using Base = internal::DdsBasePubSub<T, ST>;

public:
    DdsPublisher(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos, const Qam::Properties& properties,
                 const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                 const std::shared_ptr<Qam>& qam)
        : Base(uri, qos, properties, participant),
          logger(log4cplus::Logger::getInstance("zoc.qam.dds.publisher")),
          waitForAckTimeoutMs(util::getLongProperty(properties, ddspub::waitForAckKey, ddspub::defaultWaitForAckMs)),
          qam(qam) {
        createDdsEntities();
        this->state = internal::DdsEntityState::INITIALIZED;
        LOG4CPLUS_TRACE(logger, "Publisher for " << uri.string() << " created");
    }

    ~DdsPublisher() override {
        if (this->state != internal::DdsEntityState::CLOSED)
            closeEntities();
        internal::releaseOutsideListeners(std::move(publisher));
    }

    std::shared_ptr<Qam> getQam() const override { return qam; }

    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw IllegalStateException("Not implemented");
    }

    void publish(const T& value, const std::chrono::milliseconds& timeout) override {
        // A refused pass fails the state test: close sets CLOSED first.
        const internal::DdsWriteGate::Pass pass(gate);
        this->checkState();
        checkTimeout(timeout);
        const ST& impl = obtainImpl<T, ST>(value, logger);
        const internal::DdsPublishScope writing;
        check(writer->write(impl.sample.get(), eprosima::fastdds::dds::HANDLE_NIL));
    }

    void publish(double timestamp, const T& value, const std::chrono::milliseconds& timeout) override {
        const internal::DdsWriteGate::Pass pass(gate);
        this->checkState();
        checkTimeout(timeout);
        const auto time = ddspub::sourceTime(timestamp, this->uri.string());
        const ST& impl = obtainImpl<T, ST>(value, logger);
        const internal::DdsPublishScope writing;
        check(writer->write_w_timestamp(impl.sample.get(), eprosima::fastdds::dds::HANDLE_NIL, time));
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return createDataEntityInternal<T, ST>();
    }

    // With a check (see CheckedWaits), the acknowledgment waits of close
    // take it; what it throws ends them as their timeout would, and passes
    // once everything is deleted and the publisher CLOSED.
    //
    // A close while another is under way returns at once: the state is
    // CLOSED before that one waits for anything, and a listener must not
    // wait for its acknowledgments.
    void close() override {
        if (this->state == internal::DdsEntityState::CLOSED)
            return;
        std::lock_guard<std::mutex> lock(closeMutex);
        if (this->state == internal::DdsEntityState::CLOSED)
            return;
        const ddspub::CheckedAckWaits checked(waitCheck);
        closeEntities();
        checked.rethrowInterruption();
    }

    // Set once, before the first call.
    void checkWaitsWith(std::function<void()> check) { waitCheck = std::move(check); }

    // Hides the base's logger: the base's own operations keep writing to
    // "zoc.qam.dds.internal", the publisher's to "zoc.qam.dds.publisher".
    log4cplus::Logger logger;
    const std::int64_t waitForAckTimeoutMs;
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> publisher;
    std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
    const std::shared_ptr<Qam> qam;

private:
    // Only close takes it: a release in the destructor may run on any
    // thread, and has nobody to throw to.
    std::function<void()> waitCheck;
    std::mutex closeMutex;
    internal::DdsWriteGate gate;

    void createDdsEntities() {
        topic = this->createTopic({logger, ddspub::topicDeletionFailure});
        publisher = ddspub::holdPublisher(this->createPublisher(), this->participant, waitForAckTimeoutMs, logger, "");
        auto [deadline, latency] = Base::getDeadlineAndLatencyDuration(this->qosList);
        (void)latency;
        writer = ddspub::holdWriter(
            ddspub::createWriter(*publisher, *topic, this->properties, deadline, true, logger), publisher,
            waitForAckTimeoutMs, logger, "");
    }

    void closeEntities() noexcept {
        {
            std::lock_guard<std::mutex> lock(this->instancePublishersMutex);
            for (InstancePublisher<T>* instance : this->instancePublishers)
                instance->close();
        }
        this->state = internal::DdsEntityState::CLOSED;
        gate.close(logger, this->uri.string());
        internal::releaseOutsideListeners(ddspub::WriterAndTopic{std::move(writer), std::move(topic)});
    }

    void checkTimeout(const std::chrono::milliseconds& timeout) const {
        if (timeout.count() < 0)
            throw QamException(std::string("Negative timeout given to publish") + " Uri:" + this->uri.string());
    }

    void check(eprosima::fastdds::dds::ReturnCode_t rc) {
        if (rc == eprosima::fastdds::dds::RETCODE_OK)
            return;
        const std::string message = std::string("Writer failed to write for dds publisher") + " Uri:" +
                                    this->uri.string() + " code:" + std::to_string(rc);
        LOG4CPLUS_ERROR(logger, "errMsg:" << message);
        throw std::runtime_error(message);
    }
};

// A publisher bound to one instance: its own DDS publisher and data writer on
// the owner's topic, and the handle under which the instance was registered.
// The measurement types have no key, so for them creation always ends in
// "Key instance not created" after the writer was made and released again.
template <class T, class ST>
class InstanceDdsPublisher : public InstancePublisher<T> {
public:
    InstanceDdsPublisher(std::shared_ptr<DdsPublisher<T, ST>> owner, const T& instance, std::int64_t waitForAckTimeoutMs)
        : logger(log4cplus::Logger::getInstance("zoc.qam.dds.publisher")),
          owner(std::move(owner)),
          waitForAckTimeoutMs(waitForAckTimeoutMs) {
        createDdsEntities(instance);
    }

    InstanceDdsPublisher(const InstanceDdsPublisher&) = delete;
    InstanceDdsPublisher& operator=(const InstanceDdsPublisher&) = delete;

    ~InstanceDdsPublisher() override {
        close();
        {
            std::lock_guard<std::mutex> lock(owner->instancePublishersMutex);
            owner->instancePublishers.remove(this);
        }
        internal::releaseOutsideListeners(std::move(publisher));
    }

    std::shared_ptr<T> createDataEntity() override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        std::shared_ptr<T> entity = createDataEntityInternal<T, ST>();
        ST& impl = obtainImpl<T, ST>(*entity, logger);
        const auto rc = writer->get_key_value(impl.sample.get(), instanceHandle);
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            const std::string message = std::string("Getting instance key failed") + " code:" + std::to_string(rc);
            LOG4CPLUS_ERROR(logger, "errMsg:" << message);
            throw std::runtime_error(message);
        }
        return entity;
    }

    std::shared_ptr<Qam> getQam() const override { return owner->getQam(); }

    void publish(const T& value, const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        checkTimeout(timeout);
        const ST& impl = obtainImpl<T, ST>(value, logger);
        const internal::DdsPublishScope writing;
        check(writer->write(impl.sample.get(), instanceHandle));
    }

    void publish(double sourceTime, const T& value, const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        checkTimeout(timeout);
        const auto time = ddspub::sourceTime(sourceTime, owner->uri.string());
        const ST& impl = obtainImpl<T, ST>(value, logger);
        const internal::DdsPublishScope writing;
        check(writer->write_w_timestamp(impl.sample.get(), instanceHandle, time));
    }

    void close() noexcept override {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        internal::releaseOutsideListeners(ddspub::WriterAndTopic{std::move(writer), std::move(topic)});
        closed = true;
    }

    log4cplus::Logger logger;
    const std::shared_ptr<DdsPublisher<T, ST>> owner;
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> publisher;
    std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
    eprosima::fastdds::dds::InstanceHandle_t instanceHandle;
    bool closed = false;
    std::mutex mutex;
    const std::int64_t waitForAckTimeoutMs;

private:
    void createDdsEntities(const T& instance) {
        topic = owner->createTopic({logger, ddspub::topicDeletionFailure});
        publisher = ddspub::holdPublisher(owner->createPublisher(), owner->participant, waitForAckTimeoutMs, logger,
                                          "Instance ");
        auto [deadline, latency] = DdsPublisher<T, ST>::getDeadlineAndLatencyDuration(owner->qosList);
        (void)latency;
        writer = ddspub::holdWriter(
            ddspub::createWriter(*publisher, *topic, owner->properties, deadline, false, logger), publisher,
            waitForAckTimeoutMs, logger, "Instance ");
        const ST& impl = obtainImpl<T, ST>(instance, logger);
        instanceHandle = writer->register_instance(impl.sample.get());
        if (instanceHandle == eprosima::fastdds::dds::HANDLE_NIL) {
            const std::string message = "Key instance not created";
            LOG4CPLUS_ERROR(logger, message);
            throw IllegalStateException(message);
        }
    }

    void checkState() const {
        if (!closed)
            return;
        const std::string message = "InstancePublisher already closed";
        LOG4CPLUS_ERROR(logger, message);
        throw IllegalStateException(message);
    }

    static void checkTimeout(const std::chrono::milliseconds& timeout) {
        if (timeout.count() < 0)
            throw QamException("Negative timeout given to publish instance");
    }

    void check(eprosima::fastdds::dds::ReturnCode_t rc) {
        if (rc == eprosima::fastdds::dds::RETCODE_OK)
            return;
        const std::string message = std::string("Publish failed") + " code:" + std::to_string(rc);
        LOG4CPLUS_ERROR(logger, "errMsg:" << message);
        throw IllegalStateException(message);
    }
};

}  // namespace vek::qam::ps
