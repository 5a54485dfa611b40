/*
 * Maps a URI's scheme to a middleware name, and each middleware name to one Qam core that is
 * created on the first request and then shared. Cores come from creator functions registered by
 * name. When none is registered yet, libqam-<middleware>.so is loaded and the creator is looked up
 * again. Creators and cores live in one registry behind one mutex.
 */
#include "qam/ZocFactory.h"

#include <map>
#include <mutex>

#include "qam/QamException.h"
#include "qam/util/PluginLoader.h"

namespace vek::qam {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, ZocFactory::Creator> creators;
    std::map<std::string, std::shared_ptr<Qam>> instances;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every static destructor that may still use it
    return *r;
}

}  // namespace

std::string ZocFactory::middlewareOfUri(const std::string& uri) {
    const auto colon = uri.find(':');
    const std::string scheme = colon == std::string::npos ? std::string() : uri.substr(0, colon);
    if (scheme == "yrk")
        return "yrk";
    if (scheme == "dds")
        return "dds";
    if (scheme == "opc.tcp" || scheme == "opcua")
        return "opcua";
    // Any other scheme is accepted only when a creator was registered under that exact scheme.
    if (!scheme.empty()) {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.creators.count(scheme) != 0)
            return scheme;
    }
    throw QamException("Unsupported URI scheme '" + scheme + "' in " + uri);
}

void ZocFactory::registerMiddleware(const std::string& middleware, Creator creator) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.creators[middleware] = std::move(creator);
}

std::shared_ptr<Qam> ZocFactory::getQam(const std::string& uri) {
    const std::string middleware = middlewareOfUri(uri);
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.instances.find(middleware); it != r.instances.end())
            return it->second;
    }
    bool registered;
    {
        std::lock_guard lock(r.mutex);
        registered = r.creators.count(middleware) != 0;
    }
    // The library is loaded without the lock. registerMiddleware takes the same mutex, so a
    // library that registers while it loads must not find it held.
    if (!registered)
        util::PluginLoader::instance().load("libqam-" + middleware + ".so");

    // The check is repeated under the lock, since another thread may have stored a core meanwhile.
    // The creator runs under the lock, so each middleware gets one core.
    std::lock_guard lock(r.mutex);
    if (auto it = r.instances.find(middleware); it != r.instances.end())
        return it->second;
    auto creator = r.creators.find(middleware);
    if (creator == r.creators.end())
        throw QamException("No qam core registered for middleware " + middleware);
    auto qam = creator->second();
    r.instances.emplace(middleware, qam);
    return qam;
}

// Keys the caller gives override the core's defaults. For example, defaults {a:1, b:2} with
// properties {b:3} give {a:1, b:3}.
Qam::Properties ZocFactory::mergedProperties(const Qam& qam, const Qam::Properties& properties) {
    Qam::Properties result = qam.getDefaultProperties();
    for (const auto& [key, value] : properties)
        result[key] = value;
    return result;
}

}  // namespace vek::qam
