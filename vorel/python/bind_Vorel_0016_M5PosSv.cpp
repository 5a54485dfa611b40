// The Python classes of vorel::M5PosSv.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0016(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::M5PosSv>(std::move(m));
}
