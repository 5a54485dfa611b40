// The Python classes of vorel::M5PosSv (not registered yet: an empty slot).
#include "qam/python/QamBindings.h"

#include "vorel/python/Registrations.h"

void bind_Vorel_0016(pybind11::module_) {}
