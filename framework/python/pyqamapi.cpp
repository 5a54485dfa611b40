// Stand-in for pyqamapi, the Python module of the qam layer: the factory, Qam
// instances, URIs, QoS lists, servers, subscriptions, data access, listener
// registrations, the client and future delegate bases, and the Python
// exceptions of the qam family with their translators. ModVorel and ModTamric
// find these classes through the shared pybind11 registry by their C++ types.
#include "qam/python/QamBindings.h"

#include <pthread.h>

#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <stdexcept>

#include <boost/thread/future.hpp>

#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "qam/Uri.h"
#include "qam/ps/InstanceEvent.h"
#include "qam/ps/InstanceState.h"
#include "qam/rr/ClosableServer.h"
#include "qam/rr/Server.h"
#include "qam/rr/da/DataAccess.h"
#include "qam/rr/da/InMemoryDataAccess.h"

namespace py = pybind11;
namespace qam = vek::qam;
namespace bindings = vek::qam::bindings;

namespace {

// A registration dropped by Python removes its listener under the client's
// listener-list lock, which the event thread holds while it waits for the GIL
// to call a listener: the removal runs with the GIL released.
struct DeleteRegistrationWithoutGil {
    void operator()(qam::rr::ListenerRegistration* registration) const {
        if (bindings::inChildForkedAfterUse())  // the client it belongs to is left as well
            return;
        bindings::GilRelease release;
        delete registration;
    }
};

using PsQosList = std::vector<std::shared_ptr<qam::ps::qos::QoS>>;
using RrQosList = std::vector<std::shared_ptr<qam::rr::qos::QoS>>;

// The Python classes of the qam exceptions, most derived last.
struct ExceptionClasses {
    py::object qam, timeout, illegalState, unhandledRemote, dataEntityNull, hashMismatch;
};

ExceptionClasses& exceptionClasses() {
    static ExceptionClasses* classes = new ExceptionClasses;  // lives as long as the interpreter
    return *classes;
}

std::string firstArgument(const py::list& args) {
    if (args.empty())
        return std::string();
    return py::str(args[0]).cast<std::string>();
}

// Creates class name in module m, derived from base, with the factory that
// makes a carrier of the native exception E.
template <class E>
py::object defineException(py::module_& m, const char* name, py::handle base, const char* doc) {
    const std::string qualified = std::string("pyqamapi.") + name;
    py::object cls = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr));
    if (!cls)
        throw py::error_already_set();
    cls.attr("_cpp_exception_factory") = py::cpp_function(
        [](py::object, py::list args) {
            return bindings::QamPythonExceptionObjectPtr(
                std::make_unique<bindings::QamPythonExceptionObjectOf<E>>(E(firstArgument(args))));
        },
        py::is_method(cls), py::name("_cpp_exception_factory"),
        "A carrier that throws the native exception this Python exception stands for");
    m.attr(name) = cls;
    return cls;
}

// The servers Python obtained. A server goes on serving when the script
// ends, since the core keeps it, whether or not the script kept the object
// it was given (a new one per getServer call); its threads would then run
// Python servers while the interpreter ends and handle requests while the
// process's static objects are destroyed. So every one is kept here and
// closed at the interpreter's end, after the calls under way have finished
// and later requests are answered with an error; one asked for after that is
// refused.
//
// A middleware serves one server per address and hands out a new wrapper of
// it on each call, so one is kept per middleware instance and address: a
// later wrapper wraps the same server, or a new one when the kept one was
// closed, and replaces the kept one.
struct PythonServers {
    struct Kept {
        std::shared_ptr<qam::Qam> qam;  // kept so that its address names no other one
        std::shared_ptr<qam::rr::Server> server;
    };
    std::mutex mutex;
    std::map<std::pair<const qam::Qam*, std::string>, Kept> servers;
    bool closed = false;
};

PythonServers& pythonServers() {
    static auto* servers = new PythonServers;  // used by the exit hook
    return *servers;
}

void closeServer(qam::rr::Server& server) {
    try {
        if (auto* closable = dynamic_cast<qam::rr::ClosableServer*>(&server))
            closable->close();
    } catch (const std::exception& e) {
        std::cerr << "Closing a server at the interpreter's end failed: " << e.what() << std::endl;
    }
}

