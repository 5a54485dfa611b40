// The Python classes of tamric::AuxMeasurements, one translation unit per type.
#include "tamric/python/TamricBindings.h"

TAMRIC_PY_BIND(0007, AuxMeasurements)
