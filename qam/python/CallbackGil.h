#pragma once
// Taking the interpreter lock on a middleware thread, and letting go of it when
// the interpreter ends. Included through qam/python/QamBindings.h.
//
// CPython 3.13 ends a thread that takes the lock once finalisation has begun,
// with a forced unwind through whatever middleware frames lie below the
// callback. Checking Py_IsFinalizing() first is not enough: a thread that
// checked in time may still be waiting for the lock when the main thread
// starts finalising. So the first Python reference a module hands to the
// middleware (PyRef) registers an atexit hook (atexit runs before
// finalisation, while every thread can still take the lock): from then on no
// call into Python starts on a thread that does not
// already hold the lock, and the hook lets the calls already under way finish
// before the interpreter goes on. What is refused then is dropped by the
// caller (a delivery) or answered with an error (a request).
//
// A middleware thread keeps one Python thread state for all its callbacks
// (creating one per call costs more than the call) and frees it when the
// thread ends, unless the interpreter has ended first.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <pybind11/pybind11.h>

namespace vek::qam::bindings {

namespace gil_detail {

struct ExitGate {
    std::atomic<bool> ending{false};
    // Calls into Python between their check of `ending` and their end.
    std::atomic<int> active{0};
};

inline ExitGate& exitGate() {
    static ExitGate gate;
    return gate;
}

// How long the atexit hook waits for calls under way: a callback that blocks
// for good must not keep the process from ending.
constexpr std::chrono::seconds exitDrainLimit{5};

inline void interpreterEnding() {
    ExitGate& gate = exitGate();
    gate.ending = true;
    const auto deadline = std::chrono::steady_clock::now() + exitDrainLimit;
    while (gate.active.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        pybind11::gil_scoped_release release;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The thread state a middleware thread keeps between its callbacks.
struct KeptThreadState {
    bool decided = false;
    bool kept = false;
    ~KeptThreadState();
};

inline KeptThreadState& keptThreadState() {
    thread_local KeptThreadState state;
    return state;
}

}  // namespace gil_detail

// Registers the atexit hook once per module; the caller holds the lock.
inline void watchInterpreterExit() {
    static bool watching = false;
    if (watching)
        return;
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(&gil_detail::interpreterEnding));
    watching = true;
}

// The lock for one call into Python from any thread; held() is false when the
// call must not happen because the interpreter is ending (or has ended).
class CallbackGil {
public:
    CallbackGil() {
        if (!Py_IsInitialized())
            return;
        if (PyGILState_Check()) {  // nested: no wait, nothing to fear
            gil.emplace();
            return;
        }
        gil_detail::ExitGate& gate = gil_detail::exitGate();
        ++gate.active;
        if (gate.ending.load() || Py_IsFinalizing()) {
            --gate.active;
            return;
        }
        counted = true;
        gil_detail::KeptThreadState& state = gil_detail::keptThreadState();
        const bool foreign = !state.decided && !PyGILState_GetThisThreadState();
        gil.emplace();
        if (!state.decided) {
            state.decided = true;
            if (foreign) {
                gil->inc_ref();
                state.kept = true;
            }
        }
    }
    ~CallbackGil() {
        gil.reset();
        if (counted)
            --gil_detail::exitGate().active;
    }
    CallbackGil(const CallbackGil&) = delete;
    CallbackGil& operator=(const CallbackGil&) = delete;

    bool held() const { return gil.has_value(); }

private:
    bool counted = false;
    std::optional<pybind11::gil_scoped_acquire> gil;
};

inline gil_detail::KeptThreadState::~KeptThreadState() {
    if (!kept)
        return;
    ExitGate& gate = exitGate();
    ++gate.active;
    if (!gate.ending.load() && Py_IsInitialized() && !Py_IsFinalizing()) {
        pybind11::gil_scoped_acquire gil;
        gil.dec_ref();  // the kept count: the state goes with this scope
    }
    --gate.active;
}

}  // namespace vek::qam::bindings
