#pragma once
// The eight Python classes of one publish/subscribe data type T: the value T,
// <T>InstancePublisher, <T>Publisher, <T>DataEvent, <T>DataEventFilter,
// <T>LoanedDataEntity, <T>Subscriber and <T>MrvSubscriber, with every member in
// its fixed order, docstring and interpreter-lock policy. Every ICD module
// (ModVorel, ModTamric) calls bindDataType once per type with the type's field
// list, generated from its catalogue; nothing here knows a type by name.
//
// Why the lock is handled member by member rather than with one call guard:
// - a subscriber runs Python listeners on the middleware's event thread with
//   its own mutexes held, and each listener then waits for the interpreter
//   lock. So no Python thread may wait for those mutexes, or for the middleware
//   core (registration, unregistration), while holding the lock: factories,
//   subscribing, closing and destroying middleware objects all release it.
// - Python callables cross to those threads as PyRef, whose copies share one
//   reference dropped under the lock, so the middleware may copy and drop
//   callbacks anywhere. Callbacks take the lock through CallbackGil: once the
//   interpreter is ending, a delivery is dropped instead of entering Python.
// - What a callback is given may outlive the call in Python: the event is a
//   copy, the subscriber a stand-in that refuses once the application's
//   subscriber is gone (CallbackSubscriber).
// - A callback never lets an exception into the middleware's thread: listener
//   and notifier failures are written to standard error, a polled callback's
//   failure is dropped. Only a notifier that fails while its own subscribe call
//   offers it the queued events raises, to that caller, and nothing is
//   registered; and what a signal handler raises inside a callback that a
//   wait of the same thread runs (Ctrl-C during poll), or a sys.exit there,
//   ends that wait at once and is raised by it (keptForTheWait).
// - A wait of the main thread goes in slices, each a call of its own into
//   the subscriber, and ends as the middleware's undivided wait would: by
//   the subscriber's WaitRules (waitLikeTheMiddleware), which the deleter of
//   its holder carries (SubscriberDelete), with the mark of a close
//   Python began.
// - Making an entity is a call the exit hook waits for (EntityMaking).
#include "qam/python/QamBindings.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <exception>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/ZocFactory.h"
#include "qam/QamTypeTraits.h"
#include "qam/ps/DataEvent.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/InstanceEvent.h"
#include "qam/ps/InstanceState.h"
#include "qam/ps/LoanedDataEntity.h"
#include "qam/ps/MrvSubscriber.h"
#include "qam/ps/PollInterrupted.h"
#include "qam/ps/Publisher.h"
#include "qam/ps/Subscriber.h"
#include "qam/ps/Subscription.h"
#include "qam/python/CallbackSubscriber.h"
#include "qam/python/EntityMaking.h"
#include "qam/python/LoanGuard.h"
#include "qam/python/WaitRules.h"
#include "qam/rr/da/DataAccess.h"

namespace vek::qam::bindings::ps {

namespace py = pybind11;

// Runs f without the interpreter lock (when the calling thread holds it).
template <class F>
decltype(auto) withoutGil(F&& f) {
    const GilRelease release;
    return f();
}

// Deletes a middleware object without the interpreter lock: deleting a
// publisher or subscriber closes it, which waits for the middleware core.
// A forked child leaves what it inherited (see inChildForkedAfterUse).
struct ReleaseGilDelete {
    template <class X>
    void operator()(X* object) const {
        if (inChildForkedAfterUse())
            return;
        const GilRelease release;
        delete object;
    }
};

template <class X>
using Owned = std::unique_ptr<X, ReleaseGilDelete>;

// What the waits of a subscriber need to know of it besides itself.
struct SubscriberWaits {
    WaitRules rules;
    // Set when Python begins to close the subscriber, before the middleware
    // does: a wait between two slices takes no further slice of a subscriber
    // whose close ends its waits (it would meet the closed subscriber and
    // log it).
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
};

// A subscriber's deleter, which carries what its waits need.
struct SubscriberDelete : ReleaseGilDelete {
    SubscriberWaits waits;
};

// A close from Python. In a forked child it would wait for the middleware's
// threads (a delivery the parent's thread was running at the fork): what the
// child inherited is left as it is, and the close returns.
template <class X>
void closeUnlessInherited(X& entity) {
    if (!inChildForkedAfterUse())
        entity.close();
}

// A loan as Python holds it: given back to the middleware without the
// interpreter lock, and left alone in a forked child.
struct PythonLoanScope : GilRelease {
    static bool mayLetGo() { return !inChildForkedAfterUse(); }
};
template <class T>
using PythonLoan = GuardedLoan<T, PythonLoanScope>;

template <class X>
Owned<X> owned(std::unique_ptr<X> object) {
    return Owned<X>(object.release());
}

// Callback arguments of the subscribe functions. A separate type (rather than
// pybind11's std::function conversion) so that the adapters decide what the
// callable receives and None is refused: an empty callback would fail every
// delivery.
template <class T>
struct EventCallback {
    PyRef callable;
};
template <class T>
struct NotifierCallback {
    PyRef callable;
};

// An event handed to a Python callback. The middleware's event lives only for
// the call; this copy shares the sample, so Python may keep it.
template <class T>
class KeptDataEvent final : public vek::qam::ps::DataEvent<T> {
public:
    explicit KeptDataEvent(const vek::qam::ps::DataEvent<T>& event)
        : valid(event.hasValidData()),
          data(event.getData()),
          state(event.getInstanceState()),
          instanceEvent(event.getInstanceEvent()),
          sourceTimestamp(event.getSourceTimestamp()) {}

