#pragma once
// The qam core: one Qam instance per middleware, created by ZocFactory from a
// URI scheme. An instance creates publishers, subscribers, clients and data
// entities by library and type name through the middleware's plug-in
// (libqam-<middleware>-<library>.so), whose factory functions it finds by name:
//   generated_<middleware>_<Kind>_<library>_<Type>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qam/ps/qos/QoS.h"
#include "qam/rr/qos/QoS.h"

namespace vek::qam {

namespace rr {
class Server;
}

class Qam : public std::enable_shared_from_this<Qam> {
public:
    using Properties = std::map<std::string, std::string>;
    using PsQosList = std::vector<std::shared_ptr<ps::qos::QoS>>;
    using RrQosList = std::vector<std::shared_ptr<rr::qos::QoS>>;

    explicit Qam(std::string middleware, Properties defaults = {});
    virtual ~Qam();
    Qam(const Qam&) = delete;
    Qam& operator=(const Qam&) = delete;

    // "yrk", "dds" or "opcua": the middleware part of plug-in and symbol names.
    const std::string& getMiddleware() const { return middleware_; }
    Properties getDefaultProperties() const;
    void setDefaultProperty(const std::string& key, const std::string& value);

    // Each returns a new object, owned by the caller, that implements
    // Publisher<T>, Subscriber<T>, MrvSubscriber<T> or the client interface of
    // the type the two names select; the pointer points at that interface.
    virtual void* getPublisher(const std::string& libraryName, const std::string& typeName,
                               const std::string& uri, const PsQosList& qos, const Properties& properties);
    virtual void* getSubscriber(const std::string& libraryName, const std::string& typeName,
                                const std::string& uri, const PsQosList& qos, const Properties& properties);
    virtual void* getMrvSubscriber(const std::string& libraryName, const std::string& typeName,
                                   const std::string& uri, const PsQosList& qos, const Properties& properties);
    virtual void* getClient(const std::string& libraryName, const std::string& typeName, std::string uri,
                            const RrQosList& qos, const Properties& properties);
    // A new, empty data entity of the named type, owned by the caller.
    virtual void* createDataEntity(const std::string& libraryName, const std::string& typeName);
    // The request/reply server that serves the URI's authority, shared by
    // every caller. Throws QamException for a middleware without servers.
    virtual std::shared_ptr<rr::Server> getServer(const std::string& uri);

    // The factory function generated_<middleware>_<kind>_<library>_<type> of
    // the plug-in of this middleware and library. Throws QamException when the
    // plug-in or the symbol cannot be found.
    void* findFactory(const std::string& kind, const std::string& libraryName, const std::string& typeName) const;

protected:
    // Calls a plug-in's Publisher/Subscriber/MrvSubscriber/Client factory
    // function; each middleware passes its own core and argument order.
    virtual void* callPubSubFactory(void* fn, const std::string& uri, const PsQosList& qos, const Properties& properties);
    virtual void* callClientFactory(void* fn, const std::string& uri, const RrQosList& qos, const Properties& properties);

private:
    std::string middleware_;
    mutable std::mutex mutex_;
    Properties defaults_;
};

}  // namespace vek::qam
