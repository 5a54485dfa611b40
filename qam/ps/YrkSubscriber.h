#pragma once
// The YRK queued subscriber: receives the publications of one topic on the
// socket that the YRK core hands over, checks topic and type hash, decodes the
// samples and feeds them to the subscriber queue, from which the application
// reads, polls and subscribes.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include "qam/EventsHandler.h"
#include "qam/Export.h"
#include "qam/Qam.h"
#include "qam/QamException.h"
#include "qam/Uri.h"
#include "qam/YrkQam.h"
#include "qam/YrkQamEvent.h"
#include "qam/ps/internal/YrkBasePubSub.h"
#include "qam/ps/internal/YrkPublicationReader.h"
#include "qam/ps/internal/YrkTypeHash.h"
#include "qam/ps/qos/QoS.h"
#include "qam/ps/queue/QueuedSubscriber.h"
#include "qam/util/Properties.h"
#include "qam/util/YrkFrames.h"

namespace vek::qam::ps {

template <class T, class ST>
class YrkSubscriber : public queue::QueuedSubscriber<T, ST>,
                      public std::enable_shared_from_this<YrkSubscriber<T, ST>>,
                      public EventsHandler,
                      private internal::YrkBasePubSub<T, ST> {
    using Base = internal::YrkBasePubSub<T, ST>;

public:
    YrkSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos, const Qam::Properties& properties,
                  const std::shared_ptr<YrkQam>& yrkQam)
        : queue::QueuedSubscriber<T, ST>(qos),
          Base(uri, qos, properties, yrkQam),
          logger(log4cplus::Logger::getInstance("zoc.qam.yrk.subscriber")),
          disableTypeHashCheck(util::getQamBoolProperty(properties, "yrk.ps.disableTypeHashCheck", false)) {
        Base::state = EntityState::INITIALIZING;
        util::checkYrkUri(uri, false, true);
        const std::string topicName(uri.path());
        const std::uint32_t topicIdHash = util::topicNameHash(topicName);
        topicIdFrame = util::createFrame0(topicIdHash);
        typeHash = static_cast<std::int32_t>(internal::YrkTypeHash<T>::value);
        if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(logger, "YrkSubscriber topicName:" << topicName << " topicIdHash:" << topicIdHash
                                                               << " topicIdFrame:"
                                                               << util::getSubscriberId(topicIdFrame));
        }
    }

    ~YrkSubscriber() override {
        if (Base::state != EntityState::CLOSED) {
            destroying.store(true);
            try {
                close();
            } catch (...) {
                // Nothing may leave a destructor; the core holds only a weak reference.
            }
        }
    }

    YrkSubscriber(const YrkSubscriber&) = delete;
    YrkSubscriber& operator=(const YrkSubscriber&) = delete;

    // Registers with the YRK core and waits for the subscription socket.
    void init() {
        if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(logger, "Register YrkSubscriber: " << util::getSubscriberId(topicIdFrame));
        }
        Base::refuseCreationOnEventThread("YrkSubscriber");
        std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
        Base::yrkQam->registerSubscriber(Base::uri, topicIdFrame, handler);
        if (!Base::waitForEvent(REGISTERED)) {
            const std::string text = "YrkSubscriber did not receive it's subscription socket";
            LOG4CPLUS_ERROR(logger, text);
            throw QamException(text);
        }
        Base::state = EntityState::INITIALIZED;
    }

    void close() override {
        if (Base::state == EntityState::CLOSED) {
            LOG4CPLUS_WARN(logger, "Publisher already closed");
            return;
        }
        if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(logger, "Closing YrkSubscriber: " << util::getSubscriberId(topicIdFrame));
        }
        if (socket) {
            if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
                LOG4CPLUS_TRACE(logger, "Unregistering YrkSubscriber from QAM: " << util::getSubscriberId(topicIdFrame));
            }
            if (destroying.load()) {
                std::weak_ptr<EventsHandler> none;
                Base::yrkQam->unregisterSubscriber(socket, none);
            } else {
                std::weak_ptr<EventsHandler> handler =
                    std::static_pointer_cast<EventsHandler>(this->shared_from_this());
                Base::yrkQam->unregisterSubscriber(socket, handler);
                if (Base::mayWaitForCore())
                    Base::waitForEvent(UNREGISTERED);
            }
        }
        Base::state = EntityState::CLOSED;
        queue::QueuedSubscriber<T, ST>::close();
    }

    bool events(std::shared_ptr<zmq::socket_t>& eventSocket, YrkQamEvent event) override {
        switch (event) {
        case REGISTERED:
            socket = eventSocket;
            if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
                LOG4CPLUS_TRACE(logger, "REGISTERED event received for YrkSubscriber: "
                                            << util::getSubscriberId(topicIdFrame));
            }
            Base::recordEvent(REGISTERED);
            break;
        case UNREGISTERED:
            if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
                LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for YrkSubscriber: "
                                            << util::getSubscriberId(topicIdFrame));
            }
            Base::recordEvent(UNREGISTERED);
            break;
        case POLLER_READABLE:
            if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
                LOG4CPLUS_TRACE(logger, "POLLER_READABLE event received for YrkSubscriber: "
                                            << util::getSubscriberId(topicIdFrame));
            }
            readData();
            break;
        default:
            break;
        }
        return true;
    }

    // Reads one publication from the subscription socket into the queue.
    void readData() {
        if (Base::state != EntityState::INITIALIZED) {
            LOG4CPLUS_WARN(logger, "Read data was called in INITIALIZING or CLOSED state. Ignoring...");
            return;
        }
        try {
            if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
                LOG4CPLUS_TRACE(logger, "Read topicIdFrame from YrkSubscriber socket: "
                                            << util::getSubscriberId(topicIdFrame));
            }
            const std::string frame = util::readFrame(*socket);
            if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
                LOG4CPLUS_TRACE(logger, "Subscriber Topic frame:" << util::hexStr(frame));
            }
            if (frame != topicIdFrame) {
                LOG4CPLUS_ERROR(logger, "Topic Id mismatch on received frame, expected: "
                                            << util::hexStr(topicIdFrame) << " received: " << util::hexStr(frame));
                return;
            }
            static constexpr internal::YrkReaderTexts texts{
                "Read yrkHeaderFrame from YrkSubscriber socket: ",
                "Read yrkDataEntityFrame from YrkSubscriber socket: ",
                "Parsing yrkHeader failed for YrkSubscriber socket:",
                "Parsing yrkDataEntity failed for YrkSubscriber socket:",
            };
            auto body = internal::readYrkPublicationBody<ST>(*socket, topicIdFrame, typeHash, !disableTypeHashCheck,
                                                             texts, logger);
            if (!body.entity) {
                return;
            }
            std::unique_ptr<T> sample(std::move(body.entity));
            this->newData(std::move(sample), body.timestamp, alive);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Failed to process message. msg:" << e.what());
            util::discardFrames(*socket);
        }
    }

private:
    const std::int32_t alive = 1;
    std::string topicIdFrame;
    std::int32_t typeHash = 0;
    std::shared_ptr<zmq::socket_t> socket;
    log4cplus::Logger logger;
    std::atomic<bool> destroying{false};
    const bool disableTypeHashCheck;
};

}  // namespace vek::qam::ps
