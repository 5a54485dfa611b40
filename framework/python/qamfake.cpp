// Test-only module: a recording Qam instance for the URI scheme "fake". It
// remembers what each factory call received, answers with null (or with the
// QamException it was told to throw), can hold a call until released (to
// show that other Python threads run meanwhile) and serves a recording
// server. Tests see the factory templates of the Python modules from the
// core's side with it.
#include "qam/python/QamBindings.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "qam/QamException.h"
#include "qam/ZocFactory.h"
#include "qam/rr/Server.h"

namespace py = pybind11;
namespace qam = vek::qam;

namespace {

// Stands in for a middleware core so tests can watch what reaches it. Each factory override goes
// through record, which stores a Call under one mutex, counts the entry and wakes waiters, then
// may park while blocking is set, and finally throws the configured failure or returns null.
// Servers it hands out report registrations back to this instance, which keeps the registered
// entities alive until reset or dropEntitiesOnThread. Tests call block before a factory call, wait
// with waitEntered until the call arrives, then call release; failWith makes later calls and
// registrations throw, and reset clears all state. instance creates the one fake and registers it
// for the scheme fake.
struct Call {
    std::string kind, libraryName, typeName, uri;
    qam::Qam::Properties properties;
    // Only the length of the QoS list is kept, not its entries.
    std::size_t qosCount = 0;
};

struct Registration {
    std::string service, libraryName, typeName;
};

class FakeQam;

class FakeServer : public qam::rr::Server {
public:
    explicit FakeServer(FakeQam& owner) : owner_(owner) {}
    void registerService(const std::string& service, const std::shared_ptr<qam::rr::RrEntity>& entity,
                         const std::string& libraryName, const std::string& typeName) override;

private:
    // A reference without ownership; the FakeQam made by instance() is held by a function-local
    // static, so it stays alive for the whole process.
    FakeQam& owner_;
};

class FakeQam : public qam::Qam {
public:
    FakeQam() : Qam("fake") {}

    void* getPublisher(const std::string& lib, const std::string& type, const std::string& uri,
                       const PsQosList& qos, const Properties& properties) override {
        return record("getPublisher", lib, type, uri, qos.size(), properties);
    }
    void* getSubscriber(const std::string& lib, const std::string& type, const std::string& uri,
                        const PsQosList& qos, const Properties& properties) override {
        return record("getSubscriber", lib, type, uri, qos.size(), properties);
    }
    void* getMrvSubscriber(const std::string& lib, const std::string& type, const std::string& uri,
                           const PsQosList& qos, const Properties& properties) override {
        return record("getMrvSubscriber", lib, type, uri, qos.size(), properties);
    }
    void* getClient(const std::string& lib, const std::string& type, std::string uri, const RrQosList& qos,
                    const Properties& properties) override {
        return record("getClient", lib, type, uri, qos.size(), properties);
    }
    void* createDataEntity(const std::string& lib, const std::string& type) override {
        return record("createDataEntity", lib, type, "", 0, {});
    }
    std::shared_ptr<qam::rr::Server> getServer(const std::string& uri) override {
        record("getServer", "", "", uri, 0, {});
        // Each call makes a new FakeServer, but every one of them reports into this same instance.
        return std::make_shared<FakeServer>(*this);
    }

    // The call is recorded and counted before any wait, so waitEntered can see a call that is
    // still held. The failure is checked after the wait, so a failWith issued while the call is
    // parked still applies. Returning nullptr makes the ZocFactory templates yield empty
    // unique_ptrs.
    void* record(const char* kind, const std::string& lib, const std::string& type, const std::string& uri,
                 std::size_t qosCount, const Properties& properties) {
        std::unique_lock lock(mutex_);
        calls_.push_back(Call{kind, lib, type, uri, properties, qosCount});
        ++entered_;
        changed_.notify_all();
        // The wait gives up mutex_ while parked, so block, release, calls and waitEntered on other
        // threads can still proceed.
        changed_.wait(lock, [this] { return !blocking_; });
        if (!failure_.empty())
            throw qam::QamException(failure_);
        return nullptr;
    }

    void registered(const std::string& service, const std::shared_ptr<qam::rr::RrEntity>& entity,
                    const std::string& lib, const std::string& type) {
        std::lock_guard lock(mutex_);
        // The registration is listed even when it then throws; its entity is kept only when no
        // failure is set.
        registrations_.push_back(Registration{service, lib, type});
        if (!failure_.empty())
            throw qam::QamException(failure_);
        // Holding the shared_ptr keeps the service implementation alive, as a real server keeps it
        // for as long as it serves.
        entities_.push_back(entity);
    }

