// The Python classes of vorel::TrackTarget.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0014(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::TrackTarget>(std::move(m));
}