    bool hasValidData() const override { return valid; }
    const std::shared_ptr<T>& getData() const override { return data; }
    vek::qam::ps::InstanceState getInstanceState() const override { return state; }
    vek::qam::ps::InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }

private:
    const bool valid;
    const std::shared_ptr<T> data;
    const vek::qam::ps::InstanceState state;
    const vek::qam::ps::InstanceEvent instanceEvent;
    const double sourceTimestamp;
};

namespace detail {

// "ValueError: text" for the Python error being handled. Called inside the
// adapters' handlers, so it never throws: an exception whose __str__ fails
// (or whose text is no valid UTF-8) is still reported, by its type.
inline std::string describe(const py::error_already_set& error) {
    std::string text;
    try {
        text = py::str(error.type().attr("__name__"));
    } catch (const std::exception&) {
        return "Python exception of a type without a name";
    }
    try {
        const std::string value = py::str(error.value());
        if (!value.empty())
            text += ": " + value;
    } catch (const std::exception&) {
        text += ": <str() of the exception failed>";
    }
    return text;
}

// The callable whose subscribe call runs on this thread, while the subscriber
// offers it the events already queued.
inline const PyObject*& subscribingCallable() {
    thread_local const PyObject* callable = nullptr;
    return callable;
}

class SubscribingScope {
public:
    explicit SubscribingScope(const PyRef& callable) : previous(subscribingCallable()) {
        subscribingCallable() = callable.get().ptr();
    }
    ~SubscribingScope() { subscribingCallable() = previous; }
    SubscribingScope(const SubscribingScope&) = delete;
    SubscribingScope& operator=(const SubscribingScope&) = delete;

private:
    const PyObject* const previous;
};

enum class CallbackKind { Listener, Polled };

// The subscriber argument of a callback (see CallbackSubscriber).
template <class T>
py::object callbackSubscriber(const std::weak_ptr<vek::qam::ps::Subscriber<T>>& owner,
                              vek::qam::ps::Subscriber<T>& delivering) {
    std::shared_ptr<vek::qam::ps::Subscriber<T>> stand = std::make_shared<CallbackSubscriber<T>>(owner, delivering);
    return py::cast(std::move(stand));
}

// What a subscription keeps of the subscriber it was made on: the
// application's object, or what a callback's stand-in refers to.
template <class T>
std::weak_ptr<vek::qam::ps::Subscriber<T>> ownerOf(const std::shared_ptr<vek::qam::ps::Subscriber<T>>& subscriber) {
    if (const auto* stand = dynamic_cast<const CallbackSubscriber<T>*>(subscriber.get()))
        return stand->ownerOf();
    return subscriber;
}

// A delivery when the interpreter is ending finds the lock refused (held()
// false), or the callable let go of, and is dropped: the event counts as
// delivered.
template <class T, CallbackKind kind>
struct EventAdapter {
    PyRef callable;
    std::weak_ptr<vek::qam::ps::Subscriber<T>> owner;

    void operator()(vek::qam::ps::Subscriber<T>& subscriber, const vek::qam::ps::DataEvent<T>& event) const {
        const CallbackGil gil;
        if (!gil.held() || !callable)
            return;
        try {
            std::shared_ptr<vek::qam::ps::DataEvent<T>> kept = std::make_shared<KeptDataEvent<T>>(event);
            callable.get()(callbackSubscriber(owner, subscriber), py::cast(std::move(kept)));
        } catch (py::error_already_set& error) {
            if (keptForTheWait(error)) {
                if constexpr (kind == CallbackKind::Polled)
                    throw vek::qam::ps::PollInterrupted();
                return;
            }
            if constexpr (kind == CallbackKind::Listener)
                std::cerr << "Exception occured in listener: " << describe(error) << std::endl;
        } catch (const std::exception& error) {
            if constexpr (kind == CallbackKind::Listener)
                std::cerr << "Exception occured in listener: " << error.what() << std::endl;
        }
    }
};

template <class T>
struct NotifierAdapter {
    PyRef callable;
    std::weak_ptr<vek::qam::ps::Subscriber<T>> owner;

