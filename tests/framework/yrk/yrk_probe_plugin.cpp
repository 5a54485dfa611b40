// A tiny YRK plug-in (libqam-yrk-yrkprobe.so) whose factory functions report
// what the YRK core passed them.
#include <string>

#include "qam/YrkQam.h"
#include "qam/rr/YrkServer.h"

// Exports with C linkage and default visibility, so the core finds each factory by its unmangled
// name.
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vek::qam;

namespace {

std::string describe(const Uri& uri, std::size_t qosCount, const Qam::Properties& properties,
                     const std::shared_ptr<YrkQam>& qam) {
    auto k = properties.find("k");
    return uri.string() + "|" + std::to_string(qosCount) + "|" + (k == properties.end() ? "" : k->second) + "|" +
           std::to_string(reinterpret_cast<std::uintptr_t>(qam.get()));
}

// Holds the address of the shared_ptr the core passed to the last registerService call, not a
// copy, so the test compares with the object itself. It is null until a registration.
std::shared_ptr<Qam>* lastQamRef = nullptr;

// Ignores every request, giving the plug-in an entity to register.
class NullService : public rr::YrkRrEntity {
public:
    void processRequest(zmq::socket_t&, const std::string&, const std::string&, const std::string&,
                        const vek::qam::yrk::rr::YrkHeader&) override {}
};

}  // namespace

// The caller owns the returned std::string and must delete it as one.
PROBE_EXPORT void* generated_yrk_Client_yrkprobe_Probe(const Uri& uri, const Qam::RrQosList& qos,
                                                       const Qam::Properties& properties,
                                                       const std::shared_ptr<YrkQam>& qam) {
    return new std::string("client " + describe(uri, qos.size(), properties, qam));
}

PROBE_EXPORT void* generated_yrk_Subscriber_yrkprobe_Probe(const Uri& uri, const Qam::PsQosList& qos,
                                                           const Qam::Properties& properties,
                                                           const std::shared_ptr<YrkQam>& qam) {
    return new std::string("subscriber " + describe(uri, qos.size(), properties, qam));
}

// Records the Qam reference, then registers a NullService under name through the server's entity
// overload. The incoming entity and the void* argument are ignored.
PROBE_EXPORT void generated_yrk_Server_registerService_yrkprobe_Probe(rr::YrkServer* server,
                                                                      const std::shared_ptr<rr::RrEntity>&,
                                                                      const std::string& name, void*,
                                                                      std::shared_ptr<Qam>& qam) {
    lastQamRef = &qam;
    std::shared_ptr<rr::YrkRrEntity> entity = std::make_shared<NullService>();
    server->registerService(name, entity);
}

// Returns null before any service has registered through this plug-in.
PROBE_EXPORT std::shared_ptr<Qam>* yrkprobe_lastQamRef() { return lastQamRef; }
