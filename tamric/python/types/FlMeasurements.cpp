// The Python classes of tamric::FlMeasurements, one translation unit per type.
#include "tamric/python/TamricBindings.h"

TAMRIC_PY_BIND(0006, FlMeasurements)
