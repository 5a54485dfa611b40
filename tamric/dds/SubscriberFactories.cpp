// The exported factory functions of the DDS subscribers of the tamric types:
// generated_dds_Subscriber_tamric_<Type> hands out the subscriber behind its
// delegator, generated_dds_MrvSubscriber_tamric_<Type> the most-recent-value
// subscriber itself. The caller owns the result; on failure everything built
// is released and the exception passes.
#include <memory>
#include <utility>
#include <vector>

#include "qam/DdsQam.h"
#include "qam/Qam.h"
#include "qam/Uri.h"
#include "qam/ps/DdsSubscriberDelegator.h"
#include "qam/ps/MrvDdsSubscriber.h"
#include "qam/ps/qos/QoS.h"
#include "tamric/dds/DataEntities.h"

namespace {

using QosList = std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>;

// Builds the DDS subscriber on the domain participant that ddsQam gives for uri and properties,
// then wraps it in a DdsSubscriberDelegator, which is returned as the Subscriber<T> interface. T
// is the measurement interface and ST is the DDS entity that implements it.
template <class T, class ST>
vek::qam::ps::Subscriber<T>* createSubscriber(const std::shared_ptr<vek::qam::DdsQam>& ddsQam,
                                              const vek::qam::Uri& uri, const QosList& qos,
                                              const vek::qam::Qam::Properties& properties) {
    // The participant is fetched as an argument, before create runs; if either call throws,
    // nothing has yet been allocated in this function.
    auto subscriber = vek::qam::ps::DdsSubscriber<T, ST>::create(uri, qos, properties,
                                                                 ddsQam->getDomainParticipant(uri, properties));
    // The delegator takes the subscriber by move, so the caller reaches it only through the
    // returned pointer.
    return new vek::qam::ps::DdsSubscriberDelegator<T, ST>(std::move(subscriber));
}

// Unlike createSubscriber, the most-recent-value subscriber is constructed directly on the
// participant and returned without a delegator.
template <class T, class ST>
vek::qam::ps::MrvSubscriber<T>* createMrvSubscriber(const std::shared_ptr<vek::qam::DdsQam>& ddsQam,
                                                    const vek::qam::Uri& uri, const QosList& qos,
                                                    const vek::qam::Qam::Properties& properties) {
    // If getDomainParticipant throws, new allocates nothing; if the constructor throws, the
    // new-expression frees the memory it took.
    return new vek::qam::ps::MrvDdsSubscriber<T, ST>(uri, qos, properties,
                                                     ddsQam->getDomainParticipant(uri, properties));
}

}  // namespace

// Two entries per type, declared extern "C" so their names stay unmangled and built by token
// pasting, e.g. generated_dds_Subscriber_tamric_AltMeasurements. Default visibility lets the
// shared library export them under those names.
#define TAMRIC_DDS_SUBSCRIBER_FACTORIES(Type, Fields)                                                                \
    extern "C" __attribute__((visibility("default"))) vek::qam::ps::Subscriber<tamric::Type>*                        \
    generated_dds_Subscriber_tamric_##Type(const std::shared_ptr<vek::qam::DdsQam>& ddsQam,                          \
                                           const vek::qam::Uri& uri, const QosList& qos,                             \
                                           const vek::qam::Qam::Properties& properties) {                            \
        return createSubscriber<tamric::Type, generated::ddsimpl::tamric::Type>(ddsQam, uri, qos, properties);       \
    }                                                                                                                \
    extern "C" __attribute__((visibility("default"))) vek::qam::ps::MrvSubscriber<tamric::Type>*                     \
    generated_dds_MrvSubscriber_tamric_##Type(const std::shared_ptr<vek::qam::DdsQam>& ddsQam,                       \
                                              const vek::qam::Uri& uri, const QosList& qos,                          \
                                              const vek::qam::Qam::Properties& properties) {                         \
        return createMrvSubscriber<tamric::Type, generated::ddsimpl::tamric::Type>(ddsQam, uri, qos, properties);    \
    }
// Expands both entries for each measurement type.
TAMRIC_MEASUREMENTS(TAMRIC_DDS_SUBSCRIBER_FACTORIES)
#undef TAMRIC_DDS_SUBSCRIBER_FACTORIES
