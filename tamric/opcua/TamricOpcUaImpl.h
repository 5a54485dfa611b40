#pragma once
// The OPC UA binding of tamric: the data entities, and the publisher and
// subscriber templates instantiated for them by the exported factories.
#include "qam/ps/OpcUaMrvSubscriber.h"
#include "qam/ps/OpcUaPublisher.h"
#include "qam/ps/OpcUaSubscriber.h"
#include "tamric/opcua/TamricOpcUaDataTypes.h"

// The Publisher, Subscriber and MrvSubscriber factories of one type.
#define TAMRIC_OPCUA_PUBSUB_FACTORIES(Type)                                                                     \
    extern "C" __attribute__((visibility("default"))) vek::qam::ps::Publisher<tamric::Type>*                    \
    generated_opcua_Publisher_tamric_##Type(                                                                    \
        const vek::qam::Uri& uri, const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>& qos,             \
        const vek::qam::Qam::Properties& properties, const std::shared_ptr<vek::qam::OpcUaQam>& opcUaQam) {     \
        return vek::qam::ps::createOpcUaPublisher<tamric::Type, generated::opcua::tamric::Type>(uri, qos,         \
                                                                                                properties,      \
                                                                                                opcUaQam);       \
    }                                                                                                           \
    extern "C" __attribute__((visibility("default"))) vek::qam::ps::Subscriber<tamric::Type>*                   \
    generated_opcua_Subscriber_tamric_##Type(                                                                   \
        const vek::qam::Uri& uri, const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>& qos,             \
        const vek::qam::Qam::Properties& properties, const std::shared_ptr<vek::qam::OpcUaQam>& opcUaQam) {     \
        return vek::qam::ps::createOpcUaSubscriber<tamric::Type, generated::opcua::tamric::Type>(uri, qos,        \
                                                                                                 properties,     \
                                                                                                 opcUaQam);      \
    }                                                                                                           \
    extern "C" __attribute__((visibility("default"))) vek::qam::ps::MrvSubscriber<tamric::Type>*                \
    generated_opcua_MrvSubscriber_tamric_##Type(                                                                \
        const vek::qam::Uri& uri, const std::vector<std::shared_ptr<vek::qam::ps::qos::QoS>>& qos,             \
        const vek::qam::Qam::Properties& properties, const std::shared_ptr<vek::qam::OpcUaQam>& opcUaQam) {     \
        return vek::qam::ps::createOpcUaMrvSubscriber<tamric::Type, generated::opcua::tamric::Type>(              \
            uri, qos, properties, opcUaQam);                                                                    \
    }
