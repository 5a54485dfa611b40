// The Python classes of vorel::AuxSv (not registered yet: an empty slot).
#include "qam/python/QamBindings.h"

#include "vorel/python/Registrations.h"

void bind_Vorel_0023(pybind11::module_) {}
