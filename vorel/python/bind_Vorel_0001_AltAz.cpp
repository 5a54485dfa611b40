// The Python classes of vorel::AltAz.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0001(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::AltAz>(std::move(m));
}
