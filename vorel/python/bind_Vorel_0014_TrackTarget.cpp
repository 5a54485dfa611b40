// The Python classes of vorel::TrackTarget (not registered yet: an empty slot).
#include "qam/python/QamBindings.h"

#include "vorel/python/Registrations.h"

void bind_Vorel_0014(pybind11::module_) {}
