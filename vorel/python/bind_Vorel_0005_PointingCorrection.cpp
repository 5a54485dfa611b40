// The Python classes of vorel::PointingCorrection.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

// Fills slot 0005 of the module root; the module, taken by value, is moved on to the shared
// template.
void bind_Vorel_0005(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::PointingCorrection>(std::move(m));
}
