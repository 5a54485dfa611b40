// The Python clients and servers of vorel::TrackCmds.
#include "qam/python/QamBindings.h"

#include "vorel/python/CommandBindings.h"
#include "vorel/python/Registrations.h"

VOREL_PYTHON_COMMAND_INTERFACE(0015, TrackCmds, VOREL_TRACKCMDS_METHODS)
