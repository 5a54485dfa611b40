// The Python classes of vorel::M1crSv (not registered yet: an empty slot).
#include "qam/python/QamBindings.h"

#include "vorel/python/Registrations.h"

void bind_Vorel_0018(pybind11::module_) {}
