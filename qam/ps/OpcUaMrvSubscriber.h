#pragma once
// The most-recent-value OPC UA subscriber: acquires samples as the queued
// subscriber does (OpcUaSubscriber.h: polling or monitored items, chosen by
// the same two properties) and keeps only the newest in the store behind
// readMostRecent. It applies no QoS and delivers no failure: failed reads are
// logged, values of the wrong type are dropped, the stored value stays.
// Closing and dropping it release the acquisition as the queued subscriber's
// do, 5 s at most; a forked child leaves it, and its reads are refused there,
// as the queued subscriber's are.
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/ps/OpcUaSubscriber.h"
#include "qam/ps/SubscriberDelegator.h"
#include "qam/ps/internal/OpcUaBasePubSub.h"
#include "qam/ps/internal/OpcUaMonitor.h"
#include "qam/ps/internal/OpcUaPoller.h"
#include "qam/ps/queue/MapMrvSubscriber.h"
#include "qam/util/GetQamProperty.h"

namespace vek::qam::ps {

template <class T, class ST>
class OpcUaMrvSubscriber;

template <class T, class ST>
class OpcUaMrvDataPoller : public internal::OpcUaPollerBase<OpcUaMrvDataPoller<T, ST>, OpcUaMrvSubscriber<T, ST>> {
    using Base = internal::OpcUaPollerBase<OpcUaMrvDataPoller<T, ST>, OpcUaMrvSubscriber<T, ST>>;

public:
    using Base::Base;

    std::string pollerId() const { return this->id(); }
    static const char* idPrefix() { return "OpcUaMrvDataPoller for nodes"; }

    void poll() {
        try {
            util::UaCpp<UA_ReadResponse> response;
            std::string message;
            switch (this->readAll(response, message)) {
            case Base::ReadStatus::Abandoned:
            case Base::ReadStatus::TimedOut:
                return;
            case Base::ReadStatus::Failed:
                LOG4CPLUS_ERROR(this->logger, message);
                return;
            case Base::ReadStatus::Ok:
                break;
            }
            const double ts = util::maxDataTimestamp(response.get());
            if (this->lastTimestamp != 0 && !(this->lastTimestamp < ts))
                return;
            std::unique_ptr<ST> sample = createDataEntityImpl<ST>(this->logger);
            // A value of the wrong type throws here, before lastTimestamp moves,
            // so the same values are tried again.
            sample->setOpcUaDataValues(response->results);
            this->lastTimestamp = ts;
            this->subscriber.newData(std::move(sample));
        } catch (...) {
        if (!std::current_exception())
            throw;  // a forced unwind (the thread is being ended) must go on
        }
    }
};

// The monitor of a most-recent-value subscriber: values go to the store
// (see OpcUaMrvSubscriber::monitoredValue); a lost connection goes nowhere.
template <class T, class ST>
using OpcUaMrvDataMonitor = internal::OpcUaMonitor<OpcUaMrvSubscriber<T, ST>>;

template <class T, class ST>
class OpcUaMrvSubscriber : public queue::MapMrvSubscriber<T, ST>,
                           public std::enable_shared_from_this<OpcUaMrvSubscriber<T, ST>>,
                           private internal::OpcUaBasePubSub<T, ST> {
    using Base = internal::OpcUaBasePubSub<T, ST>;
    using Store = queue::MapMrvSubscriber<T, ST>;

public:
    OpcUaMrvSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                       const Qam::Properties& properties, const std::shared_ptr<OpcUaQam>& opcUaQam)
        : Store(), Base(uri, qos, properties, opcUaQam), logger(log4cplus::Logger::getInstance("zoc.qam.opcua.subscriber")) {
        const int period = util::getQamProperty<int>(this->properties, "opc.ps.pollingPeriodMs", 1000);
        const bool usePoll = util::getQamProperty<bool>(this->properties, "opc.ps.usePollSubscriber", false);
        internal::startAcquisition(*this, usePoll, period, this->nodeIds.size(), poller, monitor);
        LOG4CPLUS_TRACE(logger, "MrvSubscriber for " << uri.string() << " created");
    }

    ~OpcUaMrvSubscriber() override {
        dropped();
        // The monitor first: its callbacks post to the poller.
        monitor.reset();
        poller.reset();
    }

    void close() override {
        if (this->inheritedByFork())
            return;
        int expected = Base::INITIALIZED;
        if (!this->state.compare_exchange_strong(expected, Base::CLOSED))
            this->checkState();  // throws: not INITIALIZED
        release();
    }

    // Releases the subscriber unless it was closed already.
    void dropped() {
        if (this->state.exchange(Base::CLOSED) != Base::CLOSED)
            release();
    }

    // The store's lock may have been held by the event loop at the fork.
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        this->opcUaQam->refuseInForkedChild();
        return Store::readMostRecent(timeout);
    }

    using Store::newData;
    using Base::inheritedByFork;

    void initialized() {
        this->anchor->share(this->weak_from_this());
        this->state = Base::INITIALIZED;
    }

private:
    friend class internal::OpcUaPollerBase<OpcUaMrvDataPoller<T, ST>, OpcUaMrvSubscriber<T, ST>>;
    friend class OpcUaMrvDataPoller<T, ST>;
    friend class internal::OpcUaMonitor<OpcUaMrvSubscriber<T, ST>>;

    static constexpr bool reportsConnectionLoss = false;

    // A monitored value of a one-node type. A value of the wrong type throws
    // to the client's dispatch, which logs it.
    void monitoredValue(const UA_DataValue& value) {
        std::unique_ptr<ST> sample = createDataEntityImpl<ST>(logger);
        sample->setOpcUaDataValues(&value);
        newData(std::move(sample));
    }

    // Waits for a running callback or handler until one limit only, as the
    // queued subscriber does; one left running keeps this subscriber alive
    // until it ends.
    void release() {
        Store::close();
        std::vector<std::string> running;
        internal::releaseAcquisitionUntil(std::chrono::steady_clock::now() + closeWaitLimit, poller, monitor, running);
        if (!running.empty())
            LOG4CPLUS_WARN(logger, internal::closedWhile("MrvSubscriber", running) << " Uri:" << this->uri.string());
    }

    static constexpr std::chrono::seconds closeWaitLimit{5};

    log4cplus::Logger logger;
    boost::optional<OpcUaMrvDataMonitor<T, ST>> monitor;
    boost::optional<OpcUaMrvDataPoller<T, ST>> poller;
};

template <class T, class ST>
using OpcUaMrvSubscriberDelegator =
    internal::ReleasingDelegator<MrvSubscriberDelegator<T, OpcUaMrvSubscriber<T, ST>>, OpcUaMrvSubscriber<T, ST>>;

// The body of the exported MrvSubscriber factory functions.
template <class T, class ST>
MrvSubscriber<T>* createOpcUaMrvSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                           const Qam::Properties& properties, const std::shared_ptr<OpcUaQam>& qam) {
    return internal::createOpcUaEntity<OpcUaMrvSubscriber<T, ST>, OpcUaMrvSubscriberDelegator<T, ST>>(uri, qos,
                                                                                                    properties, qam);
}

}  // namespace vek::qam::ps
