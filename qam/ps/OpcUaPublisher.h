#pragma once
// The OPC UA publisher: a publish writes every field of the sample to its own
// node in one Write request through the endpoint's shared client, stamped with
// the caller's source time when one is given.
//
// With a non-zero timeout the caller waits for the response up to the timeout
// and a refused write becomes an exception. With a zero timeout the call
// returns once the request is sent; the response is examined on the thread
// that completes it and a refusal is only logged: the first failure after a
// success, then how many more failed, in one line when a write succeeds again
// or the publisher closes (a stalled node fails every write, and a line each
// would flood the log); failures of writes still on their way at the close
// are said once the last of them is checked. That check keeps its own copy of
// what it needs (WriteCheck), so it may run after the publisher is gone, and
// a zero-timeout request keeps the client's default deadline.
//
// Instance publishers (OpcUaInstancePublisher) hold the publisher alive,
// publish through internalPublish under their own mutex and are closed by the
// publisher's close. Lock order: closeMutex, instancePublishersMutex, an
// instance publisher's mutex.
//
// In a child forked from the publisher's process every publish is refused,
// before any lock, and closing or dropping the publisher or an instance
// publisher leaves them as they are (see OpcUaQam.h).
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <open62541/types.h>
#include <open62541/types_generated_handling.h>
#include <unistd.h>

#include "qam/QamException.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/internal/DeadlineAfter.h"
#include "qam/ps/internal/OpcUaBasePubSub.h"
#include "qam/rr/CheckedWaits.h"
#include "qam/util/ProcessEnd.h"

namespace vek::qam::ps {

// Seconds since the Unix epoch as an OPC UA DateTime (100 ns ticks since 1601)
// and the rest of the tick in 10 ps units (0..9999). The tick is the floor, so
// times before the epoch stay ordered; a time outside the DateTime range is
// clamped to it (NaN counts as the epoch).
inline void opcUaSourceTime(double seconds, UA_DateTime& dateTime, UA_UInt16& picoseconds) {
    constexpr std::int64_t unixEpoch = 116444736000000000LL;
    double ticks = std::isnan(seconds) ? 0.0 : seconds * 1e7;
    constexpr double low = -9.2e18 + 1.2e17, high = 9.2e18 - 1.2e17;
    ticks = std::clamp(ticks, low, high);
    const double whole = std::floor(ticks);
    dateTime = unixEpoch + static_cast<std::int64_t>(whole);
    const auto rest = static_cast<UA_UInt16>((ticks - whole) * 1e4);
    picoseconds = rest > 9999 ? 9999 : rest;
}

namespace internal {

// What the check of a Write response needs, shared with zero-timeout checks
// that may outlive the publisher.
struct WriteCheck {
    std::string publisherId;  // "OpcUaPublisher for nodes" and the node ids
    std::string uri;
    std::vector<std::string> nodes;
    log4cplus::Logger logger;
    // Zero-timeout writes failed since a write last succeeded: one counter,
    // so that whichever thread completes a write knows without a lock whether
    // its failure is the first of the turn, and a success ends the turn.
    mutable std::atomic<std::uint64_t> failures{0};
    const pid_t process = ::getpid();

    // The failures counted since the close, of writes that were on their way.
    ~WriteCheck() { sayFailures(failures.exchange(0, std::memory_order_relaxed)); }

    void check(boost::future<util::UaCpp<UA_WriteResponse>>& future) const {
        const util::UaCpp<UA_WriteResponse> response = future.get();
        const UA_StatusCode service = response->responseHeader.serviceResult;
        if (service != UA_STATUSCODE_GOOD)
            throw std::runtime_error(publisherId + ": write returned " + UA_StatusCode_name(service) + " Uri:" + uri);
        if (response->resultsSize != nodes.size())
            throw std::runtime_error(publisherId + ": write returned " + std::to_string(response->resultsSize) +
                                     " results, expected " + std::to_string(nodes.size()) + " Uri:" + uri);
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (response->results[i] != UA_STATUSCODE_GOOD)
                throw std::runtime_error(publisherId + ": failed to write to node " + nodes[i] + ": " +
                                         UA_StatusCode_name(response->results[i]) + " Uri:" + uri);
        if (failures.load(std::memory_order_relaxed) != 0)
            sayFailures(failures.exchange(0, std::memory_order_relaxed));
    }

    // A zero-timeout write's failure: the turn's first is logged, the rest
    // counted.
    void failed(const std::exception& e) const {
        if (failures.fetch_add(1, std::memory_order_relaxed) == 0)
            LOG4CPLUS_ERROR(logger, e.what());
    }

    // At close: says the failures counted so far; the turn goes on for the
    // writes still on their way, whose failures are counted from there.
    void sayFailuresAtClose() const noexcept {
        std::uint64_t failed = failures.load(std::memory_order_relaxed);
        while (failed > 1 && !failures.compare_exchange_weak(failed, 1, std::memory_order_relaxed)) {
        }
        sayFailures(failed);
    }

