#pragma once
// What the queued and the most-recent-value YRK subscribers share: the
// registration with the YRK core, close and destruction, the core's events
// and the reading of one publication from the subscription socket. They
// differ in the front the application reads (Front), in where a decoded sample
// goes (deliver) and in the texts they log and throw, which are the system's
// own and stay exactly as each subscriber has always written them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include "qam/EventsHandler.h"
#include "qam/Qam.h"
#include "qam/QamException.h"
#include "qam/Uri.h"
#include "qam/YrkQam.h"
#include "qam/YrkQamEvent.h"
#include "qam/ps/internal/YrkBasePubSub.h"
#include "qam/ps/internal/YrkPublicationReader.h"
#include "qam/ps/internal/YrkTypeHash.h"
#include "qam/ps/qos/QoS.h"
#include "qam/util/Properties.h"
#include "qam/util/YrkFrames.h"

namespace vek::qam::ps::internal {

// The texts one kind of subscriber writes.
struct YrkSubscriberTexts {
    const char* entity;              // its name in traces, in the creation refusal and in the registration error
    const char* alreadyClosed;       // WARN for a close after close
    const char* unregisteringTrace;  // TRACE before the unregistration, followed by the subscriber id
    const char* readTopicTrace;      // TRACE before the topic-id frame, followed by the subscriber id
    bool reportForeignTopic;         // whether a topic-id frame of another topic is logged as an ERROR
    YrkReaderTexts reader;
};

template <class T, class ST, class Front>
class YrkSubscriberBase : public Front,
                          public std::enable_shared_from_this<YrkSubscriberBase<T, ST, Front>>,
                          public EventsHandler,
                          private YrkBasePubSub<T, ST> {
    using Base = YrkBasePubSub<T, ST>;

public:
    ~YrkSubscriberBase() override {
        if (Base::state != EntityState::CLOSED) {
            destroying.store(true);
            try {
                close();
            } catch (...) {
                // Nothing may leave a destructor; the core holds only a weak reference.
            }
        }
    }

    YrkSubscriberBase(const YrkSubscriberBase&) = delete;
    YrkSubscriberBase& operator=(const YrkSubscriberBase&) = delete;

    // Registers with the YRK core and waits for the subscription socket.
    void init() {
        if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(logger, "Register " << texts.entity << ": " << util::getSubscriberId(topicIdFrame));
        }
        Base::refuseCreationOnEventThread(texts.entity);
        std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
        Base::yrkQam->registerSubscriber(Base::uri, topicIdFrame, handler);
        if (!Base::waitForEvent(REGISTERED)) {
            const std::string text = std::string(texts.entity) + " did not receive it's subscription socket";
            LOG4CPLUS_ERROR(logger, text);
            throw QamException(text);
        }
        Base::state = EntityState::INITIALIZED;
    }

