// The Python classes of vorel::TrackSv.
#include "qam/python/QamBindings.h"

#include "vorel/python/DataTypeBindings.h"
#include "vorel/python/Registrations.h"

void bind_Vorel_0013(pybind11::module_ m) {
    vorel::python::bindDataType<vorel::TrackSv>(std::move(m));
}