    // The failures of a turn after its first, which was logged. Not in a
    // forked child (a thread of the parent may have held log4cplus's locks at
    // the fork) nor once the process ends (log4cplus may be going).
    void sayFailures(std::uint64_t failed) const noexcept {
        if (failed < 2 || ::getpid() != process || util::ProcessEnd::ending())
            return;
        try {
            LOG4CPLUS_ERROR(logger, publisherId << ": " << failed - 1 << " more zero-timeout write"
                                                << (failed == 2 ? "" : "s")
                                                << " failed after the last error logged Uri:" << uri);
        } catch (...) {
        }
    }
};

}  // namespace internal

template <class T, class ST>
class OpcUaPublisherDelegator;

template <class T, class ST>
class OpcUaPublisher : public internal::OpcUaBasePubSub<T, ST>,
                       public Publisher<T>,
                       public std::enable_shared_from_this<OpcUaPublisher<T, ST>> {
    using Base = internal::OpcUaBasePubSub<T, ST>;

public:
    OpcUaPublisher(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                   const Qam::Properties& properties, const std::shared_ptr<OpcUaQam>& opcUaQam)
        : Base(uri, qos, properties, opcUaQam), logger(log4cplus::Logger::getInstance("zoc.qam.opcua.publisher")) {
        auto check = std::make_shared<internal::WriteCheck>();
        check->publisherId = "OpcUaPublisher for nodes";
        for (const auto& id : this->nodeIds) {
            check->nodes.push_back(util::nodeIdToString(*id.get()));
            check->publisherId += " " + check->nodes.back();
        }
        check->uri = uri.string();
        check->logger = logger;
        writeCheck = std::move(check);
        LOG4CPLUS_TRACE(logger, "Publisher for " << uri.string() << " created");
    }

    ~OpcUaPublisher() override {
        if (this->state != Base::CLOSED)
            close();
    }

    std::shared_ptr<Qam> getQam() const override { return this->opcUaQam; }

    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw IllegalStateException("createInstancePublisher not implemented");
    }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(data, timeout, boost::none);
    }

    void publish(double sourceTime, const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(data, timeout, sourceTime);
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return createDataEntityInternal<T, ST>(logger);
    }

    // Sets INITIALIZED once the factory has wrapped the publisher.
    void initialized() { this->state = Base::INITIALIZED; }

    void close() override {
        if (this->state == Base::CLOSED || this->inheritedByFork())
            return;
        std::lock_guard<std::mutex> closing(closeMutex);
        {
            std::lock_guard<std::mutex> listing(instancePublishersMutex);
            for (InstancePublisher<T>* instance : instancePublishers)
                instance->close();
        }
        this->state = Base::CLOSED;
        writeCheck->sayFailuresAtClose();
    }

    void internalPublish(const T& data, const std::chrono::milliseconds& timeout, boost::optional<double> sourceTime) {
        this->checkState();
        const ST& sample = obtainImpl<T, ST>(data, logger);
        const UA_DataValue* values = sample.getOpcUaDataValues();
        const auto waitEnd = internal::deadlineAfter(std::chrono::steady_clock::now(), timeout);
        // A zero timeout does not wait, so its request keeps the client's default deadline.
        const auto deadline = timeout.count() == 0 ? std::chrono::steady_clock::time_point() : waitEnd;
        UA_DateTime stamp = 0;
        UA_UInt16 picoseconds = 0;
        if (sourceTime)
            opcUaSourceTime(*sourceTime, stamp, picoseconds);
        // Plain copies that borrow the node ids and the sample's fields; nothing to free.
        std::array<UA_WriteValue, ST::fieldCount> entries;
        for (std::size_t i = 0; i < ST::fieldCount; ++i) {
            UA_WriteValue& entry = entries[i];
            UA_WriteValue_init(&entry);
            entry.nodeId = *this->nodeIds[i].get();
            entry.attributeId = UA_ATTRIBUTEID_VALUE;
            entry.value = values[i];
            if (sourceTime) {
                entry.value.sourceTimestamp = stamp;
                entry.value.hasSourceTimestamp = true;
                entry.value.sourcePicoseconds = picoseconds;
                entry.value.hasSourcePicoseconds = true;
            }
        }
        auto future = this->client->writeValuesAsync(entries.data(), entries.size(), deadline);
        if (timeout.count() != 0) {
            if (!awaitWrite(future, waitEnd))
                throw TimeoutException("timeout when publishing");
            checkWriteResponse(future);
            return;
        }
        checkLater(future);
    }

    // Set once, before the first publish.
    void checkWaitsWith(std::function<void()> check) { waitCheck = std::move(check); }

    void checkWriteResponse(boost::future<util::UaCpp<UA_WriteResponse>>& future) const { writeCheck->check(future); }

    std::string publisherId() const { return writeCheck->publisherId; }

