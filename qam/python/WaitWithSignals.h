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
// A subscriber's wait in slices ends as the middleware's own, undivided,
// would (waitLikeTheMiddleware, with the middleware's WaitRules): a count
// reached, a close noticed by the middleware, a close between two slices.
//
// A handler may also run inside a Python callback that the wait itself runs
// (a polled callback): what it raises there (or a sys.exit there) is kept
// for the wait, which ends with it at once: the poll that runs the callback
// is ended (PollInterrupted) instead of the failure being dropped with the
// callback's own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

#include "qam/QamException.h"
#include "qam/ps/PollInterrupted.h"
#include "qam/python/CallbackGil.h"
#include "qam/python/WaitRules.h"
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

// step(slice) without the lock, then what its callbacks raised; the caller
// holds the lock.
template <class Step>
bool runSlice(Step& step, std::chrono::milliseconds slice) {
    bool over;
    try {
        const GilRelease release;
        over = step(slice);
    } catch (const vek::qam::ps::PollInterrupted&) {
        raiseWhatCallbacksRaised();
        throw;
    }
    raiseWhatCallbacksRaised();
    return over;
}

// Sleeps until deadline in slices, the signal handlers run in between.
inline void sleepWithSignals(std::chrono::steady_clock::time_point deadline) {
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        {
            const GilRelease release;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                       signalCheckInterval));
        }
        if (PyErr_CheckSignals() != 0)
            throw pybind11::error_already_set();
    }
}

constexpr std::chrono::milliseconds longestWait = std::chrono::hours(24 * 365 * 100);

// Whole milliseconds. A slice of none is never made: a DDS read with a count
// and no time-out waits for the count, however long.
inline std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
    timeout = std::min(timeout, wait_detail::longestWait);
    refuseUseInForkedChild();
    if (!PyGILState_Check()) {  // a C++ caller: no Python callback can raise for it
        step(timeout);
        return;
    }
    const wait_detail::WaitScope scope;
    if (timeout <= signalCheckInterval || !handlesSignals()) {
        wait_detail::runSlice(step, timeout);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = wait_detail::leftUntil(deadline);
        if (left.count() <= 0)
            return;
        if (wait_detail::runSlice(step, std::min(left, signalCheckInterval)) || left <= signalCheckInterval)
            return;
        if (PyErr_CheckSignals() != 0)
            throw pybind11::error_already_set();
    }
}

// What a close of the subscriber during its wait does to the middleware's
// own wait: it runs on to its time-out, returns at once, or raises at once.
enum class AtClose { runsToItsEnd, returns, raises };

// A subscriber's wait for timeout as waitWithSignals makes it, where
// step(slice) returns true also when the middleware ended its slice before
// its time (see endedBeforeItsTime): the wait ended there. A slice after the
// first that finds the subscriber closed (IllegalStateException) stands for
// a close during the wait, which ends it as atClose says: a wait that runs
// on sleeps out its time, then returns what it has. A wait that returns at
// a close takes no further slice once closing is set.
template <class Step>
void waitLikeTheMiddleware(std::chrono::milliseconds timeout, AtClose atClose, const std::atomic<bool>& closing,
                           Step&& step) {
    timeout = std::min(timeout, wait_detail::longestWait);
    if (!PyGILState_Check() || timeout <= signalCheckInterval || !handlesSignals()) {
        waitWithSignals(timeout, step);
        return;
    }
    refuseUseInForkedChild();
    const wait_detail::WaitScope scope;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (bool first = true;; first = false) {
        const auto left = wait_detail::leftUntil(deadline);
        if (left.count() <= 0 || (!first && atClose == AtClose::returns && closing.load()))
            return;
        try {
            if (wait_detail::runSlice(step, std::min(left, signalCheckInterval)) || left <= signalCheckInterval)
                return;
        } catch (const vek::qam::IllegalStateException&) {
            if (first || atClose == AtClose::raises)
                throw;
            if (atClose == AtClose::runsToItsEnd)
                wait_detail::sleepWithSignals(deadline);
            return;
        }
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
