// The Python classes of vorel::AltSv.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0007(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::AltSv>(std::move(m));
}
