// The Python classes of vorel::AzSv.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0010(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::AzSv>(std::move(m));
}
