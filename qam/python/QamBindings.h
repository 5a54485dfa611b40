#pragma once
// The one header every translation unit of the Python modules (pyqamapi,
// ModQelif, ModVorel, ModTamric) includes first.
//
// The modules share one pybind11 type registry, so a C++ type must convert the
// same way in all of them: the opaque QoS lists, the timeout caster and the
// detailed error texts are declared here before any other pybind11 use, or
// two translation units would disagree about the same type (an ODR violation
// that shows as a list copied in one module and referenced in another).
// Besides, the interfaces through which the modules hand objects to each
// other (client and future delegates, exception carriers) and the helpers
// that keep Python references and the GIL straight on middleware threads.
// Those helpers need the exit gate, which only ModVorel and ModTamric join
// (SharedExitGate.h): the stand-ins of the framework's modules use none.
#ifndef PYBIND11_DETAILED_ERROR_MESSAGES
#define PYBIND11_DETAILED_ERROR_MESSAGES
#endif

#include <pybind11/pybind11.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <datetime.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qam/Export.h"
#include "qam/python/CallbackGil.h"
#include "qam/python/SharedExitGate.h"
#include "qam/python/WaitWithSignals.h"
#include "qam/Future.h"
#include "qam/Qam.h"
#include "qam/ps/Subscription.h"
#include "qam/ps/qos/QoS.h"
#include "qam/rr/ListenerRegistration.h"
#include "qam/rr/qos/QoS.h"

// The QoS lists are Python objects of their own (pyqamapi binds them), passed
// by reference: a factory sees the caller's list, not a converted copy.
PYBIND11_MAKE_OPAQUE(std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>)
PYBIND11_MAKE_OPAQUE(std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>)

namespace pybind11::detail {

// Timeouts: a datetime.timedelta or a float of seconds, the fraction of a
// millisecond dropped toward zero (-1 us is 0 ms). An int is refused (TypeError)
// so that 5 is not silently read as 5 s or 5 ms; NaN, infinities and values
// beyond what int64 milliseconds hold raise ValueError instead of overflowing.
template <>
class type_caster<std::chrono::milliseconds> {
public:
    PYBIND11_TYPE_CASTER(std::chrono::milliseconds, const_name("Union[datetime.timedelta, float]"));

    bool load(handle src, bool) {
        if (!src)
            return false;
        ensureDateTimeApi();
        if (PyDelta_Check(src.ptr())) {
            const __int128 micros =
                (static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(src.ptr())) * 86400 +
                 PyDateTime_DELTA_GET_SECONDS(src.ptr())) * 1000000 +
                PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
            const __int128 millis = micros / 1000;  // truncates toward zero
            if (millis > std::numeric_limits<std::int64_t>::max() ||
                millis < std::numeric_limits<std::int64_t>::min())
                throw value_error("timeout out of range");
            value = std::chrono::milliseconds(static_cast<std::int64_t>(millis));
            return true;
        }
        if (PyFloat_Check(src.ptr())) {
            const double seconds = PyFloat_AsDouble(src.ptr());
            if (!std::isfinite(seconds))
                throw value_error("timeout must be a finite number of seconds");
            const double millis = std::trunc(seconds * 1000.0);
            // 2^63 is exactly representable; everything below it fits.
            if (!(millis < 9223372036854775808.0 && millis >= -9223372036854775808.0))
                throw value_error("timeout out of range");
            value = std::chrono::milliseconds(static_cast<std::int64_t>(millis));
            return true;
        }
        return false;
    }

    static handle cast(const std::chrono::milliseconds& src, return_value_policy, handle) {
        ensureDateTimeApi();
        const auto count = src.count();
        const std::int64_t days = count / 86400000;
        const std::int64_t rest = count % 86400000;
        // Beyond int, days would wrap into a wrong but valid timedelta; the
        // range timedelta itself refuses raises its OverflowError.
        if (days > std::numeric_limits<int>::max() || days < std::numeric_limits<int>::min()) {
            PyErr_SetString(PyExc_OverflowError, "duration too large for a datetime.timedelta");
            throw error_already_set();
        }
        return PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / 1000),
                               static_cast<int>((rest % 1000) * 1000));
    }

private:
    static void ensureDateTimeApi() {
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
        }
        if (!PyDateTimeAPI)
            throw error_already_set();
    }
};

}  // namespace pybind11::detail

