#pragma once
// The one template of the Python bindings of a vorel command interface,
// driven by the interface's row of vorel/CommandCatalog.h. A translation
// unit per interface expands VOREL_PYTHON_COMMAND_INTERFACE(Slot, I, Methods),
// which defines
//   vorel::<I>CmdsSyncDelegate, vorel::<I>CmdsAsyncDelegate  clients owned by Python
//   vorel::<I>CmdsImpl, vorel::Async<I>CmdsImpl               Python servers
// and bind_Vorel_<Slot>, which fills the interface's submodule with the four
// submodules <I>Sync, <I>Async, <I>SyncService and <I>AsyncService.
//
// GIL policy: commands, connects, waits and client creation run without it;
// every call into Python (servers, listeners) takes it. The client's
// listener-list lock is held by the event thread while it waits for the GIL,
// so whatever takes that lock (listener registration and its removal, close,
// destroying a client) releases the GIL first.
#include "qam/python/QamBindings.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "qam/QamTypeTraits.h"
#include "qam/Uri.h"
#include "qam/ZocFactory.h"
#include "qam/python/EntityMaking.h"
#include "qam/python/KeptServers.h"
#include "qam/rr/Server.h"
#include "vorel/CommandInterfaces.h"
#include "vorel/DataTypes.h"
#include "vorel/python/FutureBridge.h"
#include "vorel/python/ServerErrors.h"

namespace vorel::python {

namespace py = pybind11;
using vek::qam::bindings::GilRelease;
using vek::qam::bindings::PyRef;
using vek::qam::bindings::StringFutureDelegate;
using vek::qam::bindings::VoidFutureDelegate;
using vek::qam::bindings::rr::ClientRrEntityBaseDelegate;
using RrQosList = std::vector<std::shared_ptr<vek::qam::rr::qos::QoS>>;

// The entity operations of both client delegates of every interface.
template <class Client>
class ClientDelegate : public virtual ClientRrEntityBaseDelegate {
public:
    explicit ClientDelegate(std::unique_ptr<Client> client) : owner_(std::move(client)), client_(*owner_) {}
    ClientDelegate(const ClientDelegate&) = delete;
    ClientDelegate& operator=(const ClientDelegate&) = delete;
    // Deleting the client closes it, which takes its listener-list lock. A
    // forked child leaves the client it inherited.
    ~ClientDelegate() override {
        if (vek::qam::bindings::inChildForkedAfterUse()) {
            (void)owner_.release();
            return;
        }
        GilRelease release;
        owner_.reset();
    }

