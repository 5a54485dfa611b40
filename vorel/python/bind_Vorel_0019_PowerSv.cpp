// The Python classes of vorel::PowerSv.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0019(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::PowerSv>(std::move(m));
}
