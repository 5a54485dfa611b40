// The Python clients and servers of vorel::AuxCmds.
#include "qam/python/QamBindings.h"

#include "vorel/python/CommandBindings.h"
#include "vorel/python/Registrations.h"

VOREL_PYTHON_COMMAND_INTERFACE(0024, AuxCmds, VOREL_AUXCMDS_METHODS)