namespace vek::qam::bindings {

// A Python reference owned by C++ objects that live and die on middleware
// threads. Copies share one owner, so copying needs no GIL; the last copy
// drops the reference under the GIL, or leaks it once the interpreter is
// ending, when the GIL can no longer be taken safely. The interpreter's end
// lets go of every reference still held (see HeldCallables): get() is then
// empty.
class PyRef {
public:
    PyRef() = default;
    // The caller holds the GIL.
    explicit PyRef(pybind11::object object) : owner_(std::make_shared<Owner>(std::move(object))) {}

    void reset() noexcept { owner_.reset(); }

    // Use only with the GIL held.
    const pybind11::object& get() const { return owner_ ? owner_->object : none(); }
    explicit operator bool() const { return owner_ && owner_->object; }

private:
    struct Owner {
        // Not in a child forked after use: a thread of the parent may have
        // held the list's lock at the fork, and the child never lets go of
        // the list anyway.
        explicit Owner(pybind11::object object) : object(std::move(object)) {
            if (inChildForkedAfterUse())
                return;
            gil_detail::HeldCallables& callables = gil_detail::exitGate().callables;
            const std::lock_guard lock(callables.mutex);
            callables.held.insert(&this->object);
            listed = true;
        }
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() {
            if (listed && !inChildForkedAfterUse()) {
                gil_detail::HeldCallables& callables = gil_detail::exitGate().callables;
                const std::lock_guard lock(callables.mutex);
                callables.held.erase(&object);
            }
            const CallbackGil gil;
            if (gil.held())
                object = pybind11::object();
            else
                object.release();
        }
        pybind11::object object;
        bool listed = false;
    };

    static const pybind11::object& none() {
        static const pybind11::object empty;
        return empty;
    }

    std::shared_ptr<Owner> owner_;
};

// A subscription handed to Python: closing or dropping it waits for the
// subscriber's mutexes, which a delivering thread holds while it waits for
// the GIL, so both run with the GIL released.
class QAM_EXPORT GilFreeSubscription : public ps::Subscription {
public:
    explicit GilFreeSubscription(std::unique_ptr<ps::Subscription> inner) : inner_(std::move(inner)) {}
    void close() override {
        if (inChildForkedAfterUse())  // see the destructor
            return;
        GilRelease release;
        inner_->close();
    }
    ~GilFreeSubscription() override {
        if (inChildForkedAfterUse()) {
            (void)inner_.release();
            return;
        }
        GilRelease release;
        inner_.reset();
    }

private:
    std::unique_ptr<ps::Subscription> inner_;
};

inline std::unique_ptr<ps::Subscription> gilFree(std::unique_ptr<ps::Subscription> subscription) {
    if (!subscription)
        return subscription;
    return std::make_unique<GilFreeSubscription>(std::move(subscription));
}

// A future handed to Python: tested and waited on without the GIL.
class QAM_EXPORT FutureBaseDelegate {
public:
    virtual bool valid() = 0;
    virtual void wait() const = 0;
    virtual boost::future_status wait_for(const std::chrono::milliseconds& timeout) = 0;
    virtual ~FutureBaseDelegate() = default;
};

template <class T, class R>
class FutureDelegate : public virtual FutureBaseDelegate {
public:
    FutureDelegate() = default;
    explicit FutureDelegate(future<T>&& f) : future_(std::move(f)) {}
    FutureDelegate(FutureDelegate&& other) noexcept : future_(std::move(other.future_)) {}
    FutureDelegate& operator=(FutureDelegate&& other) noexcept {
        future_ = std::move(other.future_);
        return *this;
    }

    bool valid() override {
        GilRelease release;
        return future_.valid();
    }

    // Returns once the future is ready, whatever it holds.
    void wait() const override {
        if (!future_.valid())
            boost::throw_exception(boost::future_uninitialized());
        waitWithSignals(withoutEnd(), [this](std::chrono::milliseconds slice) {
            return future_.wait_for(boost::chrono::milliseconds(slice.count())) != boost::future_status::timeout;
        });
    }

