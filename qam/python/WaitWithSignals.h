#pragma once
// Waiting in the middleware from Python: without the interpreter lock, and
// open to signals. Python runs a signal's handler only on the main thread,
// between bytecodes, so a main thread blocked in the middleware would leave
// Ctrl-C unanswered until its wait ended (never, for a wait without end).
// There the wait goes in slices of at most signalCheckInterval, and the
// handlers run in between; what they raise ends the wait. A wait that ends
// within one slice, and every wait of another thread (no handler would run
// for it), is left undivided and costs nothing more.
//
// A handler may also run inside a Python callback that the wait itself runs
// (a polled callback): what it raises there is kept for the wait, which ends
// with it once its slice is over, instead of being dropped with the
// callback's own failures.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <pybind11/pybind11.h>

#include "qam/python/CallbackGil.h"
#include "qam/rr/CheckedWaits.h"

namespace vek::qam::bindings {

constexpr std::chrono::milliseconds signalCheckInterval{100};

// Whether the calling thread runs Python's signal handlers; it need not hold
// the lock.
inline bool handlesSignals() { return PyThread_get_thread_ident() == gil_detail::signalThread(); }

namespace wait_detail {

// The waits of waitWithSignals under way on this thread.
inline int& waitsOnThisThread() {
    thread_local int waits = 0;
    return waits;
}

// What a signal handler raised inside a callback of this thread's wait,
// until the wait raises it (a strong reference).
inline PyObject*& raisedInCallback() {
    thread_local PyObject* raised = nullptr;
    return raised;
}

// The caller holds the lock.
class WaitScope {
public:
    WaitScope() { ++waitsOnThisThread(); }
    ~WaitScope() {
        if (--waitsOnThisThread() == 0)
            Py_CLEAR(raisedInCallback());
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
};

// The caller holds the lock.
inline void raiseWhatCallbacksRaised() {
    if (PyObject* raised = std::exchange(raisedInCallback(), nullptr)) {
        PyErr_SetRaisedException(raised);
        throw pybind11::error_already_set();
    }
}

}  // namespace wait_detail

// Called by a callback's caller with the failure of the callback; the lock
// is held. True when the failure was kept for the wait that runs the
// callback: an exception that is not an Exception (KeyboardInterrupt,
// SystemExit: what signal handlers raise) ends that wait rather than being
// dropped.
inline bool keptForTheWait(pybind11::error_already_set& failure) {
    if (wait_detail::waitsOnThisThread() == 0 || PyErr_GivenExceptionMatches(failure.type().ptr(), PyExc_Exception))
        return false;
    PyObject*& kept = wait_detail::raisedInCallback();
    if (!kept) {
        failure.restore();
        kept = PyErr_GetRaisedException();
    }
    return true;
}

// Calls step(slice), which waits at most slice and returns true when nothing
// is left to wait for, until it does so or timeout has passed. A timeout
// beyond a century waits a century: the deadline must stay within what the
// clock can represent. Throws pybind11::error_already_set with what a signal
// handler raised, between the slices or inside a callback of the step.
template <class Step>
void waitWithSignals(std::chrono::milliseconds timeout, Step&& step) {
    constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365 * 100);
    timeout = std::min(timeout, longest);
    refuseUseInForkedChild();
    if (!PyGILState_Check()) {  // a C++ caller: no Python callback can raise for it
        step(timeout);
        return;
    }
    const wait_detail::WaitScope scope;
    if (timeout <= signalCheckInterval || !handlesSignals()) {
        {
            const GilRelease release;
            step(timeout);
        }
        wait_detail::raiseWhatCallbacksRaised();
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), signalCheckInterval);
        bool over;
        {
            const GilRelease release;
            over = step(slice);
        }
        wait_detail::raiseWhatCallbacksRaised();
        if (over || left <= signalCheckInterval)
            return;
        if (PyErr_CheckSignals() != 0)
            throw pybind11::error_already_set();
    }
}

// The check of a wait deep in the middleware (see qam/rr/CheckedWaits.h),
// called without the lock between slices: on the thread that runs Python's
// signal handlers, it runs them, and what they raise ends the wait. Other
// threads do not wait for the lock for nothing.
inline void runSignalHandlers() {
    if (!handlesSignals())
        return;
    const PyGILState_STATE state = PyGILState_Ensure();
    if (PyErr_CheckSignals() == 0) {
        PyGILState_Release(state);
        return;
    }
    const pybind11::error_already_set raised;
    PyGILState_Release(state);
    throw raised;
}

// Lets Ctrl-C break off the waits of a client or publisher that offers a
// check for them (qam/rr/CheckedWaits.h).
template <class Entity>
void checkWaitsWithSignals(Entity& entity) {
    if (auto* checked = dynamic_cast<vek::qam::rr::CheckedWaits*>(&entity))
        checked->checkWaitsWith(&runSignalHandlers);
}

// The longest wait: one without end, as far as anyone can tell.
inline std::chrono::milliseconds withoutEnd() { return std::chrono::milliseconds::max(); }

}  // namespace vek::qam::bindings