    // Withdraws the registration (waiting for the core's confirmation unless
    // destroying or on the core's own thread), then closes the front, which
    // waits for a callback in progress on another thread: a lock that the
    // callback takes must not be held around close. Neither wait runs past
    // the core's confirmation time from the start of the close. A listener
    // waiting for such a lock holds up the core's event thread, so the
    // confirmation cannot come either; waiting on would stop every YRK
    // entity of the process for good. Past that time the subscriber is
    // closed all the same, and a WARN says what was not waited for.
    void close() override {
        const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(Base::eventTimeout);
        if (Base::state == EntityState::CLOSED) {
            LOG4CPLUS_WARN(logger, texts.alreadyClosed);
            // A callback that closed the subscriber may still run on another thread.
            Front::closeUntil(waitUntil);
            return;
        }
        bool confirmed = true;
        if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(logger, "Closing " << texts.entity << ": " << util::getSubscriberId(topicIdFrame));
        }
        if (socket) {
            if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
                LOG4CPLUS_TRACE(logger, texts.unregisteringTrace << util::getSubscriberId(topicIdFrame));
            }
            if (destroying.load()) {
                std::weak_ptr<EventsHandler> none;
                Base::yrkQam->unregisterSubscriber(socket, none);
            } else {
                std::weak_ptr<EventsHandler> handler =
                    std::static_pointer_cast<EventsHandler>(this->shared_from_this());
                Base::yrkQam->unregisterSubscriber(socket, handler);
                if (Base::mayWaitForCore())
                    confirmed = Base::waitForEvent(UNREGISTERED);
            }
        }
        Base::state = EntityState::CLOSED;
        if (!confirmed) {
            LOG4CPLUS_WARN(logger, texts.entity << " " << util::getSubscriberId(topicIdFrame)
                                                << ": the YRK core did not confirm the unregistration within "
                                                << Base::eventTimeout << " ms; closed without it");
        }
        if (!Front::closeUntil(waitUntil)) {
            LOG4CPLUS_WARN(logger, texts.entity << " " << util::getSubscriberId(topicIdFrame)
                                                << " closed while a callback of it still runs on another thread: a "
                                                   "lock that the callback takes must not be held around close");
        }
    }

    bool events(std::shared_ptr<zmq::socket_t>& eventSocket, YrkQamEvent event) override {
        switch (event) {
        case REGISTERED:
            socket = eventSocket;
            traceEvent("REGISTERED");
            Base::recordEvent(REGISTERED);
            break;
        case UNREGISTERED:
            traceEvent("UNREGISTERED");
            Base::recordEvent(UNREGISTERED);
            break;
        case POLLER_READABLE: {
            // Asked once per publication: the logger walks its ancestors for
            // every question.
            const bool tracing = logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL);
            if (tracing)
                traceEvent("POLLER_READABLE");
            readData(tracing);
            break;
        }
        default:
            break;
        }
        return true;
    }

    // Reads one publication from the subscription socket and delivers its sample.
    void readData() { readData(logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)); }

    // The same, with tracing telling whether TRACE is enabled on logger. The
    // frames are looked at where ZeroMQ put them, and each frame's own flag
    // tells whether another follows: copies and questions to the socket
    // would be paid by every sample.
    void readData(bool tracing) {
        if (Base::state == EntityState::CLOSED) {
            // Offered before the core took in the unregistration (a close
            // from a callback, say): taken and dropped without a word, so
            // that the core does not offer it again.
            dropPublication();
            return;
        }
        if (Base::state != EntityState::INITIALIZED) {
            LOG4CPLUS_WARN(logger, "Read data was called in INITIALIZING or CLOSED state. Ignoring...");
            return;
        }
        try {
            if (tracing) {
                LOG4CPLUS_TRACE(logger, texts.readTopicTrace << util::getSubscriberId(topicIdFrame));
            }
            zmq::message_t frame;
            util::readFrame(*socket, frame);
            if (tracing) {
                LOG4CPLUS_TRACE(logger, "Subscriber Topic frame:" << util::hexStr(frame.to_string()));
            }
            if (frame.size() != topicIdFrame.size() ||
                std::memcmp(frame.data(), topicIdFrame.data(), topicIdFrame.size()) != 0) {
                if (texts.reportForeignTopic) {
                    LOG4CPLUS_ERROR(logger, "Topic Id mismatch on received frame, expected: "
                                                << util::hexStr(topicIdFrame)
                                                << " received: " << util::hexStr(frame.to_string()));
                }
                return;
            }
            auto body = readYrkPublicationBody<ST>(*socket, frame, topicIdFrame, typeHash, !disableTypeHashCheck,
                                                   texts.reader, tracing, logger);
            if (!body.entity) {
                return;
            }
            deliver(std::move(body.entity), body.timestamp);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Failed to process message. msg:" << e.what());
            util::discardFrames(*socket);
        }
    }

protected:
    // frontArgs construct the front.
    template <class... FrontArgs>
    YrkSubscriberBase(const YrkSubscriberTexts& texts, const Uri& uri,
                      const std::vector<std::shared_ptr<qos::QoS>>& qos, const Qam::Properties& properties,
                      const std::shared_ptr<YrkQam>& yrkQam, FrontArgs&&... frontArgs)
        : Front(std::forward<FrontArgs>(frontArgs)...),
          Base(uri, qos, properties, yrkQam),
          texts(texts),
          logger(log4cplus::Logger::getInstance("zoc.qam.yrk.subscriber")),
          disableTypeHashCheck(util::getQamBoolProperty(properties, "yrk.ps.disableTypeHashCheck", false)) {
        util::checkYrkUri(uri, false, true);
        const std::string topicName(uri.path());
        const std::uint32_t topicIdHash = util::topicNameHash(topicName);
        topicIdFrame = util::createFrame0(topicIdHash);
        typeHash = static_cast<std::int32_t>(YrkTypeHash<T>::value);
        if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(logger, texts.entity << " topicName:" << topicName << " topicIdHash:" << topicIdHash
                                                 << " topicIdFrame:" << util::getSubscriberId(topicIdFrame));
        }
    }

    // Hands a decoded sample with its header's source time to the front.
    virtual void deliver(std::unique_ptr<ST> sample, double sourceTimestamp) = 0;

private:
    void dropPublication() {
        if (!socket)
            return;
        try {
            zmq::message_t frame;
            util::readFrame(*socket, frame);
            util::discardFrames(*socket);
        } catch (const std::exception&) {
            // Nothing to tell about a publication nobody wants.
        }
    }

    void traceEvent(const char* event) {
        if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(logger, event << " event received for " << texts.entity << ": "
                                          << util::getSubscriberId(topicIdFrame));
        }
    }

    const YrkSubscriberTexts& texts;
    std::string topicIdFrame;
    std::int32_t typeHash = 0;
    std::shared_ptr<zmq::socket_t> socket;
    log4cplus::Logger logger;
    std::atomic<bool> destroying{false};
    const bool disableTypeHashCheck;
};

}  // namespace vek::qam::ps::internal
