// The Python classes of vorel::AzForwardCommandParam.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

// The module root calls this after registering both AzForwardCommand enums and before filling the
// AzCmds submodule.
void bind_Vorel_0011(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::AzForwardCommandParam>(std::move(m));
}
