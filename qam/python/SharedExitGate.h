#pragma once
// The process's exit gate (qam/python/CallbackGil.h) belongs to the modules
// that need it: the first of them imported makes it, with the one atexit
// hook and the fork watch, and keeps it in the interpreter's state
// dictionary, where the others find it. Nothing of it is asked of the
// modules they import (pyqamapi, ModQelif), which are the framework's; the
// stand-in of pyqamapi joins it before it releases the lock as the modules
// do, and opens it when no module has yet.
//
// The gate is shared as a struct, so every module must be built with the
// same layout of it: the capsule's name says which, and a module that finds
// another refuses to be imported rather than keep a gate of its own (two
// gates would wait for each other at the end).
#include <pthread.h>

#include <stdexcept>

#include <pybind11/pybind11.h>

#include "qam/python/CallbackGil.h"
#include "qam/python/KeptServers.h"

namespace vek::qam::bindings {

namespace gate_detail {

constexpr const char* dictionaryKey = "vek.qam.bindings.exit_gate";
constexpr const char* capsuleName = "vek.qam.bindings.ExitGate/3";

// Runs in the child, on the thread that forked: the only thread it has, so
// the one that runs Python's signal handlers, and no call into Python runs
// on another.
inline void noteFork() {
    gil_detail::ExitGate& gate = gil_detail::exitGate();
    gate.forkedAfterUse = gate.middlewareUsed.load();
    gate.active = 0;
    gate.signalThread = PyThread_get_thread_ident();
}

// The one atexit hook of the modules: the calls under way end, then the
// callables the middleware holds are let go of (see HeldCallables) and the
// servers Python registered services with are closed. The callables go
// first, here, under the lock: a closed server drops its implementations on
// its own thread, where the lock is refused, and would keep them for good.
// A forked child's are left alone: closing one joins threads the child does
// not have.
inline void interpreterEnding() {
    gil_detail::interpreterEnding();
    gil_detail::ExitGate& gate = gil_detail::exitGate();
    if (gate.forkedAfterUse.load())
        return;
    gil_detail::letGoOfCallables(gate.callables);
    const GilRelease release;
    closeKeptServers(gate.servers);
}

// The caller holds the lock.
inline gil_detail::ExitGate* openExitGate() {
    auto* gate = new gil_detail::ExitGate;  // used by threads ending after the interpreter
    gate->signalThread =
        pybind11::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    gil_detail::gateOfThisModule() = gate;
    if (pthread_atfork(nullptr, nullptr, &noteFork) != 0)
        throw std::runtime_error("the Python modules of the middleware could not watch for forks");
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(&interpreterEnding));
    return gate;
}

}  // namespace gate_detail

// Every module calls it first thing when it is imported; the caller holds
// the lock.
inline void joinExitGate() {
    if (gil_detail::gateOfThisModule())
        return;
    PyObject* dictionary = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dictionary)
        throw std::runtime_error("the interpreter offers no state dictionary to share the modules' exit gate in");
    if (PyObject* found = PyDict_GetItemString(dictionary, gate_detail::dictionaryKey)) {
        if (!PyCapsule_IsValid(found, gate_detail::capsuleName))
            throw std::runtime_error(std::string("the middleware's Python modules of this process were built from "
                                                 "different sources: an exit gate other than ") +
                                     gate_detail::capsuleName + " is in use");
        gil_detail::gateOfThisModule() =
            static_cast<gil_detail::ExitGate*>(PyCapsule_GetPointer(found, gate_detail::capsuleName));
        return;
    }
    const pybind11::capsule capsule(gate_detail::openExitGate(), gate_detail::capsuleName);
    if (PyDict_SetItemString(dictionary, gate_detail::dictionaryKey, capsule.ptr()) != 0)
        throw pybind11::error_already_set();
}

}  // namespace vek::qam::bindings
