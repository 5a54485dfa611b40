// The Python classes of vorel::SiteData.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0006(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::SiteData>(std::move(m));
}