    void close() override {
        if (vek::qam::bindings::inChildForkedAfterUse())  // see the destructor
            return;
        GilRelease release;
        client_.close();
    }
    VoidFutureDelegate asyncConnect() override {
        GilRelease release;
        return VoidFutureDelegate(client_.asyncConnect());
    }
    vek::qam::rr::ListenerRegistration registerConnectionListener(
        const std::function<void(bool)>& listener) override {
        GilRelease release;
        return client_.registerConnectionListener(listener);
    }
    std::shared_ptr<vek::qam::Qam> getQam() const override { return client_.getQam(); }

protected:
    std::unique_ptr<Client> owner_;
    Client& client_;
};

// A data argument handed to Python is a copy: the dispatcher's argument is a
// view of a request that is freed after the command, and Python may keep it.
template <class T>
py::object cloneForPython(const std::shared_ptr<T>& entity) {
    if (!entity)
        return py::none();
    return py::cast(std::shared_ptr<T>(entity->clone()));
}

// One command of a Python server; Args makes the argument tuple (first, so a
// string that is no UTF-8 fails before the method is looked up).
// A request that reaches a Python server while the interpreter ends is
// answered with this error instead of entering Python.
inline void refuseWhenEnding(const vek::qam::bindings::CallbackGil& gil) {
    if (!gil.held())
        throw std::runtime_error("Python server unavailable: the interpreter is shutting down");
}

template <class Args>
std::string callSync(const PyRef& implementation, const char* method, Args&& makeArguments) {
    const vek::qam::bindings::CallbackGil gil;
    refuseWhenEnding(gil);
    try {
        py::tuple arguments = makeArguments();
        py::object result = implementation.get().attr(method)(*arguments);
        return result.cast<std::string>();
    } catch (py::error_already_set& error) {
        translatePythonError(error);
    }
}

template <class Args>
vek::qam::future<std::string> callAsync(const PyRef& implementation, const char* method, Args&& makeArguments) {
    const vek::qam::bindings::CallbackGil gil;
    refuseWhenEnding(gil);
    try {
        py::tuple arguments = makeArguments();
        py::object result = implementation.get().attr(method)(*arguments);
        return vek::qam::bindings::pyFutToQam<std::string>(result);
    } catch (py::error_already_set& error) {
        translatePythonError(error);
    }
}

template <class Client, class Delegate>
std::unique_ptr<Delegate> createClient(vek::qam::ZocFactory& factory, const std::string& uri, const RrQosList& qos,
                                       const vek::qam::Qam::Properties& properties) {
    const vek::qam::bindings::EntityMaking making;
    std::unique_ptr<Client> client = factory.getClient<Client>(uri, qos, properties);
    if (!client)
        return nullptr;
    vek::qam::bindings::checkWaitsWithSignals(*client);
    return std::make_unique<Delegate>(std::move(client));
}

// The adapter goes to the server as its RrEntity; when the server keeps no
// copy (a refused registration) it goes at once, with its Python reference.
// While the server serves it, the adapter keeps the server for the
// interpreter's end, which closes it (qam/python/KeptServers.h).
template <class Adapter, class Served, bool Flag>
void registerService(const std::shared_ptr<vek::qam::rr::Server>& server, const std::string& service,
                     py::object implementation) {
    if (!server)
        throw py::reference_cast_error();
    const vek::qam::bindings::EntityMaking making;
    vek::qam::bindings::ServedThrough servedThrough(vek::qam::bindings::gil_detail::exitGate().servers, server);
    std::shared_ptr<vek::qam::rr::RrEntity> entity =
        std::make_shared<Adapter>(std::move(implementation), std::move(servedThrough));
    server->registerService(service, entity, vek::qam::QamTypeTraits<Served, Flag>::libraryName,
                            vek::qam::QamTypeTraits<Served, Flag>::name);
}

template <class Client, class Delegate>
void defineClientSubmodule(py::module_& parent, const std::string& name, const std::string& word,
                           const char* variant) {
    const std::string doc = "Submodule for " + word + variant;
    py::module_ sub = parent.def_submodule(name.c_str(), doc.c_str());
    sub.def(
        "staticGetClient",
        [](vek::qam::ZocFactory& factory, const vek::qam::Uri& uri, const RrQosList& qos,
           const vek::qam::Qam::Properties& properties) {
            GilRelease release;
            return createClient<Client, Delegate>(factory, uri.string(), qos, properties);
        },
        py::return_value_policy::move, "Return new instance of Client Rr Entity delegate");
    sub.def("staticGetClient", &createClient<Client, Delegate>, py::return_value_policy::move,
            py::call_guard<GilRelease>(), "Return new instance of Client Rr Entity delegate");

    py::class_<Delegate, ClientRrEntityBaseDelegate> cls(sub, name.c_str(), py::multiple_inheritance());
    cls.def("asyncConnect", &Delegate::asyncConnect, "Explicit connect request")
        .def("close", &Delegate::close, "Close this instance and release all resources")
        .def("registerConnectionListener", &vek::qam::bindings::rr::registerListenerWithoutGil,
             "Register connection listener")
        .def("getQam", &Delegate::getQam, "Return reference to the Qam owning this entity")
        .def("serviceDescription", &Delegate::serviceDescription,
             "Return description of this service in XML format");
    Delegate::defineCommands(cls);
}

template <class Adapter, class Served, bool Flag>
void defineServiceSubmodule(py::module_& parent, const std::string& name, const std::string& doc) {
    py::module_ sub = parent.def_submodule(name.c_str(), doc.c_str());
    sub.def("registerService", &registerService<Adapter, Served, Flag>, "Internal registration of the service");
}

// Binding is the struct VOREL_PYTHON_COMMAND_INTERFACE defines for one interface.
template <class Binding>
void bindCommandInterface(py::module_ module) {
    const std::string name = Binding::name;
    std::string word = name;
    for (auto& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    defineClientSubmodule<typename Binding::SyncClient, typename Binding::SyncDelegate>(module, name + "Sync", word,
                                                                                       "Sync");
    defineClientSubmodule<typename Binding::AsyncClient, typename Binding::AsyncDelegate>(
        module, name + "Async", word, "Async");
    // Both service submodules name the synchronous word: that is the text
    // Python programs have always seen.
    defineServiceSubmodule<typename Binding::SyncImpl, typename Binding::Sync, true>(
        module, name + "SyncService", "Sync service implementation for " + word + "Sync");
    defineServiceSubmodule<typename Binding::AsyncImpl, typename Binding::Async, false>(
        module, name + "AsyncService", "Async service implementation for " + word + "Sync");
}

}  // namespace vorel::python

// The argument tuple of a server call, by the argument's kind.
#define VOREL_PY_ARGS_NONE(T, f) pybind11::tuple()
#define VOREL_PY_ARGS_VALUE(T, f) pybind11::make_tuple(f)
#define VOREL_PY_ARGS_STRING(T, f) pybind11::make_tuple(pybind11::str(f))
#define VOREL_PY_ARGS_ENUM(T, f) pybind11::make_tuple(f)
#define VOREL_PY_ARGS_ENTITY(T, f) pybind11::make_tuple(::vorel::python::cloneForPython(f))

#define VOREL_PY_SYNC_DELEGATE_METHOD(I, N, M, m, K, T, f, fl) \
    std::string M(VOREL_PARAM(K, T, f)) {                      \
        ::vek::qam::bindings::refuseUseInForkedChild();         \
        return this->client_.M(VOREL_ARG(K, f));                \
    }
#define VOREL_PY_ASYNC_DELEGATE_METHOD(I, N, M, m, K, T, f, fl)                              \
    std::unique_ptr<::vorel::python::StringFutureDelegate> M(VOREL_PARAM(K, T, f)) {           \
        ::vek::qam::bindings::refuseUseInForkedChild();                                       \
        return std::make_unique<::vorel::python::StringFutureDelegate>(this->client_.M(VOREL_ARG(K, f))); \
    }
#define VOREL_PY_DEF_COMMAND(I, N, M, m, K, T, f, fl) \
    cls.def(#M, &Self::M, #M, pybind11::call_guard<::vek::qam::bindings::GilRelease>());
#define VOREL_PY_SYNC_ADAPTER_METHOD(I, N, M, m, K, T, f, fl)                                   \
    std::string M(VOREL_PARAM(K, T, f)) override {                                              \
        return ::vorel::python::callSync(implementation_, #M, [&] { return VOREL_PY_ARGS_##K(T, f); }); \
    }
#define VOREL_PY_ASYNC_ADAPTER_METHOD(I, N, M, m, K, T, f, fl)                                   \
    ::vek::qam::future<std::string> M(VOREL_PARAM(K, T, f)) override {                           \
        return ::vorel::python::callAsync(implementation_, #M, [&] { return VOREL_PY_ARGS_##K(T, f); }); \
    }

#define VOREL_PY_DELEGATE(Class, Client, Described, Methods, MethodMacro)                        \
    class Class final : public ::vorel::python::ClientDelegate<Client> {                          \
    public:                                                                                       \
        using Self = Class;                                                                       \
        using ::vorel::python::ClientDelegate<Client>::ClientDelegate;                             \
        std::string serviceDescription() const { return Described::serviceDescription(); }       \
        Methods(MethodMacro)                                                                      \
        template <class C>                                                                        \
        static void defineCommands(C& cls) {                                                      \
            Methods(VOREL_PY_DEF_COMMAND)                                                         \
        }                                                                                         \
    };

#define VOREL_PY_ADAPTER(Class, Served, Methods, MethodMacro)                                    \
    class Class final : public virtual Served {                                                   \
    public:                                                                                       \
        Class(pybind11::object implementation, ::vek::qam::bindings::ServedThrough servedThrough)  \
            : servedThrough_(std::move(servedThrough)), implementation_(std::move(implementation)) {} \
        Methods(MethodMacro)                                                                      \
                                                                                                  \
    private:                                                                                      \
        const ::vek::qam::bindings::ServedThrough servedThrough_;                                 \
        const ::vek::qam::bindings::PyRef implementation_;                                        \
    };

#define VOREL_PYTHON_COMMAND_INTERFACE(Slot, I, Methods)                                          \
    namespace vorel {                                                                             \
    VOREL_PY_DELEGATE(I##SyncDelegate, I##Sync, I, Methods, VOREL_PY_SYNC_DELEGATE_METHOD)        \
    VOREL_PY_DELEGATE(I##AsyncDelegate, I##Async, Async##I, Methods, VOREL_PY_ASYNC_DELEGATE_METHOD) \
    VOREL_PY_ADAPTER(I##Impl, I, Methods, VOREL_PY_SYNC_ADAPTER_METHOD)                           \
    VOREL_PY_ADAPTER(Async##I##Impl, Async##I, Methods, VOREL_PY_ASYNC_ADAPTER_METHOD)            \
    struct I##PythonBinding {                                                                     \
        static constexpr const char* name = #I;                                                   \
        using SyncClient = I##Sync;                                                               \
        using AsyncClient = I##Async;                                                             \
        using SyncDelegate = I##SyncDelegate;                                                     \
        using AsyncDelegate = I##AsyncDelegate;                                                   \
        using Sync = I;                                                                           \
        using Async = Async##I;                                                                   \
        using SyncImpl = I##Impl;                                                                 \
        using AsyncImpl = Async##I##Impl;                                                         \
    };                                                                                            \
    }                                                                                             \
    void bind_Vorel_##Slot(pybind11::module_ module) {                                            \
        ::vorel::python::bindCommandInterface<::vorel::I##PythonBinding>(module);                 \
    }