    void operator()(vek::qam::ps::Subscriber<T>& subscriber) const {
        const CallbackGil gil;
        if (!gil.held() || !callable)
            return;
        try {
            callable.get()(callbackSubscriber(owner, subscriber));
        } catch (py::error_already_set& error) {
            if (subscribingCallable() == callable.get().ptr())
                throw;
            if (keptForTheWait(error))
                return;
            std::cerr << "Exception occurred in notifier: " << describe(error) << "\n";
        } catch (const std::exception& error) {
            if (subscribingCallable() == callable.get().ptr())
                throw;
            std::cerr << "Exception occurred in notifier: " << error.what() << "\n";
        }
    }
};

// The client that a data-access object's ref() returns, with that result held
// until the client call is done (the client may live only as long as it).
class DataAccessRef {
public:
    explicit DataAccessRef(const py::object& dataAccess) : holder(dataAccess.attr("ref")()) {
        if (holder.is_none())
            throw py::type_error("ref() of the data-access object returned None, not a DataAccessSync client");
        client = &holder.cast<vek::qam::rr::da::DataAccessSync&>();
    }
    vek::qam::rr::da::DataAccess& access() const { return *client; }

private:
    py::object holder;
    vek::qam::rr::da::DataAccessSync* client = nullptr;
};

// Owns a new entity that a Qam instance or a data-access client made; the raw
// pointer points at the type's interface.
template <class T>
std::shared_ptr<T> adopt(void* entity) {
    if (!entity)
        return nullptr;
    return std::shared_ptr<T>(static_cast<T*>(entity));
}

template <class S>
std::shared_ptr<S> shareSubscriber(std::unique_ptr<S> subscriber, const std::string& uri) {
    if (!subscriber)
        return nullptr;
    return std::shared_ptr<S>(subscriber.release(), SubscriberDelete{{}, {waitRulesOf(uri)}});
}

// What the waits of a subscriber Python holds need; a callback's stand-in
// waits as the subscriber it stands for.
template <class S>
SubscriberWaits waitsOf(const std::shared_ptr<S>& subscriber) {
    if (const auto* deleter = std::get_deleter<SubscriberDelete>(subscriber))
        return deleter->waits;
    return {};
}

template <class T>
SubscriberWaits waitsOf(const std::shared_ptr<vek::qam::ps::Subscriber<T>>& subscriber) {
    if (const auto* deleter = std::get_deleter<SubscriberDelete>(subscriber))
        return deleter->waits;
    if (const auto* stand = dynamic_cast<const CallbackSubscriber<T>*>(subscriber.get())) {
        if (const auto owner = stand->ownerOf().lock())
            return waitsOf(owner);
    }
    return {};
}

// The subscriber a subscribe function was given. Taken as its holder (the
// subscription keeps a weak reference to it); None is refused as a reference
// argument would be.
template <class T>
vek::qam::ps::Subscriber<T>& referenced(const std::shared_ptr<vek::qam::ps::Subscriber<T>>& subscriber) {
    if (!subscriber)
        throw py::reference_cast_error();
    return *subscriber;
}

// The events a read had taken when a signal handler raised go with what it
// raised, as its attribute `events`: taken from the middleware, they are
// nowhere else.
template <class E>
void keepTaken(py::error_already_set& interruption, const E& events) {
    if (events.empty())
        return;
    if (PyObject_SetAttrString(interruption.value().ptr(), "events", py::cast(events).ptr()) != 0)
        PyErr_Clear();  // an exception without attributes: the events go with the read
}

// The events a read had taken when something raised go with the exception
// as its attribute `events`, whatever raised it; called in a catch block.
template <class E>
[[noreturn]] void raiseWithTaken(const E& events) {
    try {
        throw;
    } catch (py::error_already_set& raised) {
        keepTaken(raised, events);
        throw;
    } catch (...) {
        if (!std::current_exception())
            throw;  // a forced unwind (the thread is being ended) must go on
        if (events.empty())
            throw;
        py::detail::try_translate_exceptions();
        py::error_already_set raised;
        keepTaken(raised, events);
        throw raised;
    }
}

template <class T>
std::string typeText(const char* prefix, const char* name, const char* suffix) {
    return std::string(prefix) + name + suffix;
}

}  // namespace detail

// Field accessors of a value class: "get" and "set" with the field's accessor
// name, docstrings "Return <field>" and "Set <field>". Doubles, bools, strings,
// numbers and enumerations convert through pybind11 as the accessor declares
// them.
template <class Cls, class E, class G, class S>
void defField(Cls& cls, const char* getName, const char* setName, const char* getDoc, const char* setDoc,
              G (E::*getter)() const, void (E::*setter)(S)) {
    cls.def(getName, getter, getDoc);
    cls.def(setName, setter, setDoc);
}

