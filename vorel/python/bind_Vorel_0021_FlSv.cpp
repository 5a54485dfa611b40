// The Python classes of vorel::FlSv.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0021(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::FlSv>(std::move(m));
}
