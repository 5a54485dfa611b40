// The Python classes of vorel::AuxSv.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0023(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::AuxSv>(std::move(m));
}
