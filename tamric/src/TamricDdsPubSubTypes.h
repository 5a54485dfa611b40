#pragma once
// The Fast DDS type supports of the tamric topic types: the registered type
// name "generated::dds_::tamric::<Type>", the encoding bound, sample
// allocation, XCDR1/XCDR2 encoding into a payload and back, and the XTypes
// type object (Tamric_DdsTypeObjectSupport.h), registered when Fast DDS
// registers the type with a participant. The types have no key: no instance
// handle is ever computed.
#include <cstdint>

#include <fastdds/dds/topic/TopicDataType.hpp>

#include "qam/Export.h"
#include "tamric/src/TamricDds.h"

namespace generated::dds_::tamric {

#define TAMRIC_DDS_DECLARE_PUBSUBTYPE(Type, Fields)                                                             \
    class QAM_EXPORT Type##PubSubType : public eprosima::fastdds::dds::TopicDataType {                          \
    public:                                                                                                     \
        using type = Type;                                                                                      \
        Type##PubSubType();                                                                                     \
        ~Type##PubSubType() override;                                                                           \
        bool serialize(const void* const data, eprosima::fastdds::rtps::SerializedPayload_t& payload,           \
                       eprosima::fastdds::dds::DataRepresentationId_t representation) override;                 \
        bool deserialize(eprosima::fastdds::rtps::SerializedPayload_t& payload, void* data) override;           \
        uint32_t calculate_serialized_size(const void* const data,                                              \
                                           eprosima::fastdds::dds::DataRepresentationId_t representation) override; \
        void* create_data() override;                                                                           \
        void delete_data(void* data) override;                                                                  \
        bool compute_key(eprosima::fastdds::rtps::SerializedPayload_t& payload,                                 \
                         eprosima::fastdds::rtps::InstanceHandle_t& handle, bool force_md5 = false) override;   \
        bool compute_key(const void* const data, eprosima::fastdds::rtps::InstanceHandle_t& handle,             \
                         bool force_md5 = false) override;                                                      \
        bool is_bounded() const override { return true; }                                                       \
        bool is_plain(eprosima::fastdds::dds::DataRepresentationId_t) const override { return false; }          \
        bool construct_sample(void*) const override { return false; }                                          \
        void register_type_object_representation() override;                                                    \
    };
TAMRIC_MEASUREMENTS(TAMRIC_DDS_DECLARE_PUBSUBTYPE)
#undef TAMRIC_DDS_DECLARE_PUBSUBTYPE

}  // namespace generated::dds_::tamric
