// The Python clients and servers of vorel::FlCmds.
#include "qam/python/QamBindings.h"

#include "vorel/python/CommandBindings.h"
#include "vorel/python/Registrations.h"

VOREL_PYTHON_COMMAND_INTERFACE(0022, FlCmds, VOREL_FLCMDS_METHODS)
