// The Python classes of tamric::PowerMeasurements, one translation unit per type.
#include "tamric/python/TamricBindings.h"

TAMRIC_PY_BIND(0004, PowerMeasurements)
