#pragma once
// Library and type names of the vorel data types, by which the qam core finds
// their factory functions.
#include "qam/QamTypeTraits.h"
#include "vorel/DataTypes.h"

#define VOREL_DECLARE_DATA_TYPE_TRAITS(Type, Fields, typeHash) QAM_DECLARE_TYPE_TRAITS(vorel::Type, "vorel", #Type);
VOREL_DATA_TYPES(VOREL_DECLARE_DATA_TYPE_TRAITS)
#undef VOREL_DECLARE_DATA_TYPE_TRAITS
