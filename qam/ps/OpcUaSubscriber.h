#pragma once
// The queued OPC UA subscriber: the subscriber queue front joined with the
// OPC UA base and one way of acquiring samples, chosen at construction:
//   - polling ("opc.ps.usePollSubscriber" true): OpcUaDataPoller reads all
//     nodes in one Read every "opc.ps.pollingPeriodMs" (which must then be
//     above 0: a poller that never reads is refused);
//   - monitored items (default): OpcUaDataMonitor gets the data changes of
//     every node at the sampling interval "opc.ps.pollingPeriodMs"; for a type
//     of several nodes each change triggers one read of all nodes instead.
// Failed or late reads and a lost connection reach the queue as events
// without data (source lost); a value of the wrong type as an event without
// valid data whose instance is alive. None reaches the application as an
// exception.
//
// close() and the destructor release the monitor, then the poller; both wait
// for a callback or handler of theirs that is running, so none runs on a
// released object, 5 s at most in all (a read in progress gives up at once).
// With both, every delivery runs on the core's event loop (the monitor hands
// its connection losses to the poller): a listener may then close the
// subscriber while a read is in flight, with nothing to wait for on another
// thread. Closing the subscriber that callbacks receive (the queue engine)
// closes this one too, within the same 5 s.
//
// In a child forked from the subscriber's process, close() returns and the
// delegator's release leaves the subscriber as it is (see OpcUaQam.h); every
// read, wait and subscribe is refused by the queue.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/optional.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/ps/SubscriberDelegator.h"
#include "qam/ps/internal/OpcUaBasePubSub.h"
#include "qam/ps/internal/OpcUaMonitor.h"
#include "qam/ps/internal/OpcUaPoller.h"
#include "qam/ps/queue/QueuedSubscriber.h"
#include "qam/util/GetQamProperty.h"
#include "qam/util/OpcUaClient.h"
#include "qam/util/ProcessEnd.h"

namespace vek::qam::ps {

template <class T, class ST>
class OpcUaSubscriber;

// Lets tests and benchmarks reach a subscriber's poller (defined by them).
struct OpcUaSubscriberAccess;

namespace internal {

// Poll mode needs a period above 0, else the subscriber would never read.
inline void checkPollingPeriod(bool usePoll, int period) {
    if (usePoll && period <= 0)
        throw std::runtime_error("invalid value for QAM property \"opc.ps.pollingPeriodMs\": " +
                                 std::to_string(period) + " (polling needs a period above 0 ms)");
}

// Starts the way of acquiring samples that the two properties choose (see
// the top of this file) for owner, a subscriber of nodeCount nodes: the
// poller alone, or the monitor with, for several nodes, a poller that only
// its triggers drive. Each subscriber reads the properties in its own order,
// which decides the error when both are invalid.
template <class Owner, class Poller, class Monitor>
void startAcquisition(Owner& owner, bool usePoll, int period, std::size_t nodeCount,
                      boost::optional<Poller>& poller, boost::optional<Monitor>& monitor) {
    checkPollingPeriod(usePoll, period);
    if (usePoll) {
        poller.emplace(owner, std::chrono::milliseconds(period));
        return;
    }
    if (nodeCount > 1)
        poller.emplace(owner, std::chrono::milliseconds(0));
    monitor.emplace(owner, std::chrono::milliseconds(period));
}

// Releases what startAcquisition started, waiting for a callback or handler
// of it that runs until waitUntil only: what still runs then stays (the
// owner's destructor releases it; see OwnerAnchor) and is named in running,
// one clause for each part.
template <class Poller, class Monitor>
void releaseAcquisitionUntil(std::chrono::steady_clock::time_point waitUntil, boost::optional<Poller>& poller,
                             boost::optional<Monitor>& monitor, std::vector<std::string>& running) {
    const std::size_t before = running.size();
    // The monitor first: its callbacks post to the poller.
    if (monitor && !monitor->releaseUntil(waitUntil))
        running.emplace_back("a monitored value of it is still being delivered on the OPC UA client's dispatch thread");
    if (poller && !poller->retireUntil(waitUntil))
        running.emplace_back("a poll of its nodes is still being delivered on the OPC UA event loop");
    if (running.size() != before)
        return;
    monitor.reset();
    poller.reset();
}

// The WARN of a close that left running what running names.
inline std::string closedWhile(const char* entity, const std::vector<std::string>& running) {
    std::string text = std::string(entity) + " closed while ";
    for (std::size_t i = 0; i < running.size(); ++i)
        text += (i == 0 ? "" : "; and while ") + running[i];
    return text;
}

}  // namespace internal

template <class T, class ST>
class OpcUaDataPoller : public internal::OpcUaPollerBase<OpcUaDataPoller<T, ST>, OpcUaSubscriber<T, ST>> {
    using Base = internal::OpcUaPollerBase<OpcUaDataPoller<T, ST>, OpcUaSubscriber<T, ST>>;
    friend struct OpcUaSubscriberAccess;

public:
    using Base::Base;

