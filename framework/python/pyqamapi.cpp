// Stand-in for pyqamapi, the Python module of the qam layer: the factory, Qam
// instances, URIs, QoS lists, servers, subscriptions, data access, listener
// registrations, the client and future delegate bases, and the Python
// exceptions of the qam family with their translators. ModVorel and ModTamric
// find these classes through the shared pybind11 registry by their C++ types,
// and ask nothing else of it: their exit gate is their own
// (qam/python/SharedExitGate.h), which this module joins only to release the
// lock as they do.
#include "qam/python/QamBindings.h"

#include <memory>
#include <optional>
#include <string>

#include <boost/thread/future.hpp>

#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "qam/Uri.h"
#include "qam/ps/InstanceEvent.h"
#include "qam/ps/InstanceState.h"
#include "qam/python/SharedExitGate.h"
#include "qam/rr/ClosableServer.h"
#include "qam/rr/Server.h"
#include "qam/rr/da/DataAccess.h"
#include "qam/rr/da/InMemoryDataAccess.h"

namespace py = pybind11;
namespace qam = vek::qam;
namespace bindings = vek::qam::bindings;

namespace {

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

// The modules' release of the interpreter lock, for the calls that wait
// without it: a thread coming back while the interpreter ends is parked, not
// unwound through the call. Parking looks at the modules' exit gate, so the
// gate is joined first (opened when no module has been imported yet). Once
// finalisation has begun, the thread that holds the lock is the one
// finalising and no other may take it: nothing is released, and no gate
// could be opened any more.
class GilRelease {
public:
    GilRelease() {
        if (Py_IsFinalizing())
            return;
        bindings::joinExitGate();
        release.emplace();
    }

private:
    std::optional<bindings::GilRelease> release;
};

template <class Delegate>
void bindFuture(py::module_& m, const char* name) {
    py::class_<Delegate, bindings::FutureBaseDelegate>(m, name, py::multiple_inheritance())
        .def("get", &Delegate::get, "Wait for the result and return it, or raise the failure it holds");
}

}  // namespace

PYBIND11_MODULE(pyqamapi, m) {
    m.doc() = "Python module of the qam layer";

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

    // Closing joins the server's thread, which may wait for the interpreter
    // lock to call a Python service.
    py::class_<qam::rr::Server, std::shared_ptr<qam::rr::Server>>(m, "Server",
                                                                  "A request/reply server of the qam core")
        .def(
            "close",
            [](qam::rr::Server& server) {
                if (auto* closable = dynamic_cast<qam::rr::ClosableServer*>(&server))
                    closable->close();
            },
            py::call_guard<GilRelease>(), "Stop serving, for every holder of the server");

    // Both keep the interpreter lock while the core makes what they return:
    // a thread inside them cannot be left there while the process ends.
    py::class_<qam::ZocFactory>(m, "ZocFactory", "Entry point: middleware instances and servers by URI")
        .def(py::init<>())
        .def(
            "getQam", [](qam::ZocFactory& factory, const std::string& uri) { return factory.getQam(uri); },
            "The Qam instance of the URI's middleware")
        .def(
            "getServer", [](qam::ZocFactory& factory, const std::string& uri) { return factory.getServer(uri); },
            "The request/reply server at the URI's authority");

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

    py::class_<qam::rr::ListenerRegistration>(m, "ListenerRegistration",
                                              "Keeps a connection listener registered while it lives");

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
        .def("close", &bindings::rr::ClientRrEntityBaseDelegate::close, py::call_guard<GilRelease>())
        .def("asyncConnect", &bindings::rr::ClientRrEntityBaseDelegate::asyncConnect, py::call_guard<GilRelease>())
        .def("registerConnectionListener", &bindings::rr::ClientRrEntityBaseDelegate::registerConnectionListener,
             py::call_guard<GilRelease>())
        .def("getQam", &bindings::rr::ClientRrEntityBaseDelegate::getQam);
}
