#pragma once
// The DDS topic types of the tamric measurements: one plain structure per type
// with the catalogue's fields, in its order, under its names. Field i has DDS
// member id i. The structures are appendable and keyless; on the wire they are
// XCDR1 (plain) or XCDR2 (delimited) as the writer's data representation says.
//
// The Fast CDR functions below are the encoding, exported from the plug-in under
// Fast CDR's own names; the type supports
// (TamricDdsPubSubTypes.h) call them on a payload's buffer.
#include <cstddef>
#include <cstdint>

#include <fastcdr/Cdr.h>
#include <fastcdr/CdrSizeCalculator.hpp>

#include "qam/Export.h"
#include "tamric/MeasurementCatalog.h"

namespace generated::dds_::tamric {

#define TAMRIC_DDS_SAMPLE_FIELD(Kind, FieldType, Accessor, field) FieldType field{};
#define TAMRIC_DDS_DECLARE_SAMPLE(Type, Fields) \
    struct Type {                               \
        Fields(TAMRIC_DDS_SAMPLE_FIELD)         \
    };
TAMRIC_MEASUREMENTS(TAMRIC_DDS_DECLARE_SAMPLE)
#undef TAMRIC_DDS_DECLARE_SAMPLE
#undef TAMRIC_DDS_SAMPLE_FIELD

}  // namespace generated::dds_::tamric

namespace eprosima::fastcdr {

#define TAMRIC_DDS_DECLARE_CDR(Type, Fields)                                                                 \
    template <>                                                                                              \
    QAM_EXPORT size_t calculate_serialized_size(CdrSizeCalculator& calculator,                                          \
                                     const generated::dds_::tamric::Type& data, size_t& current_alignment); \
    template <>                                                                                              \
    QAM_EXPORT void serialize(Cdr& cdr, const generated::dds_::tamric::Type& data);                                     \
    template <>                                                                                              \
    QAM_EXPORT void deserialize(Cdr& cdr, generated::dds_::tamric::Type& data);                                         \
    QAM_EXPORT void serialize_key(Cdr& cdr, const generated::dds_::tamric::Type& data);
TAMRIC_MEASUREMENTS(TAMRIC_DDS_DECLARE_CDR)
#undef TAMRIC_DDS_DECLARE_CDR

}  // namespace eprosima::fastcdr
