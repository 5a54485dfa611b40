#pragma once
// The two roles of the example. Each returns the process exit code.
#include <string>

namespace example {

struct Endpoints {
    std::string commands;      // "yrk://127.0.0.1:<port>/AltCmds"
    std::string position;      // "yrk://127.0.0.1:<port>/alt/position"
    std::string status;        // "yrk://127.0.0.1:<port>/alt/status"
};

Endpoints endpointsFor(int commandPort, int publicationPort);

// Serves AltCmds and publishes AltAz and AltSv whenever the axis moves; ends
// after Disable.
int runServer(const Endpoints& endpoints);

// Subscribes to the axis, calls commands synchronously and asynchronously and
// prints what it sends and receives.
int runClient(const Endpoints& endpoints);

}  // namespace example
