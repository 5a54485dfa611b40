// The Python classes of vorel::RaDec.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0002(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::RaDec>(std::move(m));
}
