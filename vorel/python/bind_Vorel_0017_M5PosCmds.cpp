// The Python clients and servers of vorel::M5PosCmds.
#include "qam/python/QamBindings.h"

#include "vorel/python/CommandBindings.h"
#include "vorel/python/Registrations.h"

VOREL_PYTHON_COMMAND_INTERFACE(0017, M5PosCmds, VOREL_M5POSCMDS_METHODS)
