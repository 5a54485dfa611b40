// The exported entries generated_dds_Publisher_tamric_<Type>: each returns a
// new Publisher<tamric::Type>, owned by the caller, whose DDS publisher is
// INITIALIZED. The DDS core comes first, unlike the other middlewares' entries.
#include "qam/ps/DdsPublisherDelegator.h"
#include "tamric/dds/DataEntities.h"

#define TAMRIC_DDS_PUBLISHER_FACTORY(Type, Fields)                                                              \
    extern "C" __attribute__((visibility("default"))) vek::qam::ps::Publisher<tamric::Type>*                    \
    generated_dds_Publisher_tamric_##Type(const std::shared_ptr<vek::qam::DdsQam>& ddsQam,                      \
                                          const vek::qam::Uri& uri,                                             \
                                          const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>& qos,      \
                                          const vek::qam::Qam::Properties& properties) {                        \
        return vek::qam::ps::createDdsPublisher<tamric::Type, generated::ddsimpl::tamric::Type>(ddsQam, uri, qos, \
                                                                                                properties);    \
    }
TAMRIC_MEASUREMENTS(TAMRIC_DDS_PUBLISHER_FACTORY)
#undef TAMRIC_DDS_PUBLISHER_FACTORY
