#pragma once
// Waiting in the middleware from Python: without the interpreter lock, and
// open to signals. Python runs a signal's handler only on the main thread,
// between bytecodes, so a main thread blocked in the middleware would leave
// Ctrl-C unanswered until its wait ended (never, for a wait without end).
// There the wait goes in slices of at most signalCheckInterval, and the
// handlers run in between; what they raise ends the wait. A wait that ends
// within one slice, and every wait of another thread (no handler would run
// for it), goes in one piece and costs nothing more.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include <pybind11/pybind11.h>

#include "qam/python/CallbackGil.h"
#include "qam/rr/CheckedWaits.h"

namespace vek::qam::bindings {

constexpr std::chrono::milliseconds signalCheckInterval{100};

// Whether the calling thread runs Python's signal handlers; it need not hold
// the lock.
inline bool handlesSignals() { return PyThread_get_thread_ident() == gil_detail::signalThread(); }

// Calls step(slice), which waits at most slice and returns true when nothing
// is left to wait for, until it does so or timeout has passed. A timeout
// beyond a century waits a century: the deadline must stay within what the
// clock can represent. Throws pybind11::error_already_set with what a signal
// handler raised.
template <class Step>
void waitWithSignals(std::chrono::milliseconds timeout, Step&& step) {
    constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365 * 100);
    timeout = std::min(timeout, longest);
    if (timeout <= signalCheckInterval || !PyGILState_Check() || !handlesSignals()) {
        const GilRelease release;
        step(timeout);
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
