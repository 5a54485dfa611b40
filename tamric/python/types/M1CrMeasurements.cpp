// The Python classes of tamric::M1CrMeasurements, one translation unit per type.
#include "tamric/python/TamricBindings.h"

TAMRIC_PY_BIND(0005, M1CrMeasurements)