    std::string subscriberId() const { return this->id(); }
    static const char* idPrefix() { return "OpcUaSubscriber for nodes"; }

    void poll() {
        const auto token = this->guard.token();
        try {
            util::UaCpp<UA_ReadResponse> response;
            std::string message;
            switch (this->readAll(response, message)) {
            case Base::ReadStatus::Abandoned:
                return;
            case Base::ReadStatus::TimedOut:
                LOG4CPLUS_WARN(this->logger, "Msg:" << subscriberId() << ": read timed out");
                sourceLost();
                return;
            case Base::ReadStatus::Failed:
                LOG4CPLUS_ERROR(this->logger, message);
                sourceLost();
                return;
            case Base::ReadStatus::Ok:
                break;
            }
            const double ts = util::maxDataTimestamp(response.get());
            if (this->lastTimestamp != 0 && !(this->lastTimestamp < ts))
                return;
            std::unique_ptr<ST> sample = createDataEntityImpl<ST>(this->logger);
            try {
                sample->setOpcUaDataValues(response->results);
            } catch (const std::exception& e) {
                // Reported as the monitored items report it: alive, without
                // valid data, once per change of the values.
                if (ts == this->lastFailedTimestamp)
                    return;
                this->lastFailedTimestamp = ts;
                LOG4CPLUS_ERROR(this->logger, "Can't set sample value from OpcUa value: " << e.what());
                this->subscriber.newData(nullptr, ts, 1);
                return;
            }
            this->lastTimestamp = ts;
            this->subscriber.newData(std::unique_ptr<T>(sample.release()), ts, 1);
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            if (token->alive && !util::ProcessEnd::ending())
                sourceLost();
        }
    }

private:
    void sourceLost() {
        try {
            this->subscriber.newData(nullptr, 0.0, 0);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(this->logger, "Msg:" << subscriberId() << ": delivery failed: " << e.what());
        } catch (...) {
        if (!std::current_exception())
            throw;  // a forced unwind (the thread is being ended) must go on
        }
    }
};

// The monitor of a queued subscriber: values go to the queue, and so does a
// lost connection (see OpcUaSubscriber::monitoredValue and connectionLost).
template <class T, class ST>
using OpcUaDataMonitor = internal::OpcUaMonitor<OpcUaSubscriber<T, ST>>;

template <class T, class ST>
class OpcUaSubscriber : public queue::QueuedSubscriber<T, ST>,
                        public std::enable_shared_from_this<OpcUaSubscriber<T, ST>>,
                        private internal::OpcUaBasePubSub<T, ST> {
    using Base = internal::OpcUaBasePubSub<T, ST>;
    using Front = queue::QueuedSubscriber<T, ST>;

public:
    OpcUaSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                    const Qam::Properties& properties, const std::shared_ptr<OpcUaQam>& opcUaQam)
        : Front(qos), Base(uri, qos, properties, opcUaQam), logger(log4cplus::Logger::getInstance("zoc.qam.opcua.subscriber")) {
        const bool usePoll = util::getQamProperty<bool>(this->properties, "opc.ps.usePollSubscriber", false);
        const int period = util::getQamProperty<int>(this->properties, "opc.ps.pollingPeriodMs", 1000);
        internal::startAcquisition(*this, usePoll, period, this->nodeIds.size(), poller, monitor);
        LOG4CPLUS_TRACE(logger, "Subscriber for " << uri.string() << " created");
    }

    ~OpcUaSubscriber() override {
        dropped();
        monitor.reset();
        poller.reset();
    }

    void close() override {
        if (this->inheritedByFork())
            return;
        const auto waitUntil = std::chrono::steady_clock::now() + closeWaitLimit;
        if (closeOnce(waitUntil))
            return;
        // A callback that closed the subscriber may still run on another thread.
        if (this->state == Base::CLOSED)
            Front::closeUntil(waitUntil);
        this->checkState();  // throws: not INITIALIZED
    }

