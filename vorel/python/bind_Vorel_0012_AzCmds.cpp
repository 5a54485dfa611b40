// The Python clients and servers of vorel::AzCmds.
#include "qam/python/QamBindings.h"

#include "vorel/python/CommandBindings.h"
#include "vorel/python/Registrations.h"

VOREL_PYTHON_COMMAND_INTERFACE(0012, AzCmds, VOREL_AZCMDS_METHODS)
