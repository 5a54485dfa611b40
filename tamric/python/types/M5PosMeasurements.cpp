// The Python classes of tamric::M5PosMeasurements, one translation unit per type.
#include "tamric/python/TamricBindings.h"

TAMRIC_PY_BIND(0003, M5PosMeasurements)
