// The Python clients and servers of vorel::PowerCmds.
#include "qam/python/QamBindings.h"

#include "vorel/python/CommandBindings.h"
#include "vorel/python/Registrations.h"

VOREL_PYTHON_COMMAND_INTERFACE(0020, PowerCmds, VOREL_POWERCMDS_METHODS)
