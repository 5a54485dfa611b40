/*
 * Builds the three loopback YRK URIs: commands on one port, while position and status share the
 * publication port.
 */
#include "example.h"

namespace example {

Endpoints endpointsFor(int commandPort, int publicationPort) {
    const std::string commands = "yrk://127.0.0.1:" + std::to_string(commandPort);
    const std::string publications = "yrk://127.0.0.1:" + std::to_string(publicationPort);
    return {commands + "/AltCmds", publications + "/alt/position", publications + "/alt/status"};
}

}  // namespace example
