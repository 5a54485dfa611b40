// The Python classes of vorel::AltForwardCommandParam.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

// The module root calls this after registering both AltForwardCommand enums and before filling the
// AltCmds submodule.
void bind_Vorel_0008(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::AltForwardCommandParam>(std::move(m));
}
