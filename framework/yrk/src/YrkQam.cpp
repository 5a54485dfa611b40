/*
 * Provides the "yrk" middleware. It registers itself with ZocFactory when the library loads, and
 * it passes client, publisher and subscriber registrations to a shared YrkCore, which owns the
 * ZeroMQ context. Instances must come from create, which starts the core after construction and
 * gives the object the shared ownership that shared_from_this needs. Request-reply servers are
 * cached, one per URI authority, and replaced once closed. An adapter exposes them through the
 * generic Server interface. Destruction drops the cached servers before it stops the core.
 */
#include "qam/YrkQam.h"

#include <climits>
#include <map>
#include <mutex>

#include "YrkCore.h"
#include "qam/ZocFactory.h"
#include "qam/rr/ClosableServer.h"
#include "qam/rr/Server.h"
#include "qam/rr/YrkServer.h"
#include "qam/util/Properties.h"

namespace vek::qam {

// The core is shared because the servers and sockets made through it may outlive a single call.
// The servers map is guarded by serversMutex.
struct YrkQam::Impl {
    std::shared_ptr<detail::YrkCore> core;
    std::mutex serversMutex;
    // Declared last so servers close before the core goes.
    std::map<std::string, std::shared_ptr<rr::YrkServer>> servers;
};

namespace {

using ClientFactory = void* (*)(const Uri&, const Qam::RrQosList&, const Qam::Properties&,
                                const std::shared_ptr<YrkQam>&);
using PubSubFactory = void* (*)(const Uri&, const Qam::PsQosList&, const Qam::Properties&,
                                const std::shared_ptr<YrkQam>&);

// Makes "yrk" known to ZocFactory as soon as this library is loaded.
const bool registered = [] {
    // The registered factory goes through create, so every instance it makes has a started core.
    ZocFactory::registerMiddleware("yrk", [] { return std::static_pointer_cast<Qam>(YrkQam::create()); });
    return true;
}();

}  // namespace

// The constructor only builds the core and create starts it, so the object is owned by a
// shared_ptr before anything runs.
std::shared_ptr<YrkQam> YrkQam::create(Properties defaults) {
    std::shared_ptr<YrkQam> qam(new YrkQam(std::move(defaults)));
    qam->impl_->core->start();
    return qam;
}

YrkQam::YrkQam(Properties defaults) : Qam("yrk", std::move(defaults)), impl_(std::make_unique<Impl>()) {
    const Properties properties = getDefaultProperties();
    detail::YrkCore::QueueLimits limits;
    // A value that is negative or above INT_MAX keeps the core's own default. For example, -1 or
    // 3000000000 falls back, while 500 is used as given.
    auto limit = [&](const char* key, int fallback) {
        const long value = util::getLongProperty(properties, key, fallback);
        return value < 0 || value > INT_MAX ? fallback : static_cast<int>(value);
    };
    limits.publication = limit(publicationQueueLimitKey, limits.publication);
    limits.subscription = limit(subscriptionQueueLimitKey, limits.subscription);
    impl_->core = std::make_shared<detail::YrkCore>(limits);
}

// The map's references to the servers are released under the lock before the core stops. A server
// that a caller still holds is not destroyed here.
YrkQam::~YrkQam() {
    {
        std::lock_guard lock(impl_->serversMutex);
        impl_->servers.clear();
    }
    impl_->core->stop();
}

zmq::context_t& YrkQam::context() { return impl_->core->context(); }

std::unique_ptr<zmq::socket_t> YrkQam::createDealer() {
    // Creating and registering are refused in a forked child. The unregister methods skip this
    // check, so teardown still goes through.
    impl_->core->refuseInForkedChild();
    return impl_->core->createDealer();
}

bool YrkQam::onEventThread() const { return impl_->core->onEventThread(); }

bool YrkQam::noteClientSend() { return impl_->core->noteClientSend(); }

void YrkQam::registerClient(const std::string& identity, const Uri& uri, std::weak_ptr<EventsHandler> handler,
                            const Properties&) {
    impl_->core->refuseInForkedChild();
    impl_->core->registerClient(identity, uri, std::move(handler));
}

void YrkQam::unregisterClient(const std::string& identity, std::weak_ptr<EventsHandler> handler,
                              std::shared_ptr<zmq::socket_t> registeredSocket) {
    impl_->core->unregisterClient(identity, std::move(handler), std::move(registeredSocket));
}

std::shared_ptr<PublicationSocket> YrkQam::registerPublisher(const std::string& endpoint, const std::string& identity,
                                                             std::weak_ptr<EventsHandler>& handler,
                                                             const Properties&) {
    impl_->core->refuseInForkedChild();
    return impl_->core->registerPublisher(endpoint, identity, handler);
}

void YrkQam::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                 std::weak_ptr<EventsHandler>& handler) {
    impl_->core->unregisterPublisher(endpoint, identity, handler);
}

