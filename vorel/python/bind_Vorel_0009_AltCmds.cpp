// The Python clients and servers of vorel::AltCmds.
#include "qam/python/QamBindings.h"

#include "vorel/python/CommandBindings.h"
#include "vorel/python/Registrations.h"

VOREL_PYTHON_COMMAND_INTERFACE(0009, AltCmds, VOREL_ALTCMDS_METHODS)
