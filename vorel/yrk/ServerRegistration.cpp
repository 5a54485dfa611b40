// The exported entries through which the qam core registers an application's
// implementation of a vorel command interface with a YRK server:
//   generated_yrk_Server_registerService_vorel_<I>Cmds       (synchronous)
//   generated_yrk_Server_registerService_vorel_Async<I>Cmds  (asynchronous)
#include <memory>
#include <string>

#include "qam/Qam.h"
#include "qam/QamException.h"
#include "qam/rr/RrEntity.h"
#include "qam/rr/YrkServer.h"
#include "vorel/yrk/CommandAdapters.h"
#include "vorel/yrk/CommandDispatchers.h"

namespace {

using vek::qam::Qam;
using vek::qam::rr::RrEntity;
using vek::qam::rr::YrkRrEntity;
using vek::qam::rr::YrkServer;

// The implementation is checked against the asynchronous interface Intf before the server is
// checked, so a wrong type is reported even when there is no server. The implementation is then
// wrapped in a Dispatcher bound to the server, the service name and qam, and that dispatcher is
// registered under name.
template <class Intf, class Dispatcher>
void registerAsync(YrkServer* server, const std::shared_ptr<RrEntity>& implementation, const std::string& name,
                   std::shared_ptr<Qam>& qam, const char* rejection) {
    std::shared_ptr<Intf> typed = std::dynamic_pointer_cast<Intf>(implementation);
    if (!typed) {
        throw vek::qam::QamException(rejection);
    }
    if (!server) {
        throw vek::qam::QamException("No YRK server to register the service with");
    }
    std::shared_ptr<YrkRrEntity> dispatcher = std::make_shared<Dispatcher>(server, std::move(typed), name, qam);
    server->registerService(name, dispatcher);
}

// Turns a synchronous implementation into the asynchronous interface by wrapping it in Adapter;
// throws rejection when the implementation is not an Intf.
template <class Intf, class Adapter>
std::shared_ptr<RrEntity> adaptSync(const std::shared_ptr<RrEntity>& implementation, const char* rejection) {
    std::shared_ptr<Intf> typed = std::dynamic_pointer_cast<Intf>(implementation);
    if (!typed) {
        throw vek::qam::QamException(rejection);
    }
    return std::make_shared<Adapter>(std::move(typed));
}

}  // namespace

#define VOREL_DEFINE_REGISTRATION(I, Hash, Methods)                                                             \
    extern "C" __attribute__((visibility("default"))) void generated_yrk_Server_registerService_vorel_Async##I( \
        YrkServer* server, const std::shared_ptr<RrEntity>& implementation, const std::string& name, void*,    \
        std::shared_ptr<Qam>& qam) {                                                                           \
        registerAsync<vorel::Async##I, vorel::yrk::Async##I##Impl>(                                            \
            server, implementation, name, qam, "Invalid service implementation. Should be: ::vorel::Async" #I); \
    }                                                                                                          \
    extern "C" __attribute__((visibility("default"))) void generated_yrk_Server_registerService_vorel_##I(      \
        YrkServer* server, const std::shared_ptr<RrEntity>& implementation, const std::string& name,           \
        void* unused, std::shared_ptr<Qam>& qam) {                                                             \
        generated_yrk_Server_registerService_vorel_Async##I(                                                   \
            server,                                                                                            \
            adaptSync<vorel::I, vorel::Async##I##ImplWrapper>(                                                 \
                implementation, "Invalid service implementation. Should be: ::vorel::" #I),                   \
            name, unused, qam);                                                                                \
    }

// Expands one synchronous and one asynchronous entry for every interface listed in
// VOREL_COMMAND_INTERFACES.
VOREL_COMMAND_INTERFACES(VOREL_DEFINE_REGISTRATION)