void YrkQam::registerSubscriber(const Uri& uri, const std::string& topicIdFrame,
                                std::weak_ptr<EventsHandler>& handler) {
    impl_->core->refuseInForkedChild();
    impl_->core->registerSubscriber(uri, topicIdFrame, handler);
}

void YrkQam::unregisterSubscriber(std::shared_ptr<zmq::socket_t>& socket, std::weak_ptr<EventsHandler>& handler) {
    impl_->core->unregisterSubscriber(socket, handler);
}

// Servers are keyed by authority (host and port), so URIs that differ only in path share one
// server. The lock keeps two callers from both creating one. A closed entry is dropped and
// replaced by a new server bound at the same authority.
std::shared_ptr<rr::YrkServer> YrkQam::getServer(const Uri& uri) {
    impl_->core->refuseInForkedChild();
    const std::string authority = uri.authority();
    std::lock_guard lock(impl_->serversMutex);
    auto& server = impl_->servers[authority];
    if (!server || server->closed()) {
        server.reset();
        server = std::make_shared<rr::YrkServer>(shared_from_this(), context(), authority);
    }
    return server;
}

namespace {

// Keeps the YRK server alive for as long as a caller holds the interface.
class YrkRrServer : public rr::Server, public rr::ClosableServer {
public:
    // Holds the server by shared_ptr and reorders registerService's arguments into YrkServer's
    // library, type and service order.
    explicit YrkRrServer(std::shared_ptr<rr::YrkServer> server) : server_(std::move(server)) {}
    void registerService(const std::string& service, const std::shared_ptr<rr::RrEntity>& entity,
                         const std::string& libraryName, const std::string& typeName) override {
        server_->registerService(libraryName, typeName, service, entity);
    }
    void close() override { server_->close(); }

private:
    std::shared_ptr<rr::YrkServer> server_;
};

}  // namespace

// Each call wraps the cached server for that authority in a new adapter, so several adapters may
// share one server.
std::shared_ptr<rr::Server> YrkQam::getServer(const std::string& uri) {
    return std::make_shared<YrkRrServer>(getServer(Uri(uri)));
}

// fn is cast to the factory signature without any check, so the caller must pass a function of
// exactly that type. The factory gets this object as a shared_ptr to YrkQam.
void* YrkQam::callPubSubFactory(void* fn, const std::string& uri, const PsQosList& qos,
                                const Properties& properties) {
    auto self = std::static_pointer_cast<YrkQam>(shared_from_this());
    return reinterpret_cast<PubSubFactory>(fn)(Uri(uri), qos, properties, self);
}

void* YrkQam::callClientFactory(void* fn, const std::string& uri, const RrQosList& qos,
                                const Properties& properties) {
    auto self = std::static_pointer_cast<YrkQam>(shared_from_this());
    return reinterpret_cast<ClientFactory>(fn)(Uri(uri), qos, properties, self);
}

}  // namespace vek::qam
