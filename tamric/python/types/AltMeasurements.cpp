// The Python classes of tamric::AltMeasurements, one translation unit per type.
#include "tamric/python/TamricBindings.h"

TAMRIC_PY_BIND(0001, AltMeasurements)
