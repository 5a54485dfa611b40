#pragma once
// Entry point of applications: chooses the middleware from a URI's scheme,
// creates (once per process) the middleware's Qam instance and asks it for
// publishers, subscribers, clients and data entities.
//
// Schemes: "yrk" -> yrk, "dds" -> dds, "opc.tcp" -> opcua.
// A middleware core registers a creator for its name; when none is registered
// the factory loads libqam-<middleware>.so, whose static initialisation
// registers it.
#include <functional>
#include <memory>
#include <string>

#include "qam/Qam.h"
#include "qam/QamTypeTraits.h"
#include "qam/rr/Server.h"

namespace vek::qam {

namespace ps {
template <class T> class Publisher;
template <class T> class Subscriber;
template <class T> class MrvSubscriber;
}  // namespace ps

class ZocFactory {
public:
    using Creator = std::function<std::shared_ptr<Qam>()>;

    ZocFactory() = default;

    // The Qam instance of the middleware that the URI names. Throws
    // QamException for an unknown scheme or a middleware that cannot be loaded.
    std::shared_ptr<Qam> getQam(const std::string& uri);

    // The server of the URI's middleware at the URI's authority.
    std::shared_ptr<rr::Server> getServer(const std::string& uri) { return getQam(uri)->getServer(uri); }

    // "yrk", "dds", "opcua" for a URI's scheme, or the scheme itself when a
    // middleware of that name is registered (test cores); throws
    // QamException otherwise.
    static std::string middlewareOfUri(const std::string& uri);

    // Called by middleware cores at load time.
    static void registerMiddleware(const std::string& middleware, Creator creator);

    template <class T>
    std::unique_ptr<ps::Publisher<T>> getPublisher(const std::string& uri, const Qam::PsQosList& qos,
                                                   const Qam::Properties& properties) {
        auto qam = getQam(uri);
        void* p = qam->getPublisher(QamTypeTraits<T, true>::libraryName, QamTypeTraits<T, true>::name, uri, qos,
                                    mergedProperties(*qam, properties));
        return std::unique_ptr<ps::Publisher<T>>(static_cast<ps::Publisher<T>*>(p));
    }

    template <class T>
    std::unique_ptr<ps::Subscriber<T>> getSubscriber(const std::string& uri, const Qam::PsQosList& qos,
                                                     const Qam::Properties& properties) {
        auto qam = getQam(uri);
        void* p = qam->getSubscriber(QamTypeTraits<T, true>::libraryName, QamTypeTraits<T, true>::name, uri, qos,
                                     mergedProperties(*qam, properties));
        return std::unique_ptr<ps::Subscriber<T>>(static_cast<ps::Subscriber<T>*>(p));
    }

    template <class T>
    std::unique_ptr<ps::MrvSubscriber<T>> getMrvSubscriber(const std::string& uri, const Qam::PsQosList& qos,
                                                           const Qam::Properties& properties) {
        auto qam = getQam(uri);
        void* p = qam->getMrvSubscriber(QamTypeTraits<T, true>::libraryName, QamTypeTraits<T, true>::name, uri,
                                        qos, mergedProperties(*qam, properties));
        return std::unique_ptr<ps::MrvSubscriber<T>>(static_cast<ps::MrvSubscriber<T>*>(p));
    }

    template <class C>
    std::unique_ptr<C> getClient(const std::string& uri, const Qam::RrQosList& qos,
                                 const Qam::Properties& properties) {
        auto qam = getQam(uri);
        void* p = qam->getClient(QamTypeTraits<C, true>::libraryName, QamTypeTraits<C, true>::name, uri, qos,
                                 mergedProperties(*qam, properties));
        return std::unique_ptr<C>(static_cast<C*>(p));
    }

    template <class T>
    std::unique_ptr<T> createDataEntity(const std::string& uri) {
        auto qam = getQam(uri);
        return std::unique_ptr<T>(
            static_cast<T*>(qam->createDataEntity(QamTypeTraits<T, true>::libraryName, QamTypeTraits<T, true>::name)));
    }

    // The instance's defaults overridden by the caller's properties.
    static Qam::Properties mergedProperties(const Qam& qam, const Qam::Properties& properties);
};

}  // namespace vek::qam