// A nested entity field (CommonSvParameters, PointingCorrection): the getter's
// view aliases the entity's own part; the setter copies the values of its
// argument, so None is refused before the entity sees it.
template <class Cls, class E, class V>
void defEntityField(Cls& cls, const char* getName, const char* setName, const char* getDoc, const char* setDoc,
                    std::shared_ptr<V> (E::*getter)() const, void (E::*setter)(const std::shared_ptr<V>&)) {
    cls.def(getName, getter, getDoc);
    cls.def(
        setName,
        [setter, setName](E& self, const std::shared_ptr<V>& value) {
            if (!value)
                throw py::type_error(std::string(setName) + "(): None given where an object is required");
            (self.*setter)(value);
        },
        setDoc);
}

}  // namespace vek::qam::bindings::ps

// QAM_PY_DEF_FIELD(Kind, cls, Entity, Accessor, field): the accessors of one
// field of a catalogue row. ENTITY fields refuse None; every other kind
// (DOUBLE, BOOL, STRING, ENUM, U32, I32, FLOAT, U8) converts as declared.
#define QAM_PY_DEF_FIELD(Kind, cls, Entity, Accessor, field) QAM_PY_DEF_FIELD_##Kind(cls, Entity, Accessor, field)
#define QAM_PY_DEF_PLAIN_FIELD(cls, Entity, Accessor, field)                                          \
    ::vek::qam::bindings::ps::defField(cls, "get" #Accessor, "set" #Accessor, "Return " #field, "Set " #field, \
                                       &Entity::get##Accessor, &Entity::set##Accessor)
#define QAM_PY_DEF_FIELD_ENTITY(cls, Entity, Accessor, field)                                               \
    ::vek::qam::bindings::ps::defEntityField(cls, "get" #Accessor, "set" #Accessor, "Return " #field, "Set " #field, \
                                             &Entity::get##Accessor, &Entity::set##Accessor)
#define QAM_PY_DEF_FIELD_DOUBLE QAM_PY_DEF_PLAIN_FIELD
#define QAM_PY_DEF_FIELD_BOOL QAM_PY_DEF_PLAIN_FIELD
#define QAM_PY_DEF_FIELD_STRING QAM_PY_DEF_PLAIN_FIELD
#define QAM_PY_DEF_FIELD_ENUM QAM_PY_DEF_PLAIN_FIELD
#define QAM_PY_DEF_FIELD_U32 QAM_PY_DEF_PLAIN_FIELD
#define QAM_PY_DEF_FIELD_I32 QAM_PY_DEF_PLAIN_FIELD
#define QAM_PY_DEF_FIELD_FLOAT QAM_PY_DEF_PLAIN_FIELD
#define QAM_PY_DEF_FIELD_U8 QAM_PY_DEF_PLAIN_FIELD

namespace pybind11::detail {

// A callable taking (<T>Subscriber, <T>DataEvent); None and non-callables do
// not match, so the call fails with TypeError.
template <class T>
struct type_caster<vek::qam::bindings::ps::EventCallback<T>> {
    PYBIND11_TYPE_CASTER(vek::qam::bindings::ps::EventCallback<T>,
                         const_name("Callable[[") + make_caster<vek::qam::ps::Subscriber<T>>::name + const_name(", ") +
                             make_caster<vek::qam::ps::DataEvent<T>>::name + const_name("], None]"));

    bool load(handle source, bool) {
        if (source.is_none() || !PyCallable_Check(source.ptr()))
            return false;
        value.callable = vek::qam::bindings::PyRef(reinterpret_borrow<object>(source));
        return true;
    }
    static handle cast(const vek::qam::bindings::ps::EventCallback<T>&, return_value_policy, handle) {
        return none().release();
    }
};

// A callable taking (<T>Subscriber); None and non-callables do not match.
template <class T>
struct type_caster<vek::qam::bindings::ps::NotifierCallback<T>> {
    PYBIND11_TYPE_CASTER(vek::qam::bindings::ps::NotifierCallback<T>,
                         const_name("Callable[[") + make_caster<vek::qam::ps::Subscriber<T>>::name +
                             const_name("], None]"));

    bool load(handle source, bool) {
        if (source.is_none() || !PyCallable_Check(source.ptr()))
            return false;
        value.callable = vek::qam::bindings::PyRef(reinterpret_borrow<object>(source));
        return true;
    }
    static handle cast(const vek::qam::bindings::ps::NotifierCallback<T>&, return_value_policy, handle) {
        return none().release();
    }
};

}  // namespace pybind11::detail

namespace vek::qam::bindings::ps {

// Registers the eight classes of T in m. Fields::def(cls) registers the field
// accessors on the value class (getter, then setter, field by field).
//
// Each class is created and given all its members before the next one, so a
// signature names a companion by its Python class only when that class is
// registered before the member: the value's static functions, registered
// first, name the subscriber, publisher, filter and event classes by their
// C++ types.
template <class T, class Fields>
void bindDataType(py::module_ m, const char* name) {
    using namespace vek::qam::ps;
    using Milliseconds = std::chrono::milliseconds;
    using Events = std::vector<std::shared_ptr<DataEvent<T>>>;
    using Values = std::vector<std::shared_ptr<T>>;
    using Properties = vek::qam::Qam::Properties;
    using QosList = vek::qam::Qam::PsQosList;
    namespace d = detail;

    const std::string type = name;
    py::class_<T, std::shared_ptr<T>> value(m, type.c_str());
    // The value.
    Fields::def(value);
    value.def(
        "clone", [](const T& self) { return std::shared_ptr<T>(self.clone()); }, "Create clone of this instance");
    value.def(
        "cloneKey", [](const T& self) { return std::shared_ptr<T>(self.cloneKey()); },
        "Create clone of this instance, only key fields are copied");
    value.def(
        "keyEquals", [](const T& self, const T& other) { return self.keyEquals(other); },
        "Test equality of key with another instance and return boolean result");
    value.def(
        "hasKey", [](const T& self) { return self.hasKey(); }, "Check whether entity has a key");
    value.def(
        "_internalReadDa",
        [](T& self, const py::object& dataAccess, vek::qam::rr::da::SampleInfo& sampleInfo) {
            const d::DataAccessRef client(dataAccess);
            client.access().read(static_cast<vek::qam::ps::DataEntityBase&>(self), sampleInfo);
        },
        "read instance value trough DataAccess client");
    value.def(
        "_internalWriteDa",
        [](T& self, const py::object& dataAccess) {
            const d::DataAccessRef client(dataAccess);
            client.access().write(static_cast<vek::qam::ps::DataEntityBase&>(self));
        },
        "write instance value trough DataAccess client");

    // The factories create and register the entity in the middleware core,
    // whose event thread may be waiting for the interpreter lock in a listener.
    const auto getSubscriber = [](ZocFactory& factory, const std::string& uri, const QosList& qos,
                                  const Properties& properties) {
        const EntityMaking making;
        return d::shareSubscriber(
            withoutGil([&] { return factory.template getSubscriber<T>(uri, qos, properties); }), uri);
    };
    const auto getPublisher = [](ZocFactory& factory, const std::string& uri, const QosList& qos,
                                 const Properties& properties) {
        const EntityMaking making;
        auto publisher = owned(withoutGil([&] { return factory.template getPublisher<T>(uri, qos, properties); }));
        if (publisher)
            checkWaitsWithSignals(*publisher);
        return publisher;
    };
    const auto getMrvSubscriber = [](ZocFactory& factory, const std::string& uri, const QosList& qos,
                                     const Properties& properties) {
        const EntityMaking making;
        return d::shareSubscriber(
            withoutGil([&] { return factory.template getMrvSubscriber<T>(uri, qos, properties); }), uri);
    };
    const char* const subscriberDoc = "Factory method, returning new instance of the Subscriber";
    const char* const publisherDoc = "Factory method, returning new instance of the Publisher";
    const char* const mrvSubscriberDoc = "Factory method, returning new instance of the MrvSubscriber";
    value.def_static(
        "staticGetSubscriber",
        [getSubscriber](ZocFactory& factory, const Uri& uri, const QosList& qos, const Properties& properties) {
            return getSubscriber(factory, uri.string(), qos, properties);
        },
        subscriberDoc);
    value.def_static("staticGetSubscriber", getSubscriber, subscriberDoc);
    value.def_static(
        "staticGetPublisher",
        [getPublisher](ZocFactory& factory, const Uri& uri, const QosList& qos, const Properties& properties) {
            return getPublisher(factory, uri.string(), qos, properties);
        },
        publisherDoc);
    value.def_static("staticGetPublisher", getPublisher, publisherDoc);
    value.def_static(
        "staticGetMrvSubscriber",
        [getMrvSubscriber](ZocFactory& factory, const Uri& uri, const QosList& qos, const Properties& properties) {
            return getMrvSubscriber(factory, uri.string(), qos, properties);
        },
        mrvSubscriberDoc);
    value.def_static("staticGetMrvSubscriber", getMrvSubscriber, mrvSubscriberDoc);
    value.def_static(
        "staticGetDataEventFilter", [] { return std::make_unique<DataEventFilter<T>>(); },
        "Factory method, returning new instance of DataEventFilter");
    value.def_static(
        "staticCreateDataEntity",
        [](vek::qam::Qam& qam) {
            const std::string library = QamTypeTraits<T, true>::libraryName;
            const std::string typeName = QamTypeTraits<T, true>::name;
            return d::adopt<T>(qam.createDataEntity(library, typeName));
        },
        "Create new instance of the DataEntity");
    value.def_static(
        "staticCreateDataEntityDa",
        [](const py::object& dataAccess) {
            const d::DataAccessRef client(dataAccess);
            const std::string library = QamTypeTraits<T, true>::libraryName;
            const std::string typeName = QamTypeTraits<T, true>::name;
            return d::adopt<T>(client.access().createDataEntity(library, typeName));
        },
        py::return_value_policy::take_ownership, "Create new instance of the DataEntity trough DataAccess client");
    value.def_static(
        "staticMakeVector", [] { return Values(); }, "Return new empty vector container for DataEntity");

    // The subscriber takes its mutexes to register, and its event thread may
    // hold them while a listener waits for the interpreter lock: subscribe
    // without it, on a copy of the filter. A forked child's thread would wait
    // for them for good.
    value.def_static(
        "staticSubscribe",
        [](const std::shared_ptr<Subscriber<T>>& self, const DataEventFilter<T>& selection, EventCallback<T> callback) {
            refuseUseInForkedChild();
            Subscriber<T>& subscriber = d::referenced(self);
            const DataEventFilter<T> copy(selection);
            d::EventAdapter<T, d::CallbackKind::Polled> adapter{callback.callable, d::ownerOf(self)};
            return gilFree(withoutGil([&] { return subscriber.subscribe(copy, adapter); }));
        },
        "Subscribe to events to be polled");
    value.def_static(
        "staticSubscribeAsync",
        [](const std::shared_ptr<Subscriber<T>>& self, const DataEventFilter<T>& selection, EventCallback<T> callback) {
            refuseUseInForkedChild();
            Subscriber<T>& subscriber = d::referenced(self);
            const DataEventFilter<T> copy(selection);
            typename Subscriber<T>::Callback adapter =
                d::EventAdapter<T, d::CallbackKind::Listener>{callback.callable, d::ownerOf(self)};
            return gilFree(withoutGil([&] { return subscriber.subscribeAsync(copy, std::move(adapter)); }));
        },
        "Subscribe to events asynchronously");
    value.def_static(
        "staticSubscribeAsyncNotifier",
        [](const std::shared_ptr<Subscriber<T>>& self, const DataEventFilter<T>& selection,
           NotifierCallback<T> callback) {
            refuseUseInForkedChild();
            Subscriber<T>& subscriber = d::referenced(self);
            const DataEventFilter<T> copy(selection);
            typename Subscriber<T>::Notifier adapter = d::NotifierAdapter<T>{callback.callable, d::ownerOf(self)};
            const d::SubscribingScope scope(callback.callable);
            return gilFree(withoutGil([&] { return subscriber.subscribeAsync(copy, std::move(adapter)); }));
        },
        "Subscribe to new data events asynchronously");

    // Instance publisher; a publisher offers these through its Python base.
    py::class_<InstancePublisher<T>, Owned<InstancePublisher<T>>> instancePublisher(
        m, (type + "InstancePublisher").c_str());
    instancePublisher.def(
        "createDataEntity", [](InstancePublisher<T>& self) { return self.createDataEntity(); },
        (std::string("Create new ") + type + " instance").c_str());
    instancePublisher.def(
        "close", [](InstancePublisher<T>& self) { closeUnlessInherited(self); }, py::call_guard<GilRelease>(),
        "Close this instance of the publisher");
    instancePublisher.def(
        "publish",
        [](InstancePublisher<T>& self, const T& data, const Milliseconds& timeout) {
            refuseUseInForkedChild();
            self.publish(data, timeout);
        },
        py::call_guard<GilRelease>(), "Publish data instance or raise TimeoutException on timeout");
    instancePublisher.def(
        "publishWithTimestamp",
        [](InstancePublisher<T>& self, double timestamp, const T& data, const Milliseconds& timeout) {
            refuseUseInForkedChild();
            self.publish(timestamp, data, timeout);
        },
        py::call_guard<GilRelease>(),
        "Publish data instance with user supplied timestamp or raise TimeoutException on timeout");
    instancePublisher.def(
        "getQam", [](const InstancePublisher<T>& self) { return self.getQam(); },
        py::call_guard<GilRelease>(), "Return reference to the corresponding QAM instance");

    py::class_<Publisher<T>, InstancePublisher<T>, Owned<Publisher<T>>> publisher(m, (type + "Publisher").c_str(),
                                                                                 py::multiple_inheritance());
    publisher.def(
        "createInstancePublisher",
        [](Publisher<T>& self, const T& instance) {
            return owned(withoutGil([&] { return self.createInstancePublisher(instance); }));
        },
        (std::string("Create new instance of the Instance Publisher for ") + type).c_str());

    // Data event.
    py::class_<DataEvent<T>, std::shared_ptr<DataEvent<T>>> dataEvent(m, (type + "DataEvent").c_str());
    dataEvent.def(
        "hasValidData", [](const DataEvent<T>& self) { return self.hasValidData(); },
        "Return indication whether event instance holds valid data");
    dataEvent.def(
        "getInstanceState", [](const DataEvent<T>& self) { return self.getInstanceState(); },
        "Return instance state");
    dataEvent.def(
        "getInstanceEvent", [](const DataEvent<T>& self) { return self.getInstanceEvent(); },
        "Return instance event");
    const auto eventData = [](const DataEvent<T>& self) { return std::shared_ptr<T>(self.getData()); };
    dataEvent.def("getData", eventData, "Return data instance");
    dataEvent.def(
        "getSourceTimestamp", [](const DataEvent<T>& self) { return self.getSourceTimestamp(); },
        "Return sample timestamp");
    dataEvent.def_property_readonly("data", eventData, "Data property");
    dataEvent.def_property_readonly(
        "event", [](const DataEvent<T>& self) { return self.getInstanceEvent(); }, "Event property");
    dataEvent.def_property_readonly(
        "state", [](const DataEvent<T>& self) { return self.getInstanceState(); }, "State property");
    dataEvent.def_property_readonly(
        "sourceTimestamp", [](const DataEvent<T>& self) { return self.getSourceTimestamp(); },
        "SourceTimestamp property");

    // Event filter: a setter changes the filter in place and returns a copy
    // of it (as a new Python object; a property assignment drops it).
    py::class_<DataEventFilter<T>, std::unique_ptr<DataEventFilter<T>>> filter(m, (type + "DataEventFilter").c_str());
    const auto setInstance = [](DataEventFilter<T>& self, const std::shared_ptr<T>& instance) {
        self.setInstance(instance);
        return DataEventFilter<T>(self);
    };
    const auto setInstanceState = [](DataEventFilter<T>& self, InstanceState state) {
        self.setInstanceState(state);
        return DataEventFilter<T>(self);
    };
    const auto setInstanceEvents = [](DataEventFilter<T>& self, const std::set<InstanceEvent>& events) {
        self.setInstanceEvents(events);
        return DataEventFilter<T>(self);
    };
    const auto getInstance = [](const DataEventFilter<T>& self) { return std::shared_ptr<T>(self.getInstance()); };
    const auto getInstanceState = [](const DataEventFilter<T>& self) { return self.getInstanceState(); };
    const auto getInstanceEvents = [](const DataEventFilter<T>& self) { return self.getInstanceEvents(); };
    filter.def("setInstance", setInstance, "Set filter instance");
    filter.def("setInstanceState", setInstanceState, "Set filter instance state");
    filter.def("setInstanceEvents", setInstanceEvents, "Set filter instance events");
    filter.def("getInstance", getInstance, "Return filter instance");
    filter.def("getInstanceState", getInstanceState, "Return filter instance state");
    filter.def("getInstanceEvents", getInstanceEvents, "Return Filter instance events");
    filter.def_property("instance", getInstance, setInstance, "Topic instance property");
    filter.def_property("state", getInstanceState, setInstanceState, "Instance state property");
    filter.def_property("events", getInstanceEvents, setInstanceEvents, "Instance events property");

    // Loaned entity: every loan reaches Python guarded (GuardedLoan), so a
    // view of the loaned sample keeps the loan open, and close gives it back
    // only once no view is left. Giving it back waits for the reader, whose
    // lock a delivering thread holds while it waits for the interpreter lock:
    // the loan gives it back without the interpreter lock, whether closed,
    // dropped or left by its last view.
    py::class_<LoanedDataEntity<T>, std::shared_ptr<LoanedDataEntity<T>>> loaned(
        m, (type + "LoanedDataEntity").c_str());
    loaned.def(
        "getData",
        [](const std::shared_ptr<LoanedDataEntity<T>>& self) {
            if (auto* guarded = dynamic_cast<PythonLoan<T>*>(self.get()))
                return guarded->view();
            return std::shared_ptr<T>(self, &self->getData());
        },
        "Return loaned data entity");
    loaned.def(
        "close", [](LoanedDataEntity<T>& self) { closeUnlessInherited(self); }, "Close and shutdown this instance");

    // Subscriber.
    py::class_<Subscriber<T>, std::shared_ptr<Subscriber<T>>> subscriber(m, (type + "Subscriber").c_str());
    subscriber.def("close", [](const std::shared_ptr<Subscriber<T>>& self) {
        const std::shared_ptr<std::atomic<bool>> closing = d::waitsOf(self).closing;
        const bool wasClosing = closing->exchange(true);
        try {
            withoutGil([&] { closeUnlessInherited(*self); });
        } catch (...) {
            // A refused close (from the subscriber's own callback) leaves it
            // open, and its later waits whole.
            closing->store(wasClosing);
            throw;
        }
    });
    // A middleware may make the entity under a lock that a delivering thread
    // holds while its callback waits for the interpreter lock.
    subscriber.def(
        "createDataEntity", [](Subscriber<T>& self) { return withoutGil([&] { return self.createDataEntity(); }); },
        "Create new data entity");
    subscriber.def(
        "read", [](Subscriber<T>& self, std::size_t maxSamples) { return self.read(maxSamples); },
        py::call_guard<GilRelease>(), "read up to given number of samples, 0 = read all");
    subscriber.def(
        "readInstance", [](Subscriber<T>& self, const T& instance) { return self.readInstance(instance); },
        py::call_guard<GilRelease>(), "read instance");
    subscriber.def(
        "readInstanceValue",
        [](Subscriber<T>& self, const T& instance, T& result) { return self.readInstance(instance, result); },
        py::call_guard<GilRelease>(), "read instance value");
    subscriber.def(
        "loanedRead", [](Subscriber<T>& self) { return PythonLoan<T>::guard(self.loanedRead()); },
        py::call_guard<GilRelease>(), "loaned read");
    subscriber.def(
        "loanedReadInstance",
        [](Subscriber<T>& self, T& instance) { return PythonLoan<T>::guard(self.loanedReadInstance(instance)); },
        py::call_guard<GilRelease>(), "loaned read instance");
    // The subscriber matches events against the filter while another Python
    // thread may change it: it reads a copy. The waits of a read, a poll and a
    // most-recent read go in slices open to signals on the main thread
    // (waitLikeTheMiddleware); each slice hands over what it took, so a
    // signal between two loses nothing.
    subscriber.def(
        "readDataEvents",
        [](const std::shared_ptr<Subscriber<T>>& self, const DataEventFilter<T>& selection, std::size_t maxEvents,
           const Milliseconds& timeout) {
            const DataEventFilter<T> copy(selection);
            const SubscriberWaits waits = d::waitsOf(self);
            const WaitRules& rules = waits.rules;
            Events events;
            try {
                const AtClose atClose = rules.closeEndsWaits ? AtClose::returns : AtClose::runsToItsEnd;
                waitLikeTheMiddleware(timeout, atClose, *waits.closing, [&](Milliseconds slice) {
                    const auto began = std::chrono::system_clock::now();
                    self->readDataEvents(copy, events, maxEvents == 0 ? 0 : maxEvents - events.size(), slice);
                    const bool counted = maxEvents != 0 && events.size() >= maxEvents;
                    return counted || endedBeforeItsTime(began, slice, rules);
                });
            } catch (...) {
                d::raiseWithTaken(events);
            }
            return events;
        },
        "read data events");
    subscriber.def(
        "poll",
        [](const std::shared_ptr<Subscriber<T>>& self, std::size_t maxEvents, const Milliseconds& timeout) {
            const SubscriberWaits waits = d::waitsOf(self);
            const WaitRules& rules = waits.rules;
            const bool countBoundsTheCall = maxEvents != 0 && !rules.pollCountBoundsEachTake;
            const AtClose atClose = rules.closeEndsWaits ? AtClose::returns : AtClose::runsToItsEnd;
            std::size_t delivered = 0;
            waitLikeTheMiddleware(timeout, atClose, *waits.closing, [&](Milliseconds slice) {
                const auto began = std::chrono::system_clock::now();
                delivered += self->poll(countBoundsTheCall ? maxEvents - delivered : maxEvents, slice);
                return (countBoundsTheCall && delivered >= maxEvents) || endedBeforeItsTime(began, slice, rules);
            });
            return delivered;
        },
        "synchronous poll for events");

    py::class_<MrvSubscriber<T>, std::shared_ptr<MrvSubscriber<T>>> mrvSubscriber(m, (type + "MrvSubscriber").c_str());
    mrvSubscriber.def(
        "close", [](MrvSubscriber<T>& self) { withoutGil([&] { closeUnlessInherited(self); }); },
        "close MRV subscriber and release all resources");
    // Each slice is a most-recent read of its own, which waits that slice and
    // returns the values held at its end: the last one's are those of the
    // whole wait.
    mrvSubscriber.def(
        "readMostRecent",
        [](const std::shared_ptr<MrvSubscriber<T>>& self, const Milliseconds& timeout) {
            const SubscriberWaits waits = d::waitsOf(self);
            const AtClose atClose = waits.rules.closeEndsWaits ? AtClose::raises : AtClose::runsToItsEnd;
            std::vector<std::shared_ptr<T>> latest;
            waitLikeTheMiddleware(timeout, atClose, *waits.closing, [&](Milliseconds slice) {
                latest = self->readMostRecent(slice);
                return false;
            });
            return latest;
        },
        "read most recent values");
}

}  // namespace vek::qam::bindings::ps
