#pragma once
// The YRK publisher of one data type and its instance publishers.
//
// T is the ICD data type, ST its YRK data entity. A publisher sends every
// value as one three-frame publication, from the publishing thread itself,
// on the socket of its endpoint that the YRK core hands over at registration
// and that every publisher of the endpoint shares: no other thread and no
// copy stand between a publish call and the wire. Its DEALER socket from the
// core names it to the core. It is always owned by shared pointers (its
// delegator's and one per instance publisher); the YRK core holds only a weak
// reference to its events handler.
//
// Locks, always in this order: an instance publisher's mutex, sendMutex, then
// either the endpoint socket's mutex (for one whole publication) or
// instanceMutex. The YRK core's event thread takes only eventMutex.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include "qam/EventsHandler.h"
#include "qam/QamException.h"
#include "qam/YrkQam.h"
#include "qam/YrkQamEvent.h"
#include "qam/ps/CreateDataEntity.h"
#include "qam/ps/InstancePublisher.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/internal/YrkBasePubSub.h"
#include "qam/ps/internal/YrkPublicationWriter.h"
#include "qam/ps/internal/YrkTypeHash.h"
#include "qam/util/Properties.h"
#include "qam/util/YrkFrames.h"
#include "yrk.pb.h"

namespace vek::qam::ps {

template <class T, class ST>
class YrkInstancePublisher;

template <class T, class ST>
class YrkPublisher : public internal::YrkBasePubSub<T, ST>,
                     public Publisher<T>,
                     public EventsHandler,
                     public std::enable_shared_from_this<YrkPublisher<T, ST>> {
    using Base = internal::YrkBasePubSub<T, ST>;

public:
    YrkPublisher(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                 const Qam::Properties& properties, const std::shared_ptr<YrkQam>& yrkQam)
        : Base(uri, qos, properties, yrkQam),
          topicIdHash(static_cast<std::int32_t>(util::topicNameHash(uri.path()))),
          typeHash(internal::YrkTypeHash<T>::value),
          topicIdFrame(util::createFrame0(static_cast<unsigned int>(topicIdHash))),
          endpoint("tcp://" + uri.authority()),
          publisherLogger(log4cplus::Logger::getInstance("zoc.qam.yrk.publisher")) {
        util::checkYrkUri(uri, true, true);
        header.set_topicidhash(static_cast<std::uint32_t>(topicIdHash));
        header.set_typehash(typeHash);
        dealerSocket = yrkQam->createDealer();
        LOG4CPLUS_TRACE(publisherLogger, "YrkPublisher topicName:" << uri.path() << " topicIdHash:" << topicIdHash
                                                                   << " topicIdFrame:" << util::hexStr(topicIdFrame));
    }

    // Closes a publisher that is still open, without waiting for the YRK
    // core's confirmation.
    ~YrkPublisher() override {
        if (this->state.load() != EntityState::CLOSED) {
            destroying.exchange(true);
            try {
                close();
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(publisherLogger, "Unregistering YrkPublisher failed: " << e.what());
            } catch (...) {
                LOG4CPLUS_ERROR(publisherLogger, "Unregistering YrkPublisher failed");
            }
        }
    }

    // Registers with the YRK core, waits for its confirmation and the
    // slow-joiner delay, and becomes INITIALIZED. The publisher must already be
    // owned by a shared pointer.
    void init() {
        LOG4CPLUS_TRACE(publisherLogger, "Register YrkPublisher with QAM ");
        this->refuseCreationOnEventThread("YrkPublisher");
        std::weak_ptr<EventsHandler> handler = std::shared_ptr<EventsHandler>(this->shared_from_this());
        const std::string identity = util::getSocketIdentity(*dealerSocket);
        {
            std::lock_guard<std::mutex> sendLock(sendMutex);
            publication = this->yrkQam->registerPublisher(endpoint, identity, handler, this->properties);
            if (publication)
                writer = std::make_unique<Writer>(publication->socket, topicIdFrame, publisherLogger);
        }
        if (!this->waitForEvent(REGISTERED) || !writer) {
            const std::string message = "YrkPublisher did not receive registered event";
            LOG4CPLUS_ERROR(publisherLogger, message);
            throw QamException(message);
        }
        slowJoinerDelay(this->properties);
        this->state = EntityState::INITIALIZED;
    }

    std::shared_ptr<Qam> getQam() const override { return this->yrkQam; }

    // Instance publishers come from the delegator only.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw IllegalStateException("Not implemented");
    }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(nullptr, data, timeout);
    }

    void publish(double timestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(&timestamp, data, timeout);
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return createDataEntityInternal<T, ST>();
    }

    // Unregisters from the YRK core (waiting up to 5 s for its confirmation
    // unless the publisher is being destroyed or this is the core's event
    // thread), lets go of the endpoint's socket, closes the instance
    // publishers and becomes CLOSED. Waits for a publication in progress. The
    // DEALER socket stays open until the publisher is destroyed.
    void close() override {
        if (this->state.load() == EntityState::CLOSED)
            return;
        std::lock_guard<std::mutex> sendLock(sendMutex);
        if (this->state.load() == EntityState::CLOSED)  // closed while this call waited
            return;
        if (destroying.load()) {
            std::weak_ptr<EventsHandler> none;
            this->yrkQam->unregisterPublisher(endpoint, util::getSocketIdentity(*dealerSocket), none);
        } else {
            std::weak_ptr<EventsHandler> handler = std::shared_ptr<EventsHandler>(this->shared_from_this());
            this->yrkQam->unregisterPublisher(endpoint, util::getSocketIdentity(*dealerSocket), handler);
            if (this->mayWaitForCore())
                this->waitForEvent(UNREGISTERED);
        }
        // A socket kept past the unregistration would keep the endpoint bound.
        writer.reset();
        publication.reset();
        {
            std::lock_guard<std::mutex> listLock(instanceMutex);
            for (auto* instancePublisher : instancePublishers)
                instancePublisher->close();
        }
        this->state = EntityState::CLOSED;
    }

    // Records REGISTERED and UNREGISTERED for the registration waits.
    bool events(std::shared_ptr<zmq::socket_t>&, YrkQamEvent event) override {
        if (event == REGISTERED) {
            LOG4CPLUS_TRACE(publisherLogger, "REGISTERED event received for YrkPublisher ");
            this->recordEvent(event);
        } else if (event == UNREGISTERED) {
            LOG4CPLUS_TRACE(publisherLogger, "UNREGISTERED event received for YrkPublisher ");
            this->recordEvent(event);
        }
        return true;
    }

    // Sends data as one publication with the given source time (seconds since
    // the epoch) or, when timestamp is null, the present time; retries until
    // timeout has run out from the moment sendMutex is held (with a source
    // time given: from the first refusal, one attempt later, so that a
    // publication the socket takes at once costs no reading of the clock).
    void internalPublish(const double* timestamp, const T& data, const std::chrono::milliseconds& timeout) {
        this->checkState();
        if (timeout.count() < 0) {
            const std::string message = "negative timeout given to publish";
            LOG4CPLUS_ERROR(publisherLogger, message);
            throw QamException(message);
        }
        std::lock_guard<std::mutex> sendLock(sendMutex);
        this->checkState();  // nothing is sent after close
        // The clock is read here only for a source time; otherwise the
        // writer reads it if the socket refuses a frame, and the timeout
        // runs from then.
        std::optional<std::chrono::system_clock::time_point> now;
        if (!timestamp)
            now = std::chrono::system_clock::now();

        // The header message and its bytes are kept from call to call: only
        // the source time and the sequence number change, and the buffer's
        // capacity spares an allocation per call.
        header.set_timestamp(timestamp ? *timestamp
                                       : std::chrono::duration<double>(now->time_since_epoch()).count());
        header.set_sampleseq(sampleSeq++);
        header.SerializeToString(&headerBytes);

        const ST& impl = implOf(data, publisherLogger);
        // Held for the whole publication: frames of another publisher of the
        // endpoint must not come between its frames. The socket of an
        // endpoint takes every frame (a subscriber that is a full queue
        // behind loses the publication), so the writer waits here only when
        // the socket is going away with the core.
        std::lock_guard<std::mutex> endpointLock(publication->mutex);
        writer->send(headerBytes, [&impl](zmq::message_t& frame) { return impl.toByteArray(frame); }, now,
                     timeout);
    }

    // Sleeps "yrk.ps.slowJoinerDelayMs" milliseconds when that is above 0, so
    // that subscribers can join before the first publication.
    static void slowJoinerDelay(const Qam::Properties& properties) {
        const long delay = util::getLongProperty(properties, "yrk.ps.slowJoinerDelayMs", 0);
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }

private:
    friend class YrkInstancePublisher<T, ST>;
    using Writer = internal::YrkPublicationWriter<zmq::socket_t>;

    const std::int32_t topicIdHash;
    const std::uint32_t typeHash;
    const std::string topicIdFrame;
    const std::string endpoint;
    log4cplus::Logger publisherLogger;
    std::atomic<bool> destroying{false};
    std::unique_ptr<zmq::socket_t> dealerSocket;
    // From the registration until close; guarded by sendMutex.
    std::shared_ptr<PublicationSocket> publication;
    std::unique_ptr<Writer> writer;
    std::uint32_t sampleSeq = 0;
    yrk::rr::YrkHeader header;  // guarded by sendMutex, as are headerBytes and implOf
    std::string headerBytes;
    internal::ImplLookup<T, ST> implOf;
    std::mutex sendMutex;
    std::list<YrkInstancePublisher<T, ST>*> instancePublishers;
    std::mutex instanceMutex;
};

// A publisher bound to a copy of one instance; it publishes through the
// publisher that created it and keeps that publisher alive.
template <class T, class ST>
class YrkInstancePublisher : public InstancePublisher<T> {
public:
    // Copies instance (which must be an ST) and lists itself with publisher.
    YrkInstancePublisher(std::shared_ptr<YrkPublisher<T, ST>> publisher, const T& instance)
        : publisher(std::move(publisher)), logger(log4cplus::Logger::getInstance("zoc.qam.yrk.publisher")) {
        this->instance.copy(obtainImpl<T, ST>(instance, logger));
        std::lock_guard<std::mutex> listLock(this->publisher->instanceMutex);
        this->publisher->instancePublishers.push_back(this);
    }

    ~YrkInstancePublisher() override {
        closed.store(true);
        std::lock_guard<std::mutex> listLock(publisher->instanceMutex);
        publisher->instancePublishers.remove(this);
    }

    YrkInstancePublisher(const YrkInstancePublisher&) = delete;
    YrkInstancePublisher& operator=(const YrkInstancePublisher&) = delete;

    // A new entity with the values of the instance given at creation.
    std::shared_ptr<T> createDataEntity() override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        return std::shared_ptr<T>(instance.clone());
    }

    std::shared_ptr<Qam> getQam() const override { return publisher->getQam(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        publisher->internalPublish(nullptr, data, timeout);
    }

    void publish(double timestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        publisher->internalPublish(&timestamp, data, timeout);
    }

    void close() override { closed.store(true); }

private:
    void checkState() {
        if (closed.load()) {
            const std::string message = "InstanceYrkPublisher closed";
            LOG4CPLUS_ERROR(logger, message);
            throw IllegalStateException(message);
        }
    }

    std::shared_ptr<YrkPublisher<T, ST>> publisher;
    log4cplus::Logger logger;
    std::atomic<bool> closed{false};
    std::mutex mutex;
    ST instance;
};

}  // namespace vek::qam::ps
