#pragma once
// What the data pollers of both OPC UA subscribers share: the read of all
// nodes in one Read request with its checks, and the schedule on the OPC UA
// core's event loop (periodic, or one read 1 ms after the last of a burst of
// triggers).
//
// Lifetime. Handlers queued on the loop (the first periodic step, timer
// completions, posted triggers) reach the poller only through its
// HandlerGuard: once the poller is being destroyed they return without
// touching it, and the destruction waits for a handler that is running, so no
// handler ever runs on a destroyed poller and a close never overlaps a read.
// The subscriber destroys its poller in close() or its destructor. A close
// with a time limit retires it with retireUntil instead and leaves it to the
// destructor when a handler outlives the limit: the handler holds the
// subscriber (see OwnerAnchor), so neither is freed under it.
//
// A read waits for its answer in short slices: it gives up, with nothing
// logged or delivered, once its poller is retired (the subscriber closes) or
// the process has begun to end. A server that stopped answering then holds
// neither a close nor the process's end, which waits for the event loop's
// handler (see ProcessEnd) for a shorter time than a polling period.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/chrono.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <open62541/types.h>

#include "qam/OpcUaQam.h"
#include "qam/ps/internal/OpcUaBasePubSub.h"
#include "qam/ps/internal/OwnerAnchor.h"
#include "qam/util/LockUntil.h"
#include "qam/util/OpcUaClient.h"
#include "qam/util/OpcUaHelpers.h"
#include "qam/util/ProcessEnd.h"

namespace vek::qam::ps::internal {

class HandlerGuard {
public:
    // A handler holds the owner that anchor stands for while it runs.
    explicit HandlerGuard(std::shared_ptr<const OwnerAnchor> a) : life(std::make_shared<Life>()), anchor(std::move(a)) {}
    ~HandlerGuard() { retire(); }
    HandlerGuard(const HandlerGuard&) = delete;
    HandlerGuard& operator=(const HandlerGuard&) = delete;

    // From now on wrapped handlers do nothing; waits for one that is running on
    // another thread (one running on this thread is the caller itself).
    void retire() {
        std::lock_guard<std::recursive_timed_mutex> lock(life->mutex);
        life->alive = false;
    }

    // retire, waiting until deadline only; false when a handler still ran
    // then (it holds the owner, and ends without touching it again).
    bool retireUntil(std::chrono::steady_clock::time_point deadline) {
        life->alive = false;
        std::unique_lock<std::recursive_timed_mutex> lock(life->mutex, std::defer_lock);
        return util::lockUntil(lock, deadline);
    }

    // f, run only while the guard's owner lives; exceptions are logged, never
    // passed to the event loop.
    template <class F>
    auto wrap(F f) const {
        return [weak = std::weak_ptr<Life>(life), anchor = anchor, f = std::move(f)](auto&&... args) {
            const auto l = weak.lock();
            if (!l)
                return;
            std::lock_guard<std::recursive_timed_mutex> lock(l->mutex);
            if (!l->alive)
                return;
            // Declared after the lock: the owner may go with it, and its
            // poller's retire then takes the lock again on this thread.
            const auto held = anchor->hold();
            if (!held)
                return;
            try {
                f(args...);
            } catch (const std::exception& e) {
                if (!util::ProcessEnd::ending())  // log4cplus may be gone
                    LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("zoc.qam.opcua.subscriber"),
                                    "exception in OPC UA poller: " << e.what());
            } catch (...) {
                if (!std::current_exception())
                    throw;  // a forced unwind (the thread is being ended) must go on
                if (!util::ProcessEnd::ending())
                    LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("zoc.qam.opcua.subscriber"),
                                    "unknown exception in OPC UA poller");
            }
        };
    }

    struct Life {
        std::recursive_timed_mutex mutex;
        std::atomic<bool> alive{true};
    };

    // For a handler that calls out (a delivery may destroy the owner from
    // inside): test token->alive afterwards before touching the owner again.
    std::shared_ptr<const Life> token() const { return life; }

    // Whether the guard's owner is being retired, for a handler that waits.
    bool retiring() const { return !life->alive; }

private:
    std::shared_ptr<Life> life;
    std::shared_ptr<const OwnerAnchor> anchor;
};

// Derived provides poll() and the id that opens its messages.
template <class Derived, class Subscriber>
class OpcUaPollerBase {
public:
    OpcUaPollerBase(Subscriber& owner, std::chrono::milliseconds period)
        : logger(log4cplus::Logger::getInstance("zoc.qam.opcua.subscriber")),
          subscriber(owner),
          pollingPeriod(period),
          readValueIds(util::OpcUaClient::makeReadValueIds(owner.nodeIds)),
          timer(owner.opcUaQam->getIoContext()),
          guard(owner.anchor) {
        if (pollingPeriod.count() > 0)
            boost::asio::post(owner.opcUaQam->getIoContext(), guard.wrap([this] { periodicPoll(); }));
        else
            pollingPeriod = std::chrono::milliseconds(1000);
    }

