// The exported factory functions generated_dds_DataEntity_tamric_<Type>: each
// returns a new, empty DDS data entity of its type, owned by the caller.
#include "tamric/dds/DataEntities.h"

#define TAMRIC_DDS_DATA_ENTITY_FACTORY(Type, Fields)                                                              \
    extern "C" __attribute__((visibility("default"))) tamric::Type* generated_dds_DataEntity_tamric_##Type() {  \
        return new generated::ddsimpl::tamric::Type();                                                            \
    }
TAMRIC_MEASUREMENTS(TAMRIC_DDS_DATA_ENTITY_FACTORY)
#undef TAMRIC_DDS_DATA_ENTITY_FACTORY
