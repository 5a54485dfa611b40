// The Python classes of tamric::AzMeasurements, one translation unit per type.
#include "tamric/python/TamricBindings.h"

TAMRIC_PY_BIND(0002, AzMeasurements)
