// The Python classes of vorel::FlSv (not registered yet: an empty slot).
#include "qam/python/QamBindings.h"

#include "vorel/python/Registrations.h"

void bind_Vorel_0021(pybind11::module_) {}
