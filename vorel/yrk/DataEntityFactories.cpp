// The exported factory functions generated_yrk_DataEntity_vorel_<Type>: each
// returns a new, empty entity of its type, owned by the caller.
#include "vorel/yrk/DataEntities.h"

#define VOREL_YRK_DATA_ENTITY_FACTORY(Type, Fields, typeHash)                                                \
    extern "C" __attribute__((visibility("default"))) vorel::Type* generated_yrk_DataEntity_vorel_##Type() { \
        return new vorel::yrk::Type##Impl();                                                     \
    }
VOREL_DATA_TYPES(VOREL_YRK_DATA_ENTITY_FACTORY)
#undef VOREL_YRK_DATA_ENTITY_FACTORY
