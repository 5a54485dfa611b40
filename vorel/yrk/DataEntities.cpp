/*
 * Defines every vorel entity class by expanding VOREL_YRK_DEFINE_ENTITY for each VOREL_DATA_TYPES
 * entry, ignoring the type hash.
 */
#include "vorel/yrk/DataEntities.h"

#include "vorel/yrk/DataEntityImplDefinitions.h"

namespace vorel::yrk {

#define VOREL_YRK_DEFINE_VOREL_ENTITY(Type, Fields, typeHash) VOREL_YRK_DEFINE_ENTITY(vorel, Type, Fields)
VOREL_DATA_TYPES(VOREL_YRK_DEFINE_VOREL_ENTITY)
#undef VOREL_YRK_DEFINE_VOREL_ENTITY

}  // namespace vorel::yrk
