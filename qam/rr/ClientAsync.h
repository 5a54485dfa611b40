#pragma once
// The public YRK request/reply client of one command interface: it owns the
// client core and a continuation thread on which the reply continuations of
// every request run.
#include <exception>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "opentelemetry/trace/Span.h"
#include "qam/Future.h"
#include "qam/QamException.h"
#include "qam/Uri.h"
#include "qam/YrkQam.h"
#include "qam/rr/ClientRrEntity.h"
#include "qam/rr/ListenerRegistration.h"
#include "qam/rr/detail/ClientAsyncImpl.h"
#include "qam/rr/detail/ContinuationExecutor.h"
#include "qam/rr/qos/QoS.h"

namespace vek::qam::rr {

template <class Intf, class TReq, class TRep>
class ClientAsyncImpl : public virtual ClientRrEntity {
public:
    using Core = detail::ClientAsyncImpl<Intf, TReq, TRep>;
    using Span = opentelemetry::trace::Span;

    // Returns only with a registered client core and a running continuation thread.
    ClientAsyncImpl(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                    const Qam::Properties& properties, const std::shared_ptr<YrkQam>& yrkQam)
        : logger(log4cplus::Logger::getInstance("zoc.qam.yrk.client")),
          executor(std::make_shared<detail::ContinuationExecutor>()) {
        auto core = std::make_shared<Core>(uri, qos, properties, yrkQam);
        core->setContinuationExecutor(executor);
        core->init();
        impl = std::move(core);
        thread = std::thread([loopExecutor = executor] {
            ::pthread_setname_np(::pthread_self(), "yrk-client");
            loopExecutor->loop();
        });
    }

    ClientAsyncImpl(const ClientAsyncImpl&) = delete;
    ClientAsyncImpl& operator=(const ClientAsyncImpl&) = delete;

    ~ClientAsyncImpl() override {
        try {
            close();
        } catch (...) {
        }
    }

    vek::qam::future<TRep> sendRequest(TReq& request, std::shared_ptr<Span> span, int = 0) {
        std::shared_lock<std::shared_mutex> lock(implMutex);
        return openCore()->sendRequest(request, std::move(span));
    }

    // Sends the request; decoder(future<TRep>) -> std::string runs on the
    // continuation thread once the reply or the failure is known, and what it
    // returns or throws is the result. Excluded from close, so every request
    // is pending before the executor stops.
    template <class Decoder>
    vek::qam::future<std::string> sendRequest(TReq& request, std::shared_ptr<Span> span, Decoder decoder) {
        auto completion = std::make_unique<DecodingCompletion<Decoder>>(std::move(decoder));
        vek::qam::future<std::string> result = completion->future();
        std::shared_lock<std::shared_mutex> lock(implMutex);
        openCore()->sendRequest(request, std::move(span), std::move(completion));
        return result;
    }

    std::shared_ptr<vek::qam::Qam> getQam() const override {
        std::shared_lock<std::shared_mutex> lock(implMutex);
        return openCore()->getQam();
    }

    vek::qam::future<void> asyncConnect() override {
        std::shared_lock<std::shared_mutex> lock(implMutex);
        return openCore()->asyncConnect();
    }

    ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
        std::shared_lock<std::shared_mutex> lock(implMutex);
        return openCore()->registerConnectionListener(std::move(listener));
    }

    // Acts once: drops the client core (whose teardown unregisters it and
    // fails the waiting requests), then lets the continuation thread run what
    // is queued and end. On the continuation thread itself it does not wait.
    void close() override {
        if (closed.exchange(true))
            return;
        std::shared_ptr<Core> core;
        {
            std::unique_lock<std::shared_mutex> lock(implMutex);
            core.swap(impl);
        }
        std::weak_ptr<Core> weakCore = core;
        core.reset();
        // Someone else (an event in progress) may still hold the core: fail its
        // requests now so that their continuations reach the open executor.
        if (auto stillAlive = weakCore.lock())
            stillAlive->failPendingRequests();
        executor->close();
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else
                thread.join();
        }
    }

protected:
    detail::ContinuationExecutor& continuationExecutor() { return *executor; }

private:
    // One request's decoding: the outcome is kept when the reply is read and
    // decoded on the continuation thread. One object per call stands for what
    // a continuation attached to a future would take three of.
    template <class Decoder>
    class DecodingCompletion final : public detail::Completion<TRep> {
    public:
        explicit DecodingCompletion(Decoder decoder) : decoder(std::move(decoder)) {}
        vek::qam::future<std::string> future() { return promise.get_future(); }
        bool settle(TRep&& received) override {
            reply.emplace(std::move(received));
            return true;
        }
        bool settle(const boost::exception_ptr& failure) override {
            error = failure;
            return true;
        }
        void run() override {
            try {
                promise.set_value(decoder(reply ? boost::make_ready_future<TRep>(std::move(*reply))
                                                : boost::make_exceptional_future<TRep>(error)));
            } catch (...) {
                if (!std::current_exception())
                    throw;  // a forced unwind (the thread is being ended) must go on
                promise.set_exception(boost::current_exception());
            }
        }

    private:
        boost::promise<std::string> promise;
        Decoder decoder;
        std::optional<TRep> reply;
        boost::exception_ptr error;
    };

    // The core while the client is open; caller holds implMutex.
    Core* openCore() const {
        if (!impl) {
            LOG4CPLUS_ERROR(logger, "ClientAsync closed");
            throw IllegalStateException("ClientAsync closed");
        }
        return impl.get();
    }

    log4cplus::Logger logger;
    mutable std::shared_mutex implMutex;
    std::shared_ptr<Core> impl;
    std::shared_ptr<detail::ContinuationExecutor> executor;  // shared with the continuation thread
    std::thread thread;
    std::atomic<bool> closed{false};
};

}  // namespace vek::qam::rr
