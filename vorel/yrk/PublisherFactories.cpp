// The exported factory functions generated_yrk_Publisher_vorel_<Type>: each
// returns a new Publisher<vorel::Type>, owned by the caller, whose publisher is
// registered with the YRK core and INITIALIZED.
#include "qam/ps/YrkPublisherDelegator.h"
#include "vorel/yrk/DataEntities.h"
#include "vorel/yrk/VorelYrkTypeHashes.h"

#define VOREL_YRK_PUBLISHER_FACTORY(Type, Fields, typeHash)                                              \
    extern "C" __attribute__((visibility("default"))) vek::qam::ps::Publisher<vorel::Type>*              \
    generated_yrk_Publisher_vorel_##Type(const vek::qam::Uri& uri,                                          \
                                         const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>& qos, \
                                         const vek::qam::Qam::Properties& properties,                      \
                                         const std::shared_ptr<vek::qam::YrkQam>& yrkQam) {                \
        return vek::qam::ps::createYrkPublisher<vorel::Type, vorel::yrk::Type##Impl>(uri, qos, properties, \
                                                                                     yrkQam);              \
    }
VOREL_DATA_TYPES(VOREL_YRK_PUBLISHER_FACTORY)
#undef VOREL_YRK_PUBLISHER_FACTORY