    ~OpcUaPollerBase() { guard.retire(); }

    // See HandlerGuard::retireUntil.
    bool retireUntil(std::chrono::steady_clock::time_point deadline) { return guard.retireUntil(deadline); }

    OpcUaPollerBase(const OpcUaPollerBase&) = delete;
    OpcUaPollerBase& operator=(const OpcUaPollerBase&) = delete;

    void periodicPoll() {
        const auto token = guard.token();
        static_cast<Derived*>(this)->poll();
        if (!token->alive)
            return;
        timer.expires_after(pollingPeriod);
        timer.async_wait(guard.wrap([this](const boost::system::error_code& error) { onPeriodicPollTimer(error); }));
    }

    void onPeriodicPollTimer(const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted)
            return;
        periodicPoll();
    }

    // Runs on the loop; requests less than 1 ms apart cost one read.
    void scheduleTriggeredPoll() {
        timer.expires_after(std::chrono::milliseconds(1));
        timer.async_wait(guard.wrap([this](const boost::system::error_code& error) { onTriggerPollTimer(error); }));
    }

    void onTriggerPollTimer(const boost::system::error_code& error) {
        if (error == boost::asio::error::operation_aborted)
            return;
        static_cast<Derived*>(this)->poll();
    }

    // Posts a triggered read to the loop; callable from any thread while the
    // poller lives.
    void requestTriggeredPoll() { runOnLoop([this] { scheduleTriggeredPoll(); }); }

    // Runs f on the loop as one of the poller's handlers: never once the
    // poller is being destroyed, never beside a read of it.
    template <class F>
    void runOnLoop(F f) {
        boost::asio::post(subscriber.opcUaQam->getIoContext(), guard.wrap(std::move(f)));
    }

protected:
    // Abandoned: the poller is being retired or the process ends; the poll
    // ends there, without a word.
    enum class ReadStatus { Ok, TimedOut, Failed, Abandoned };

    // One Read of all nodes; Failed comes with the message to log (at ERROR),
    // made of "Msg:", the id, and the reason.
    ReadStatus readAll(util::UaCpp<UA_ReadResponse>& response, std::string& message) {
        const auto deadline = std::chrono::steady_clock::now() + pollingPeriod;
        auto future = subscriber.client->readValuesAsync(readValueIds.data(), readValueIds.size(), deadline);
        const bool answered = awaitRead(future, deadline);
        if (abandoned())
            return ReadStatus::Abandoned;
        if (!answered)
            return ReadStatus::TimedOut;
        response = future.get();
        const UA_StatusCode service = response->responseHeader.serviceResult;
        if (service != UA_STATUSCODE_GOOD) {
            message = "Msg:" + id() + ": read returned " + UA_StatusCode_name(service);
            return ReadStatus::Failed;
        }
        if (response->resultsSize != readValueIds.size()) {
            message = "Msg:" + id() + ": read returned " + std::to_string(response->resultsSize) +
                      " values, expected " + std::to_string(readValueIds.size());
            return ReadStatus::Failed;
        }
        for (std::size_t i = 0; i < response->resultsSize; ++i) {
            const UA_StatusCode status = response->results[i].status;
            if (status != UA_STATUSCODE_GOOD) {
                message = "Msg:" + id() + ": failed to read node " +
                          util::nodeIdToString(*subscriber.nodeIds[i].get()) + ": " + UA_StatusCode_name(status);
                return ReadStatus::Failed;
            }
        }
        return ReadStatus::Ok;
    }

    // Waits for the read until deadline, in slices between which it gives up
    // once abandoned(); false when no answer came.
    bool awaitRead(boost::future<util::UaCpp<UA_ReadResponse>>& future, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto sliceEnd = std::min(deadline, std::chrono::steady_clock::now() + readWaitSlice);
            if (awaitResponse(*subscriber.client, future, sliceEnd))
                return true;
            if (sliceEnd == deadline || abandoned())
                return false;
        }
    }

    bool abandoned() const { return guard.retiring() || util::ProcessEnd::ending(); }

    static constexpr std::chrono::milliseconds readWaitSlice{10};

    std::string id() const {
        std::string text = static_cast<const Derived*>(this)->idPrefix();
        for (const auto& nodeId : subscriber.nodeIds)
            text += " " + util::nodeIdToString(*nodeId.get());
        return text;
    }

    log4cplus::Logger logger;
    Subscriber& subscriber;
    std::chrono::milliseconds pollingPeriod;
    std::vector<UA_ReadValueId> readValueIds;
    // The newest source time delivered; a sample that fails to convert does
    // not advance it, so the same values are tried again.
    double lastTimestamp = 0;
    // The newest source time whose values failed to convert, reported once.
    double lastFailedTimestamp = 0;
    boost::asio::steady_timer timer;
    HandlerGuard guard;
};

}  // namespace vek::qam::ps::internal