    py::list calls() {
        std::lock_guard lock(mutex_);
        py::list result;
        for (const auto& c : calls_) {
            py::dict d;
            d["kind"] = c.kind;
            d["libraryName"] = c.libraryName;
            d["typeName"] = c.typeName;
            d["uri"] = c.uri;
            d["properties"] = c.properties;
            d["qosCount"] = c.qosCount;
            result.append(d);
        }
        return result;
    }

    py::list registrations() {
        std::lock_guard lock(mutex_);
        py::list result;
        for (const auto& r : registrations_) {
            py::dict d;
            d["service"] = r.service;
            d["libraryName"] = r.libraryName;
            d["typeName"] = r.typeName;
            result.append(d);
        }
        return result;
    }

    // Drops what the fake recorded and kept; the kept service entities go
    // with the GIL held by the caller.
    void reset() {
        std::vector<std::shared_ptr<qam::rr::RrEntity>> entities;
        {
            std::lock_guard lock(mutex_);
            calls_.clear();
            registrations_.clear();
            // The entities are swapped out under the lock so that their destructors run after
            // mutex_ is unlocked, at the end of reset.
            entities.swap(entities_);
            failure_.clear();
            blocking_ = false;
            entered_ = 0;
        }
        // Wakes any call parked in record, since blocking_ is now false.
        changed_.notify_all();
    }

    // Lets the kept service entities go on a thread of their own that does
    // not hold the GIL, as a middleware thread would; waits without the GIL.
    void dropEntitiesOnThread() {
        std::vector<std::shared_ptr<qam::rr::RrEntity>> entities;
        {
            std::lock_guard lock(mutex_);
            entities.swap(entities_);
        }
        // The GIL must be released before the join: a destructor on the new thread that needs the
        // GIL would otherwise wait forever on this thread.
        py::gil_scoped_release release;
        std::thread([kept = std::move(entities)]() mutable { kept.clear(); }).join();
    }

    void failWith(const std::string& text) {
        std::lock_guard lock(mutex_);
        failure_ = text;
    }

    void block() {
        std::lock_guard lock(mutex_);
        blocking_ = true;
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            blocking_ = false;
        }
        changed_.notify_all();
    }

    // Waits (without the GIL) until count calls have entered the fake.
    bool waitEntered(std::size_t count, std::chrono::milliseconds timeout) {
        // Waiting while holding the GIL would stop the other Python threads from ever reaching the
        // fake.
        py::gil_scoped_release release;
        std::unique_lock lock(mutex_);
        // entered_ counts every call since the last reset, not only the calls made since block.
        // For example, with one earlier call, waitEntered(2, 100ms) returns true as soon as one
        // more call enters, and false if 100 ms pass first.
        return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<Registration> registrations_;
    std::vector<std::shared_ptr<qam::rr::RrEntity>> entities_;
    std::string failure_;
    bool blocking_ = false;
    std::size_t entered_ = 0;
};

void FakeServer::registerService(const std::string& service, const std::shared_ptr<qam::rr::RrEntity>& entity,
                                 const std::string& libraryName, const std::string& typeName) {
    owner_.registered(service, entity, libraryName, typeName);
}

// A carrier whose raise() returns instead of throwing (a faulty carrier).
class ReturningCarrier : public vek::qam::bindings::QamPythonExceptionObject {
public:
    void raise() const override {}
};

std::shared_ptr<FakeQam> instance() {
    // The static is initialised only once, even with concurrent callers, so registerMiddleware
    // runs a single time. The creator captures q, so every lookup of "fake" returns this same
    // instance.
    static const auto fake = [] {
        auto q = std::make_shared<FakeQam>();
        qam::ZocFactory::registerMiddleware("fake", [q] { return std::static_pointer_cast<qam::Qam>(q); });
        return q;
    }();
    return fake;
}

}  // namespace

PYBIND11_MODULE(qamfake, m) {
    m.doc() = "Recording Qam instance for the URI scheme fake (tests only)";
    // Naming qam::Qam as the base requires that type to be registered with pybind11 already when
    // this module is imported.
    py::class_<FakeQam, qam::Qam, std::shared_ptr<FakeQam>>(m, "FakeQam")
        .def("calls", &FakeQam::calls)
        .def("registrations", &FakeQam::registrations)
        .def("reset", &FakeQam::reset)
        .def("failWith", &FakeQam::failWith)
        .def("dropEntitiesOnThread", &FakeQam::dropEntitiesOnThread)
        .def("block", &FakeQam::block)
        .def("release", &FakeQam::release)
        .def("waitEntered", &FakeQam::waitEntered);
    m.def("returningCarrier", [] {
        return vek::qam::bindings::QamPythonExceptionObjectPtr(std::make_unique<ReturningCarrier>());
    });
    m.def("instance", &instance, "The fake, registered for the scheme fake on first use");
}
