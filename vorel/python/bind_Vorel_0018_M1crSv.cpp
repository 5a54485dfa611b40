// The Python classes of vorel::M1crSv.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0018(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::M1crSv>(std::move(m));
}