private:
    friend class OpcUaPublisherDelegator<T, ST>;

    using WriteFuture = boost::future<util::UaCpp<UA_WriteResponse>>;

    // A response nobody waits for is examined on the thread that completes
    // it, and a refusal only logged.
    void checkLater(WriteFuture& future) const {
        std::shared_ptr<const internal::WriteCheck> check = writeCheck;
        future.then(boost::launch::sync, [check](WriteFuture done) {
            try {
                check->check(done);
            } catch (const std::exception& e) {
                check->failed(e);
            }
        });
    }

    // With a check (see CheckedWaits), the wait goes in slices and the check
    // runs between them; what it throws ends the publish as a timeout would,
    // and the response that comes later is examined as a zero timeout's.
    bool awaitWrite(WriteFuture& future, std::chrono::steady_clock::time_point end) {
        if (!waitCheck)
            return internal::awaitResponse(*this->client, future, end);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const bool last = end - now <= rr::checkedWaitSlice;
            if (internal::awaitResponse(*this->client, future, last ? end : now + rr::checkedWaitSlice))
                return true;
            if (last)
                return false;
            try {
                waitCheck();
            } catch (...) {
                checkLater(future);
                throw;
            }
        }
    }

    template <class, class>
    friend class OpcUaInstancePublisher;

    log4cplus::Logger logger;
    std::mutex closeMutex;
    std::list<InstancePublisher<T>*> instancePublishers;
    std::mutex instancePublishersMutex;
    std::shared_ptr<const internal::WriteCheck> writeCheck;
    std::function<void()> waitCheck;
};

template <class T, class ST>
class OpcUaInstancePublisher : public InstancePublisher<T> {
public:
    OpcUaInstancePublisher(std::shared_ptr<OpcUaPublisher<T, ST>> p, const T& instanceValue)
        : logger(log4cplus::Logger::getInstance("zoc.qam.opcua.publisher")),
          publisher(std::move(p)),
          instance(obtainImpl<T, ST>(instanceValue, logger)) {
        publisher->opcUaQam->refuseInForkedChild();
        std::lock_guard<std::mutex> listing(publisher->instancePublishersMutex);
        publisher->instancePublishers.push_back(this);
    }

    ~OpcUaInstancePublisher() override {
        // The mutexes may be held by the parent's publishing threads.
        if (internal::leftInForkedChild(publisher))
            return;
        if (!closed) {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        std::lock_guard<std::mutex> listing(publisher->instancePublishersMutex);
        publisher->instancePublishers.remove(this);
    }

    std::shared_ptr<T> createDataEntity() override {
        publisher->opcUaQam->refuseInForkedChild();
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        return std::shared_ptr<T>(new ST(instance));
    }

    std::shared_ptr<Qam> getQam() const override { return publisher->getQam(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->opcUaQam->refuseInForkedChild();
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        publisher->internalPublish(data, timeout, boost::none);
    }

    void publish(double sourceTime, const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->opcUaQam->refuseInForkedChild();
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        publisher->internalPublish(data, timeout, sourceTime);
    }

    void close() override {
        if (publisher->inheritedByFork())
            return;
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }

    void checkState() {
        if (closed) {
            LOG4CPLUS_ERROR(logger, "InstanceOpcUaPublisher closed");
            throw IllegalStateException("InstanceOpcUaPublisher closed");
        }
    }

private:
    log4cplus::Logger logger;
    std::shared_ptr<OpcUaPublisher<T, ST>> publisher;
    std::atomic<bool> closed{false};
    std::mutex mutex;
    const ST instance;
};

template <class T, class ST>
class OpcUaPublisherDelegator : public Publisher<T>, public rr::CheckedWaits {
public:
    explicit OpcUaPublisherDelegator(std::shared_ptr<OpcUaPublisher<T, ST>> p) : publisher(std::move(p)) {}
    ~OpcUaPublisherDelegator() override { static_cast<void>(internal::leftInForkedChild(publisher)); }

    std::shared_ptr<T> createDataEntity() override { return publisher->createDataEntity(); }
    std::shared_ptr<Qam> getQam() const override { return publisher->getQam(); }
    void publish(const T& data, const std::chrono::milliseconds& timeout) override { publisher->publish(data, timeout); }
    void publish(double sourceTime, const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->publish(sourceTime, data, timeout);
    }
    void close() override { publisher->close(); }
    void checkWaitsWith(std::function<void()> check) override { publisher->checkWaitsWith(std::move(check)); }
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) override {
        return std::make_unique<OpcUaInstancePublisher<T, ST>>(publisher, instance);
    }

private:
    std::shared_ptr<OpcUaPublisher<T, ST>> publisher;
};

// The body of the exported Publisher factory functions.
template <class T, class ST>
Publisher<T>* createOpcUaPublisher(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                   const Qam::Properties& properties, const std::shared_ptr<OpcUaQam>& qam) {
    return internal::createOpcUaEntity<OpcUaPublisher<T, ST>, OpcUaPublisherDelegator<T, ST>>(uri, qos, properties,
                                                                                            qam);
}

}  // namespace vek::qam::ps
