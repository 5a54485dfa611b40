// The Python classes of vorel::XY.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0003(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::XY>(std::move(m));
}
