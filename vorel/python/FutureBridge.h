#pragma once
// The asynchronous Python servers return Python futures (anything with
// add_done_callback and result); the middleware's dispatcher wants a native
// future. pyFutToQam returns one at once and completes it from a done
// callback on the Python future, on whatever thread that future completes.
// A Python failure goes into the native future as the native exception it
// stands for, translated while the callback holds the interpreter lock: the
// future's state is let go on whichever thread finishes with it last (a
// server thread), which must not need the lock for it.
#include "qam/python/QamBindings.h"
#include "vorel/python/ServerErrors.h"

#include <exception>
#include <stdexcept>
#include <boost/exception_ptr.hpp>
#include <boost/thread/future.hpp>

namespace vek::qam::bindings {

namespace future_detail {

// Wrapped by boost itself so that get() rethrows what was caught (a
// native exception, a conversion error), not an exception_ptr.
template <class T>
void setCaught(boost::promise<T>& promise) {
    promise.set_exception(
        boost::copy_exception(boost::exception_detail::std_exception_ptr_wrapper(std::current_exception())));
}

// The native exception the Python failure stands for; the lock is held.
template <class T>
void setNative(boost::promise<T>& promise, pybind11::error_already_set& failure) {
    try {
        vorel::python::translatePythonError(failure);
    } catch (pybind11::error_already_set& translation) {  // the exception's factory failed
        try {
            throw std::runtime_error(translation.what());
        } catch (...) {
            setCaught(promise);
        }
    } catch (...) {
        setCaught(promise);
    }
}

}  // namespace future_detail

// The caller holds the GIL. A Python error of add_done_callback (or its
// absence) leaves as pybind11::error_already_set and yields no future.
template <class T>
boost::future<T> pyFutToQam(pybind11::object& future) {
    pybind11::object addDoneCallback = future.attr("add_done_callback");
    auto promise = std::make_shared<boost::promise<T>>();
    // If Python drops the callback without calling it, the promise dies
    // unsatisfied and the future holds boost::broken_promise.
    pybind11::cpp_function callback([promise](pybind11::object completed) {
        try {
            promise->set_value(completed.attr("result")().template cast<T>());
        } catch (const boost::exception&) {
            promise->set_exception(boost::current_exception());
        } catch (pybind11::error_already_set& failure) {
            future_detail::setNative(*promise, failure);
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            future_detail::setCaught(*promise);
        }
    });
    addDoneCallback(callback);
    return promise->get_future();
}

}  // namespace vek::qam::bindings
