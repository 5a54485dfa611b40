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
// lock when the main thread starts finalising.
//
// So the process has one exit gate and one atexit hook, made by the first of
// the modules imported and joined by the others (qam/python/SharedExitGate.h),
// so a callback of one module that calls into another is one call under way
// for all of them. From the hook on, no call into Python starts on a thread that
// does not already hold the lock, and the hook lets the calls already under
// way finish before the interpreter goes on. What is refused then is dropped
// by the caller (a delivery) or answered with an error (a request). A call
// that keeps running is waited for, with a warning after a while: an abort is
// worse than a wait the user sees and can end with Ctrl-C, which then ends
// the process at once.
//
// A Python thread coming back from the middleware takes the lock as usual
// until finalisation has begun: exit hooks registered before the modules'
// one run after it and may need what such a thread holds (a logging
// handler's lock).
// Once finalisation has begun the thread is parked for good (the process is
// ending), and one caught in the lock's wait when it began is parked by the
// forced unwind's handler, which it never leaves.
//
// A middleware thread keeps one Python thread state for all its callbacks
// (creating one per call costs more than the call) and frees it when the
// thread ends, unless the interpreter has ended first.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "qam/QamException.h"
#include "qam/python/KeptServers.h"

namespace vek::qam::bindings {

namespace gil_detail {

// The Python callables that middleware entities hold for their callbacks
// (PyRef). Python's collector cannot see these references, so a callback that
// reaches what holds its subscriber (a function does through its module's
// globals, a bound method through its object) keeps that subscriber, and the
// middleware's threads, alive past the interpreter's end to the process's
// end: Fast DDS's receive threads then run on while the library's static
// objects are destroyed. No callback enters Python once the interpreter is
// ending, so the atexit hook lets go of them all (SharedExitGate.h), and
// finalisation frees the program's entities.
struct HeldCallables {
    std::mutex mutex;
    std::set<pybind11::object*> held;
};

// One for the process, shared by every module through gateOfThisModule().
// Modules built from another layout of it refuse to share it (see
// SharedExitGate.h): change its name there with its fields.
struct ExitGate {
    std::atomic<bool> ending{false};
    // The thread running the atexit hook and then finalisation.
    std::atomic<std::thread::id> endingThread{};
    // Calls into Python between their check of `ending` and their end.
    std::atomic<int> active{0};
    // The thread that runs Python's signal handlers, learnt when the gate is
    // made: it is asked later on threads that do not hold the lock.
    unsigned long signalThread = 0;
    // A child forked after the middleware was used has its objects but none
    // of its threads (see refuseInForkedChild).
    std::atomic<bool> middlewareUsed{false};
    std::atomic<bool> forkedAfterUse{false};
    KeptServers servers;
    HeldCallables callables;
};

// Set when the module is imported (joinExitGate, SharedExitGate.h), before
// any of its code runs on another thread.
inline ExitGate*& gateOfThisModule() {
    static ExitGate* gate = nullptr;
    return gate;
}

inline ExitGate& exitGate() { return *gateOfThisModule(); }

inline unsigned long signalThread() { return exitGate().signalThread; }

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

// The status SystemExit asks for, as Python reads it: None is 0, an int is
// itself, anything else is written to standard error and is 1.
inline int exitStatusOf(PyObject* systemExit) {
    PyObject* code = PyObject_GetAttrString(systemExit, "code");
    int status = 1;
    if (!code || code == Py_None) {
        status = code ? 0 : 1;
    } else if (PyLong_Check(code)) {
        status = static_cast<int>(PyLong_AsLong(code));
    } else {
        PyObject_Print(code, stderr, Py_PRINT_RAW);
        std::fputc('\n', stderr);
    }
    Py_XDECREF(code);
    PyErr_Clear();
    return status;
}

// A signal handler raised while calls were still running: finalising would
// abort, so the process ends here, as Python ends on an unhandled Ctrl-C or
// on sys.exit (whose own way out would start finalising again from within
// this hook, and wait here again).
[[noreturn]] inline void endAtOnce(int running) {
    PyObject* raised = PyErr_GetRaisedException();
    const bool interrupted = PyErr_GivenExceptionMatches(raised, PyExc_KeyboardInterrupt);
    const bool exiting = PyErr_GivenExceptionMatches(raised, PyExc_SystemExit);
    const int status = exiting ? exitStatusOf(raised) : 1;
    if (!exiting) {
        PyErr_SetRaisedException(raised);
        PyErr_Print();
    }
    flushPythonStream("stdout");
    flushPythonStream("stderr");
    std::cerr << "Ending at once with " << running << " call(s) into Python still running" << std::endl;
    if (interrupted) {
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
    }
    std::_Exit(status);
}

// The atexit hook; the caller holds the lock.
inline void interpreterEnding() {
    ExitGate& gate = exitGate();
    gate.endingThread = std::this_thread::get_id();
    gate.ending = true;
    if (gate.forkedAfterUse.load())  // the calls it would wait for ran on threads the child lacks
        return;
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

// Called by the atexit hook, with the lock held, once no callback enters
// Python any more. The references are dropped after the registry's lock:
// what they free may make or drop others.
inline void letGoOfCallables(HeldCallables& callables) {
    std::vector<pybind11::object> taken;
    {
        const std::lock_guard lock(callables.mutex);
        for (pybind11::object* object : callables.held)
            taken.push_back(std::move(*object));
    }
}

// The one way back to the lock after a wait without it. A thread that
// CPython ends because finalisation began while it waited for the lock is
// parked inside the handler: leaving it would abort the process.
inline void reenter(PyThreadState* state) {
    // The main thread finalises, whichever thread ran the exit hook.
    if (Py_IsFinalizing() && std::this_thread::get_id() != exitGate().endingThread.load() &&
        PyThread_get_thread_ident() != signalThread())
        parkForever();
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        if (std::current_exception())
            throw;
        parkForever();  // a forced unwind: CPython ends this thread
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

// A forked child has the middleware's objects but none of its threads: what
// it inherited would wait for them (a call's reply, a read's samples) or do
// nothing (a publish), so every use refuses at once. Called first by every
// publish, every wait and every client call; one atomic load.
inline void refuseUseInForkedChild() {
    if (gil_detail::exitGate().forkedAfterUse.load())
        throw vek::qam::IllegalStateException(
            "This process was forked from one that had used the middleware, and a forked child does not have "
            "the middleware's threads: start child processes with the 'spawn' start method "
            "(multiprocessing.set_start_method('spawn') or multiprocessing.get_context('spawn')), or fork "
            "before the middleware is first used");
}

// What a forked child inherited is not torn down there either: deleting it
// would close it, which joins or waits for the middleware's threads. The
// modules' deleters leave it to the end of the process instead.
inline bool inChildForkedAfterUse() { return gil_detail::exitGate().forkedAfterUse.load(); }

// Called first by everything that makes a middleware entity for Python. A
// forked child's first client would wait seconds for a middleware thread it
// does not have and then fail with an unhelpful message: it is refused at
// once instead.
inline void refuseInForkedChild() {
    refuseUseInForkedChild();
    gil_detail::exitGate().middlewareUsed = true;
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