// A getServer under way is a call the exit hook waits for: making a server
// logs and starts threads, which must not run on into the process's static
// destruction. Once the hook has begun, none starts.
class ServerRequestUnderWay {
public:
    explicit ServerRequestUnderWay(const std::string& uri) : gate(bindings::gil_detail::exitGate()) {
        ++gate.active;
        if (gate.ending.load()) {
            --gate.active;
            throw qam::IllegalStateException("No server is handed out while the interpreter ends: " + uri);
        }
    }
    ~ServerRequestUnderWay() { --gate.active; }
    ServerRequestUnderWay(const ServerRequestUnderWay&) = delete;
    ServerRequestUnderWay& operator=(const ServerRequestUnderWay&) = delete;

private:
    bindings::gil_detail::ExitGate& gate;
};

std::shared_ptr<qam::rr::Server> serverForPython(qam::ZocFactory& factory, const std::string& uri) {
    bindings::refuseInForkedChild();
    const ServerRequestUnderWay underWay(uri);
    const bindings::GilRelease release;
    std::shared_ptr<qam::Qam> qam = factory.getQam(uri);
    std::shared_ptr<qam::rr::Server> server = qam->getServer(uri);
    std::string authority = qam::Uri(uri).authority();
    PythonServers& known = pythonServers();
    {
        const std::lock_guard lock(known.mutex);
        if (!known.closed) {
            const qam::Qam* const instance = qam.get();
            known.servers[{instance, std::move(authority)}] = {std::move(qam), server};
            return server;
        }
    }
    closeServer(*server);
    throw qam::IllegalStateException("No server is handed out while the interpreter ends: " + uri);
}

// Closing joins the servers' threads, so without the lock.
void closeServersOfPython() {
    decltype(PythonServers::servers) servers;
    {
        PythonServers& known = pythonServers();
        const std::lock_guard lock(known.mutex);
        known.closed = true;
        servers.swap(known.servers);
    }
    const bindings::GilRelease release;
    for (const auto& [address, kept] : servers)
        closeServer(*kept.server);
}

// The process's exit gate (see qam/python/CallbackGil.h), handed to the other
// modules as pyqamapi._exit_gate.
bindings::gil_detail::ExitGate& processExitGate() {
    static auto* gate = new bindings::gil_detail::ExitGate;  // used by threads ending after the interpreter
    return *gate;
}

// The one atexit hook of the modules. A forked child's servers are left
// alone: closing one joins threads the child does not have.
void interpreterEnding() {
    bindings::gil_detail::interpreterEnding();
    if (!processExitGate().forkedAfterUse.load())
        closeServersOfPython();
}

// Runs in the child, on the thread that forked: the only thread it has, so
// the one that runs Python's signal handlers, and no call into Python runs
// on another.
void noteFork() {
    bindings::gil_detail::ExitGate& gate = processExitGate();
    gate.forkedAfterUse = gate.middlewareUsed.load();
    gate.active = 0;
    gate.signalThread = PyThread_get_thread_ident();
}

void openExitGate(py::module_& m) {
    bindings::gil_detail::ExitGate& gate = processExitGate();
    if (pthread_atfork(nullptr, nullptr, &noteFork) != 0)
        throw std::runtime_error("pyqamapi could not watch for forks");
    gate.signalThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    bindings::gil_detail::gateOfThisModule() = &gate;
    m.attr("_exit_gate") = py::capsule(&gate, "pyqamapi._exit_gate");
    py::module_::import("atexit").attr("register")(py::cpp_function(&interpreterEnding));
}

template <class Delegate>
void bindFuture(py::module_& m, const char* name) {
    py::class_<Delegate, bindings::FutureBaseDelegate>(m, name, py::multiple_inheritance())
        .def("get", &Delegate::get, "Wait for the result and return it, or raise the failure it holds");
}

}  // namespace

