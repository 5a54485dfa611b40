#pragma once
// XTypes type objects of the tamric topic types. register_<Type>_type_identifier
// builds the complete, appendable struct type of the measurement from the
// catalogue and registers it in Fast DDS's process-wide type-object registry,
// or only looks it up when the registry knows the name already; pair receives
// the type's minimal and complete identifiers. Failures are logged through
// Fast DDS's log (category XTYPES_TYPE_REPRESENTATION), never thrown, so a
// participant's type registration carries on.
#include <fastdds/dds/xtypes/type_representation/detail/dds_xtypes_typeobject.hpp>

#include "tamric/MeasurementCatalog.h"

namespace generated::dds_::tamric {

#define TAMRIC_DDS_DECLARE_TYPE_IDENTIFIER(Type, Fields) \
    void register_##Type##_type_identifier(eprosima::fastdds::dds::xtypes::TypeIdentifierPair& pair);
TAMRIC_MEASUREMENTS(TAMRIC_DDS_DECLARE_TYPE_IDENTIFIER)
#undef TAMRIC_DDS_DECLARE_TYPE_IDENTIFIER

}  // namespace generated::dds_::tamric
