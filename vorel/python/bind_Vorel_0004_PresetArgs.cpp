// The Python classes of vorel::PresetArgs.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0004(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::PresetArgs>(std::move(m));
}