    boost::future_status wait_for(const std::chrono::milliseconds& timeout) override {
        if (!future_.valid())
            boost::throw_exception(boost::future_uninitialized());
        boost::future_status status = boost::future_status::timeout;
        waitWithSignals(timeout, [&](std::chrono::milliseconds slice) {
            status = future_.wait_for(boost::chrono::milliseconds(slice.count()));
            return status != boost::future_status::timeout;
        });
        return status;
    }

    // Takes the value out (the future is spent afterwards), or throws the
    // failure it holds; waits without the GIL, and takes a ready value with it.
    R get() {
        wait();
        if constexpr (std::is_void_v<R>) {
            future_.get();
        } else {
            return future_.get();
        }
    }

private:
    mutable future<T> future_;
};

using StringFutureDelegate = FutureDelegate<std::string, std::string>;
using VoidFutureDelegate = FutureDelegate<void, void>;

// The native exception a Python exception stands for: a Python exception
// class with _cpp_exception_factory(args) returns a carrier whose raise()
// throws it, so that a Python server's failure reaches the client as the
// middleware exception it means.
class QAM_EXPORT QamPythonExceptionObject {
public:
    virtual void raise() const = 0;
    virtual ~QamPythonExceptionObject() = default;
};

template <class E>
class QamPythonExceptionObjectOf : public QamPythonExceptionObject {
public:
    explicit QamPythonExceptionObjectOf(E exception) : exception_(std::move(exception)) {}
    void raise() const override { throw exception_; }

private:
    E exception_;
};

// The movable, uncopyable holder that _cpp_exception_factory returns: taking
// it out of Python moves it, which pybind11 allows only for an object that
// nothing else references.
class QAM_EXPORT QamPythonExceptionObjectPtr {
public:
    QamPythonExceptionObjectPtr() = default;
    explicit QamPythonExceptionObjectPtr(std::unique_ptr<QamPythonExceptionObject> object)
        : object(std::move(object)) {}
    QamPythonExceptionObjectPtr(QamPythonExceptionObjectPtr&&) noexcept = default;
    QamPythonExceptionObjectPtr& operator=(QamPythonExceptionObjectPtr&&) noexcept = default;
    QamPythonExceptionObjectPtr(const QamPythonExceptionObjectPtr&) = delete;
    QamPythonExceptionObjectPtr& operator=(const QamPythonExceptionObjectPtr&) = delete;

    std::unique_ptr<QamPythonExceptionObject> object;
};

}  // namespace vek::qam::bindings

namespace vek::qam::bindings::rr {

// What every Python client class offers (pyqamapi binds it as the clients'
// base): the entity operations of the client it owns.
class QAM_EXPORT ClientRrEntityBaseDelegate {
public:
    virtual void close() = 0;
    virtual VoidFutureDelegate asyncConnect() = 0;
    virtual qam::rr::ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) = 0;
    virtual std::shared_ptr<Qam> getQam() const = 0;
    virtual ~ClientRrEntityBaseDelegate() = default;
};

// A Python connection listener as the client calls it, on its event thread:
// not called once the interpreter is ending, and a failure stays here (the
// client would drop it anyway). None gives no listener; what is not callable
// is refused.
inline std::function<void(bool)> connectionListener(const pybind11::object& listener) {
    if (listener.is_none())
        return {};
    if (!PyCallable_Check(listener.ptr()))
        throw pybind11::type_error("registerConnectionListener(): the listener must be callable or None");
    return [callable = PyRef(listener)](bool connected) {
        const CallbackGil gil;
        if (!gil.held() || !callable)
            return;
        try {
            callable.get()(connected);
        } catch (const pybind11::error_already_set&) {
        }
    };
}

// registerConnectionListener as Python calls it: the client's listener-list
// lock is held by the event thread while it waits for the GIL to call a
// listener, so the GIL is released before that lock is taken, by the
// registration and by the removal that dropping its handle runs.
inline qam::rr::ListenerRegistration registerListenerWithoutGil(ClientRrEntityBaseDelegate& client,
                                                                const pybind11::object& listener) {
    std::function<void(bool)> converted = connectionListener(listener);
    GilRelease release;
    auto registered = std::make_shared<qam::rr::ListenerRegistration>(client.registerConnectionListener(converted));
    return qam::rr::ListenerRegistration([registered] {
        const GilRelease removing;
        *registered = qam::rr::ListenerRegistration();
    });
}

}  // namespace vek::qam::bindings::rr
