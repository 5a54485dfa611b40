#pragma once
// Taking the interpreter lock on a middleware thread, coming back to it after
// a wait in the middleware, and letting go of both when the interpreter ends.
// Included through qam/python/QamBindings.h.
//
// CPython 3.13 ends a thread that takes the lock once finalisation has begun,
// with a forced unwind through whatever frames lie below, and that unwind
// aborts the process where it meets a noexcept frame (the destructor that
// takes the lock back after a wait is one). Checking Py_IsFinalizing() first
// is not enough: a thread that checked in time may still be waiting for the
// lock when the main thread starts finalising. So every module registers an
// atexit hook when it is imported (atexit runs before finalisation, while
// every thread can still take the lock): from then on no call into Python
// starts on a thread that does not already hold the lock, a thread coming
// back from the middleware is parked for good (the process is ending), and
// the hook lets the calls already under way finish before the interpreter goes
// on. What is refused then is dropped by the caller (a delivery) or answered
// with an error (a request). A call that keeps running is waited for, with a
// warning after a while: an abort is worse than a wait the user sees and can
// end with Ctrl-C, which then ends the process at once.
//
// A middleware thread keeps one Python thread state for all its callbacks
// (creating one per call costs more than the call) and frees it when the
// thread ends, unless the interpreter has ended first.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include <pybind11/pybind11.h>

namespace vek::qam::bindings {

namespace gil_detail {

struct ExitGate {
    std::atomic<bool> ending{false};
    // The thread running the atexit hook and then finalisation.
    std::atomic<std::thread::id> endingThread{};
    // Calls into Python between their check of `ending` and their end, and
    // threads between that check and getting the lock back.
    std::atomic<int> active{0};
};

inline ExitGate& exitGate() {
    static ExitGate gate;
    return gate;
}

// Calls into Python under way on this thread: such a thread may still come
// back to the lock at the end, since the hook is waiting for it.
inline int& callsUnderWay() {
    thread_local int calls = 0;
    return calls;
}

// The thread that runs Python's signal handlers, learnt while the module is
// imported: it is asked later on threads that do not hold the lock.
inline unsigned long& signalThread() {
    static unsigned long ident = 0;
    return ident;
}

// How long the atexit hook waits for calls under way before it says so.
constexpr std::chrono::seconds exitPatience{5};

[[noreturn]] inline void parkForever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

inline void flushPythonStream(const char* name) {
    if (PyObject* stream = PySys_GetObject(name)) {
        PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
        Py_XDECREF(result);
    }
    PyErr_Clear();
}

// A signal handler raised while calls were still running: finalising would
// abort, so the process ends here, as Python ends on an unhandled Ctrl-C.
[[noreturn]] inline void endAtOnce(int running) {
    const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
    PyErr_Print();
    flushPythonStream("stdout");
    flushPythonStream("stderr");
    std::cerr << "Ending at once with " << running << " call(s) into Python still running" << std::endl;
    if (interrupted) {
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
    }
    std::_Exit(1);
}

// The atexit hook; the caller holds the lock.
inline void interpreterEnding() {
    ExitGate& gate = exitGate();
    gate.endingThread = std::this_thread::get_id();
    gate.ending = true;
    const auto start = std::chrono::steady_clock::now();
    bool warned = false;
    for (int running = gate.active.load(); running > 0; running = gate.active.load()) {
        PyThreadState* state = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PyEval_RestoreThread(state);
        if (PyErr_CheckSignals() != 0)
            endAtOnce(running);
        if (!warned && std::chrono::steady_clock::now() - start >= exitPatience) {
            warned = true;
            std::cerr << running << (running == 1 ? " call" : " calls")
                      << " into Python still running at the interpreter's end: waiting for "
                      << (running == 1 ? "it" : "them") << " (Ctrl-C ends the process at once)" << std::endl;
        }
    }
}

// The one way back to the lock after a wait without it.
inline void reenter(PyThreadState* state) {
    ExitGate& gate = exitGate();
    ++gate.active;
    if (gate.ending.load() && callsUnderWay() == 0 && std::this_thread::get_id() != gate.endingThread.load()) {
        --gate.active;
        parkForever();
    }
    PyEval_RestoreThread(state);
    --gate.active;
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
    gil_detail::signalThread() =
        pybind11::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(&gil_detail::interpreterEnding));
    watching = true;
}

// Lets other threads run while the calling thread waits in the middleware,
// whether or not it holds the lock (a C++ caller may not). Releasing a lock
// the thread does not hold would be fatal, so nothing is done then.
class GilRelease {
public:
    GilRelease() : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~GilRelease() {
        if (state_)
            gil_detail::reenter(state_);
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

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
        ++gil_detail::callsUnderWay();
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
        if (counted) {
            --gil_detail::callsUnderWay();
            --gil_detail::exitGate().active;
        }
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
