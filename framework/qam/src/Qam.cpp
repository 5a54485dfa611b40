/*
 * Holds a middleware name and default properties, and finds generated factory functions in
 * plug-ins by names built from the middleware, the factory kind, the library and the type. The
 * base implementations of getServer, callPubSubFactory and callClientFactory throw a QamException
 * naming the middleware. Data entities are created here directly by calling the found function.
 * Default properties are guarded by a mutex and handed out as copies.
 */
#include "qam/Qam.h"

#include "DefaultLogging.h"
#include "qam/QamException.h"
#include "qam/rr/Server.h"
#include "qam/util/PluginLoader.h"

namespace vek::qam {

Qam::Qam(std::string middleware, Properties defaults)
    : middleware_(std::move(middleware)), defaults_(std::move(defaults)) {
    // Runs for every core constructed; the logging setup itself happens once per process.
    detail::installDefaultLogging();
}

Qam::~Qam() = default;

Qam::Properties Qam::getDefaultProperties() const {
    std::lock_guard lock(mutex_);
    return defaults_;
}

void Qam::setDefaultProperty(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    defaults_[key] = value;
}

void* Qam::findFactory(const std::string& kind, const std::string& libraryName, const std::string& typeName) const {
    // For example, middleware "dds", library "robot", type "Pose" and kind "Publisher" give plugin
    // libqam-dds-robot.so and symbol generated_dds_Publisher_robot_Pose.
    const std::string plugin = "libqam-" + middleware_ + "-" + libraryName + ".so";
    const std::string symbol = "generated_" + middleware_ + "_" + kind + "_" + libraryName + "_" + typeName;
    return util::PluginLoader::instance().findSymbol(plugin, symbol);
}

void* Qam::getPublisher(const std::string& lib, const std::string& type, const std::string& uri,
                        const PsQosList& qos, const Properties& properties) {
    // The factory is looked up first, so a missing plug-in or symbol throws from PluginLoader
    // before callPubSubFactory is reached.
    return callPubSubFactory(findFactory("Publisher", lib, type), uri, qos, properties);
}

void* Qam::getSubscriber(const std::string& lib, const std::string& type, const std::string& uri,
                         const PsQosList& qos, const Properties& properties) {
    return callPubSubFactory(findFactory("Subscriber", lib, type), uri, qos, properties);
}

void* Qam::getMrvSubscriber(const std::string& lib, const std::string& type, const std::string& uri,
                            const PsQosList& qos, const Properties& properties) {
    return callPubSubFactory(findFactory("MrvSubscriber", lib, type), uri, qos, properties);
}

void* Qam::getClient(const std::string& lib, const std::string& type, std::string uri, const RrQosList& qos,
                     const Properties& properties) {
    return callClientFactory(findFactory("Client", lib, type), uri, qos, properties);
}

void* Qam::createDataEntity(const std::string& lib, const std::string& type) {
    // The symbol is called as a function with no arguments that returns the new entity, which goes
    // back to the caller untyped.
    auto fn = reinterpret_cast<void* (*)()>(findFactory("DataEntity", lib, type));
    return fn();
}

std::shared_ptr<rr::Server> Qam::getServer(const std::string&) {
    throw QamException("Middleware " + middleware_ + " has no request/reply servers");
}

void* Qam::callPubSubFactory(void*, const std::string&, const PsQosList&, const Properties&) {
    throw QamException("Middleware " + middleware_ + " has no publish/subscribe");
}

void* Qam::callClientFactory(void*, const std::string&, const RrQosList&, const Properties&) {
    throw QamException("Middleware " + middleware_ + " has no request/reply clients");
}

}  // namespace vek::qam
