#pragma once
// Library and type names of the tamric measurement types, by which the qam
// core finds their factory functions.
#include "qam/QamTypeTraits.h"
#include "tamric/Measurements.h"

#define TAMRIC_DECLARE_MEASUREMENT_TRAITS(Type, Fields) QAM_DECLARE_TYPE_TRAITS(tamric::Type, "tamric", #Type);
TAMRIC_MEASUREMENTS(TAMRIC_DECLARE_MEASUREMENT_TRAITS)
#undef TAMRIC_DECLARE_MEASUREMENT_TRAITS
