// The exported factory functions of the YRK queued and most-recent-value
// subscribers of the vorel data types.
#include <memory>
#include <vector>

#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/YrkQam.h"
#include "qam/ps/YrkSubscriberFactory.h"
#include "qam/ps/qos/QoS.h"
#include "vorel/yrk/VorelYrkImpl.h"
#include "vorel/yrk/VorelYrkTypeHashes.h"

namespace {
using QosList = std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>;
}

// For a data type T, this yields two exported C symbols, generated_yrk_Subscriber_vorel_T and
// generated_yrk_MrvSubscriber_vorel_T. Both bind vorel::T to its entity class vorel::yrk::TImpl
// and pass the uri, QoS list, properties and YRK core through unchanged. They differ only in the
// builder called: createYrkSubscriber for the queued subscriber, createYrkMrvSubscriber for the
// most-recent-value one. The typeHash argument of the list is not used by this macro.
#define VOREL_YRK_SUBSCRIBER_FACTORIES(Type, Fields, typeHash)                                                        \
    extern "C" __attribute__((visibility("default"))) vek::qam::ps::Subscriber<vorel::Type>*                          \
    generated_yrk_Subscriber_vorel_##Type(const vek::qam::Uri& uri, const QosList& qos,                               \
                                          const vek::qam::Qam::Properties& properties,                                \
                                          const std::shared_ptr<vek::qam::YrkQam>& yrkQam) {                          \
        return vek::qam::ps::createYrkSubscriber<vorel::Type, vorel::yrk::Type##Impl>(uri, qos, properties, yrkQam);  \
    }                                                                                                                 \
    extern "C" __attribute__((visibility("default"))) vek::qam::ps::MrvSubscriber<vorel::Type>*                       \
    generated_yrk_MrvSubscriber_vorel_##Type(const vek::qam::Uri& uri, const QosList& qos,                            \
                                             const vek::qam::Qam::Properties& properties,                             \
                                             const std::shared_ptr<vek::qam::YrkQam>& yrkQam) {                       \
        return vek::qam::ps::createYrkMrvSubscriber<vorel::Type, vorel::yrk::Type##Impl>(uri, qos, properties,        \
                                                                                         yrkQam);                     \
    }

// Expands both factories for every entry of VOREL_DATA_TYPES; the generator macro stays defined
// after this line.
VOREL_DATA_TYPES(VOREL_YRK_SUBSCRIBER_FACTORIES)