    using Front::newData;
    using Base::inheritedByFork;

    // Releases the subscriber unless it was closed already; then waits, as
    // close does, for a callback that closed it and still runs.
    void dropped() {
        const auto waitUntil = std::chrono::steady_clock::now() + closeWaitLimit;
        if (this->state.exchange(Base::CLOSED) != Base::CLOSED)
            release(waitUntil);
        else
            Front::closeUntil(waitUntil);
    }

    // Sets INITIALIZED once the factory has wrapped the subscriber.
    void initialized() {
        this->anchor->share(this->weak_from_this());
        this->state = Base::INITIALIZED;
        this->closeWithEngine([weak = this->weak_from_this()](std::chrono::steady_clock::time_point waitUntil) {
            if (const auto self = weak.lock())
                self->closeOnce(waitUntil);
        });
    }

private:
    friend class internal::OpcUaPollerBase<OpcUaDataPoller<T, ST>, OpcUaSubscriber<T, ST>>;
    friend class OpcUaDataPoller<T, ST>;
    friend class internal::OpcUaMonitor<OpcUaSubscriber<T, ST>>;
    friend struct OpcUaSubscriberAccess;

    static constexpr bool reportsConnectionLoss = true;

    // A monitored value of a one-node type. Without a source time the
    // server's time stands in (see dataValueTimestamp).
    void monitoredValue(const UA_DataValue& value) {
        const double ts = util::dataValueTimestamp(value);
        try {
            std::unique_ptr<ST> sample = createDataEntityImpl<ST>(logger);
            sample->setOpcUaDataValues(&value);
            newData(std::unique_ptr<T>(sample.release()), ts, 1);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Can't set sample value from OpcUa value: " << e.what());
            newData(nullptr, ts, 1);
        }
    }

    void connectionLost() { newData(nullptr, 0.0, 0); }

    // Closes when INITIALIZED; false otherwise.
    bool closeOnce(std::chrono::steady_clock::time_point waitUntil) {
        int expected = Base::INITIALIZED;
        if (!this->state.compare_exchange_strong(expected, Base::CLOSED))
            return false;
        release(waitUntil);
        return true;
    }

    // Waits for running callbacks until waitUntil only: a listener may wait
    // for a lock that the closing thread holds. One left running keeps this
    // subscriber and its poller alive until it ends; one WARN names all.
    void release(std::chrono::steady_clock::time_point waitUntil) {
        std::vector<std::string> running;
        if (!Front::closeUntil(waitUntil))
            running.emplace_back(queue::detail::QueuedSubscriberImpl<T, ST>::callbackStillRuns);
        internal::releaseAcquisitionUntil(waitUntil, poller, monitor, running);
        if (!running.empty())
            LOG4CPLUS_WARN(logger, internal::closedWhile("Subscriber", running) << " Uri:" << this->uri.string());
    }

    static constexpr std::chrono::seconds closeWaitLimit{5};

    log4cplus::Logger logger;
    boost::optional<OpcUaDataMonitor<T, ST>> monitor;
    boost::optional<OpcUaDataPoller<T, ST>> poller;
};

namespace internal {

// The delegator (Delegator over Entity) of either OPC UA subscriber: dropping
// the application's subscriber releases it at once, waiting (at most 5 s) for
// a running callback or read: one holds the subscriber itself, so its
// destruction may come only when that ends. A forked child leaves it.
template <class Delegator, class Entity>
class ReleasingDelegator : public Delegator {
public:
    explicit ReleasingDelegator(const std::shared_ptr<Entity>& s) : Delegator(s), entity(s) {}
    ~ReleasingDelegator() override {
        if (!leftInForkedChild(entity))
            entity->dropped();
    }

private:
    const std::shared_ptr<Entity> entity;
};

}  // namespace internal

template <class T, class ST>
using OpcUaSubscriberDelegator =
    internal::ReleasingDelegator<SubscriberDelegator<T, OpcUaSubscriber<T, ST>>, OpcUaSubscriber<T, ST>>;

// The body of the exported Subscriber factory functions.
template <class T, class ST>
Subscriber<T>* createOpcUaSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                     const Qam::Properties& properties, const std::shared_ptr<OpcUaQam>& qam) {
    return internal::createOpcUaEntity<OpcUaSubscriber<T, ST>, OpcUaSubscriberDelegator<T, ST>>(uri, qos, properties,
                                                                                              qam);
}

}  // namespace vek::qam::ps
