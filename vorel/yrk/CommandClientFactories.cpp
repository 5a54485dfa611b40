// Exported factories of the command clients, looked up by name by the qam core.
#include "vorel/yrk/CommandClients.h"

// For each command interface, defines two functions with C linkage and default visibility, so that
// each can be looked up by its symbol name. One returns a new asynchronous client and the other a
// new synchronous client, both built from the same uri, QoS list, properties and YrkQam. Both
// objects are allocated with new, and nothing here deletes them.
#define VOREL_CLIENT_FACTORIES(I, Hash, Methods)                                                             \
    extern "C" __attribute__((visibility("default"))) ::vorel::I##Async* generated_yrk_Client_vorel_##I##Async( \
        const ::vek::qam::Uri& uri, const ::vorel::yrk::ClientQosList& qos,                                  \
        const ::vek::qam::Qam::Properties& properties, const std::shared_ptr<::vek::qam::YrkQam>& yrkQam) { \
        return new ::vorel::yrk::I##AsyncImpl<::vorel::I##Async>(uri, qos, properties, yrkQam);             \
    }                                                                                                        \
    extern "C" __attribute__((visibility("default"))) ::vorel::I##Sync* generated_yrk_Client_vorel_##I##Sync(   \
        const ::vek::qam::Uri& uri, const ::vorel::yrk::ClientQosList& qos,                                  \
        const ::vek::qam::Qam::Properties& properties, const std::shared_ptr<::vek::qam::YrkQam>& yrkQam) { \
        return new ::vorel::yrk::I##SyncImpl(uri, qos, properties, yrkQam);                                  \
    }

// Expands the factory pair once per command-table entry, which gives the exported names
// generated_yrk_Client_vorel_<I>Async and generated_yrk_Client_vorel_<I>Sync.
VOREL_COMMAND_INTERFACES(VOREL_CLIENT_FACTORIES)