PYBIND11_MODULE(pyqamapi, m) {
    m.doc() = "Python module of the qam layer";
    openExitGate(m);

    auto& ex = exceptionClasses();
    ex.qam = defineException<qam::QamException>(m, "QamException", PyExc_Exception, "Base of the qam exceptions");
    ex.timeout = defineException<qam::TimeoutException>(m, "TimeoutException", ex.qam, "A call ran out of time");
    ex.illegalState = defineException<qam::IllegalStateException>(m, "IllegalStateException", ex.qam,
                                                                  "An operation in a wrong state");
    ex.unhandledRemote = defineException<qam::UnhandledRemoteException>(
        m, "UnhandledRemoteException", ex.qam, "The server failed with an unhandled exception");
    ex.dataEntityNull = defineException<qam::DataEntityNullException>(m, "DataEntityNullException", ex.qam,
                                                                      "A data-entity argument was None");
    ex.hashMismatch = defineException<qam::HashMismatchException>(m, "HashMismatchException", ex.qam,
                                                                  "The server serves another interface");
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p)
            return;
        auto& classes = exceptionClasses();
        try {
            std::rethrow_exception(p);
        } catch (const qam::TimeoutException& e) {
            PyErr_SetString(classes.timeout.ptr(), e.what());
        } catch (const qam::IllegalStateException& e) {
            PyErr_SetString(classes.illegalState.ptr(), e.what());
        } catch (const qam::UnhandledRemoteException& e) {
            PyErr_SetString(classes.unhandledRemote.ptr(), e.what());
        } catch (const qam::DataEntityNullException& e) {
            PyErr_SetString(classes.dataEntityNull.ptr(), e.what());
        } catch (const qam::HashMismatchException& e) {
            PyErr_SetString(classes.hashMismatch.ptr(), e.what());
        } catch (const qam::QamException& e) {
            PyErr_SetString(classes.qam.ptr(), e.what());
        }
    });

    py::class_<bindings::QamPythonExceptionObjectPtr>(m, "QamPythonExceptionObjectPtr",
                                                      "Carrier of a native exception (see _cpp_exception_factory)");

    py::class_<qam::Qam, std::shared_ptr<qam::Qam>>(m, "Qam", "A middleware instance of the qam core")
        .def("getMiddleware", &qam::Qam::getMiddleware)
        .def("getDefaultProperties", &qam::Qam::getDefaultProperties)
        .def("setDefaultProperty", &qam::Qam::setDefaultProperty);

    py::class_<qam::rr::Server, std::shared_ptr<qam::rr::Server>>(m, "Server",
                                                                  "A request/reply server of the qam core");

    py::class_<qam::ZocFactory>(m, "ZocFactory", "Entry point: middleware instances and servers by URI")
        .def(py::init<>())
        .def(
            "getQam",
            [](qam::ZocFactory& factory, const std::string& uri) {
                bindings::refuseInForkedChild();
                const bindings::GilRelease release;
                return factory.getQam(uri);
            },
            "The Qam instance of the URI's middleware")
        .def("getServer", &serverForPython, "The request/reply server at the URI's authority");

    py::class_<qam::Uri>(m, "Uri", "An absolute URI")
        .def(py::init<const std::string&>())
        .def("string", &qam::Uri::string)
        .def("scheme", &qam::Uri::scheme)
        .def("host", &qam::Uri::host)
        .def("port", &qam::Uri::port)
        .def("path", &qam::Uri::path)
        .def("__str__", &qam::Uri::string)
        .def("__repr__", [](const qam::Uri& u) { return "Uri('" + u.string() + "')"; });
    py::register_exception<network::uri_syntax_error>(m, "UriSyntaxError", PyExc_ValueError);

    py::class_<qam::ps::qos::QoS, std::shared_ptr<qam::ps::qos::QoS>>(m, "PsQoS");
    py::class_<qam::ps::qos::DurationBasedQoS, qam::ps::qos::QoS, std::shared_ptr<qam::ps::qos::DurationBasedQoS>>(
        m, "DurationBasedQoS", py::multiple_inheritance())
        .def("getDuration", &qam::ps::qos::DurationBasedQoS::getDuration);
    py::class_<qam::ps::qos::Latency, qam::ps::qos::DurationBasedQoS, std::shared_ptr<qam::ps::qos::Latency>>(
        m, "Latency", py::multiple_inheritance())
        .def(py::init<std::chrono::milliseconds>());
    py::class_<qam::ps::qos::Deadline, qam::ps::qos::DurationBasedQoS, std::shared_ptr<qam::ps::qos::Deadline>>(
        m, "Deadline", py::multiple_inheritance())
        .def(py::init<std::chrono::milliseconds>());
    // Registered globally (bind_vector would make a list of unregistered
    // elements module-local): the other modules then name it in their
    // signatures instead of spelling out the C++ vector.
    py::bind_vector<PsQosList>(m, "PsQoSList", py::module_local(false));

    py::class_<qam::rr::qos::QoS, std::shared_ptr<qam::rr::qos::QoS>>(m, "RrQoS");
    py::class_<qam::rr::qos::ReplyTime, qam::rr::qos::QoS, std::shared_ptr<qam::rr::qos::ReplyTime>>(
        m, "ReplyTime", py::multiple_inheritance())
        .def(py::init<std::chrono::milliseconds>())
        .def("getTimeout", &qam::rr::qos::ReplyTime::getTimeout);
    py::bind_vector<RrQosList>(m, "RrQoSList", py::module_local(false));

    py::class_<qam::ps::Subscription>(m, "Subscription", "Handle of a subscription; closing it ends it")
        .def("close", &qam::ps::Subscription::close, "End the subscription");

    py::enum_<qam::ps::InstanceState>(m, "InstanceState")
        .value("ALIVE", qam::ps::InstanceState::ALIVE)
        .value("NOT_ALIVE", qam::ps::InstanceState::NOT_ALIVE)
        .value("ANY", qam::ps::InstanceState::ANY);
    py::enum_<qam::ps::InstanceEvent>(m, "InstanceEvent")
        .value("FIRST_SAMPLE", qam::ps::InstanceEvent::FIRST_SAMPLE)
        .value("NEXT_SAMPLE", qam::ps::InstanceEvent::NEXT_SAMPLE)
        .value("INSTANCE_GONE", qam::ps::InstanceEvent::INSTANCE_GONE);

    py::class_<qam::rr::da::SampleInfo>(m, "SampleInfo")
        .def(py::init<>())
        .def_readwrite("valid", &qam::rr::da::SampleInfo::valid)
        .def_readwrite("sourceTimestamp", &qam::rr::da::SampleInfo::sourceTimestamp)
        .def_readwrite("sequenceNumber", &qam::rr::da::SampleInfo::sequenceNumber);

    py::class_<qam::rr::da::DataAccessSync, std::shared_ptr<qam::rr::da::DataAccessSync>>(
        m, "DataAccessSync", "A synchronous data-access client")
        .def("close", [](qam::rr::da::DataAccessSync& client) { client.close(); })
        .def("getQam", [](const qam::rr::da::DataAccessSync& client) { return client.getQam(); });
    // The data-access object of Python programs: ref() hands its client to
    // the modules' data-access members.
    py::class_<qam::rr::da::InMemoryDataAccess, qam::rr::da::DataAccessSync,
               std::shared_ptr<qam::rr::da::InMemoryDataAccess>>(m, "InMemoryDataAccess",
                                                                  py::multiple_inheritance())
        .def(py::init<std::shared_ptr<qam::Qam>>())
        .def("ref",
             [](const std::shared_ptr<qam::rr::da::InMemoryDataAccess>& self) {
                 return std::static_pointer_cast<qam::rr::da::DataAccessSync>(self);
             })
        .def("reads", &qam::rr::da::InMemoryDataAccess::reads)
        .def("writes", &qam::rr::da::InMemoryDataAccess::writes)
        .def("lastEntityType", &qam::rr::da::InMemoryDataAccess::lastEntityType);

    py::class_<qam::rr::ListenerRegistration,
               std::unique_ptr<qam::rr::ListenerRegistration, DeleteRegistrationWithoutGil>>(
        m, "ListenerRegistration", "Keeps a connection listener registered while it lives");

    py::enum_<boost::future_status>(m, "FutureStatus")
        .value("ready", boost::future_status::ready)
        .value("timeout", boost::future_status::timeout)
        .value("deferred", boost::future_status::deferred);

    py::class_<bindings::FutureBaseDelegate>(m, "FutureBase")
        .def("valid", &bindings::FutureBaseDelegate::valid, "Whether the future has a state")
        .def("wait", &bindings::FutureBaseDelegate::wait, "Wait until the future is ready")
        .def("wait_for", &bindings::FutureBaseDelegate::wait_for, "Wait at most the timeout; the status");
    bindFuture<bindings::StringFutureDelegate>(m, "StringFuture");
    bindFuture<bindings::VoidFutureDelegate>(m, "VoidFuture");

    py::class_<bindings::rr::ClientRrEntityBaseDelegate>(m, "ClientRrEntityBaseDelegate",
                                                         "Base of the Python client classes")
        .def("close", [](bindings::rr::ClientRrEntityBaseDelegate& c) {
            bindings::GilRelease release;
            c.close();
        })
        .def("asyncConnect", &bindings::rr::ClientRrEntityBaseDelegate::asyncConnect)
        .def("registerConnectionListener", &bindings::rr::registerListenerWithoutGil)
        .def("getQam", &bindings::rr::ClientRrEntityBaseDelegate::getQam);
}
