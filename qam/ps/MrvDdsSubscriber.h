#pragma once
// The most-recent-value DDS subscriber of one tamric type. It keeps no store
// of its own: its data reader keeps the last sample per instance (keep-last,
// depth 1), and readMostRecent reads it without taking it, so the same value
// comes back until a newer one replaces it. It has no listener and no
// thread; a close from another thread ends a read's wait, and the read and
// the close exclude each other so that no read goes through a released reader.
//
// Closed or dropped inside a listener callback (Fast DDS's receive thread,
// which the deletion of a reader of its participant would wait for), it
// hands its reader, then its topic and DDS subscriber, to the release thread
// (see DdsReleaseThread.h), so the deleters hold what they use.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/DdsQam.h"
#include "qam/QamException.h"
#include "qam/ps/DdsDataEntity.h"
#include "qam/ps/MrvSubscriber.h"
#include "qam/ps/internal/DdsBasePubSub.h"
#include "qam/ps/internal/DdsReleaseThread.h"
#include "qam/ps/internal/DdsSampleSelection.h"

namespace vek::qam::ps {

template <class T, class ST>
class MrvDdsSubscriber : public MrvSubscriber<T>, private internal::DdsBasePubSub<T, ST> {
    using Base = internal::DdsBasePubSub<T, ST>;
    // Lets tests look at the DDS entities the subscriber made.
    template <class, class>
    friend struct DdsSubscriberInspector;

public:
    using DdsType = typename ST::DdsType;

    MrvDdsSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                     const Qam::Properties& properties,
                     const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant)
        : Base(uri, qos, properties, participant), logger(log4cplus::Logger::getInstance("zoc.qam.dds.subscriber")) {
        topic = Base::createTopic({logger, "Failed to delete topic for Mrv dds subscriber. Uri:" + uri.string()});
        subscriber = Base::createSubscriber();
        reader = makeReader();
        Base::state = internal::DdsEntityState::INITIALIZED;
    }

    MrvDdsSubscriber(const MrvDdsSubscriber&) = delete;
    MrvDdsSubscriber& operator=(const MrvDdsSubscriber&) = delete;

    ~MrvDdsSubscriber() override {
        if (Base::state.load() != internal::DdsEntityState::CLOSED)
            release();
        internal::releaseOutsideListeners(std::move(subscriber));
    }

    void close() override {
        {
            std::lock_guard<std::mutex> lock(readerMutex);
            if (Base::state.load() == internal::DdsEntityState::CLOSED) {
                LOG4CPLUS_DEBUG(logger, "MrvSubscriber already closed");
                return;
            }
            release();
        }
        closed.notify_all();
    }

    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        namespace dds = eprosima::fastdds::dds;
        Base::checkState();
        if (timeout.count() < 0)
            throw QamException("Negative timeout given to Mrv subscriber readMostRecent. Uri:" + Base::uri.string());
        std::unique_lock<std::mutex> lock(readerMutex);
        if (timeout.count() > 0)
            closed.wait_for(lock, timeout, [this] { return Base::state.load() == internal::DdsEntityState::CLOSED; });
        Base::checkState();

        std::vector<std::shared_ptr<T>> result;
        dds::LoanableSequence<DdsType> data;
        dds::SampleInfoSeq infos;
        const auto rc = reader->read(data, infos, dds::LENGTH_UNLIMITED, dds::ANY_SAMPLE_STATE, dds::ANY_VIEW_STATE,
                                     dds::ALIVE_INSTANCE_STATE);
        if (rc == dds::RETCODE_NO_DATA)
            return result;
        if (rc != dds::RETCODE_OK) {
            const std::string message =
                "Read failed for Mrv dds subscriber. Uri:" + Base::uri.string() + " code:" + std::to_string(rc);
            LOG4CPLUS_ERROR(logger, "errMsg:" << message);
            throw std::runtime_error(message);
        }
        struct LoanReturn {
            MrvDdsSubscriber& owner;
            dds::LoanableSequence<DdsType>& data;
            dds::SampleInfoSeq& infos;
            ~LoanReturn() {
                const auto returned = owner.reader->return_loan(data, infos);
                if (returned != dds::RETCODE_OK) {
                    LOG4CPLUS_ERROR(owner.logger, "errMsg:" << "Reader failed to return loaned data back to the "
                                                               "middle-layer for Mrv dds subscriber"
                                                            << " code:" << returned);
                }
            }
        } loan{*this, data, infos};
        for (dds::LoanableCollection::size_type i = 0; i < data.length(); ++i)
            result.push_back(createDataEntityFrom<T, ST>(data[i]));
        return result;
    }

private:
    // Keep-last 1: the value a most-recent-value read returns is the one the
    // reader keeps. It never follows a reader profile and has no deadline.
    std::shared_ptr<eprosima::fastdds::dds::DataReader> makeReader() {
        namespace dds = eprosima::fastdds::dds;
        dds::DataReaderQos qos;
        qos.history().kind = dds::KEEP_LAST_HISTORY_QOS;
        qos.history().depth = 1;
        qos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        internal::acceptBothEncodings(qos);
        dds::DataReader* created = subscriber->create_datareader(topic.get(), qos, nullptr, dds::StatusMask::all());
        if (created == nullptr) {
            const std::string message = "Failed to create data reader for Mrv dds subscriber. Uri:" + Base::uri.string();
            LOG4CPLUS_ERROR(logger, message);
            throw std::runtime_error(message);
        }
        return std::shared_ptr<dds::DataReader>(
            created, [owner = subscriber, logger = logger, uri = Base::uri.string()](dds::DataReader* r) {
                const auto rc = owner->delete_datareader(r);
                if (rc != dds::RETCODE_OK) {
                    LOG4CPLUS_ERROR(logger,
                                    "Failed to delete datareader for Mrv dds subscriber. Uri:" << uri << " code:" << rc);
                }
            });
    }

    // The reader and the topic of a closed subscriber, let go of in reverse
    // order of their members: the reader first.
    struct ReaderAndTopic {
        std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
        std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    };

    // Callers other than the destructor hold readerMutex.
    void release() {
        internal::releaseOutsideListeners(ReaderAndTopic{std::move(topic), std::move(reader)});
        Base::state = internal::DdsEntityState::CLOSED;
    }

    log4cplus::Logger logger;
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> subscriber;
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    std::mutex readerMutex;
    std::condition_variable closed;
};

}  // namespace vek::qam::ps
