#pragma once
// A scripted stand-in of the YRK core for the publisher tests: it records the
// registrations, confirms them (or not) from its own event thread, and hands
// out DEALER sockets, as the publishers' own and as the sockets they publish
// on, that are connected to nothing (every send is refused) or to an endpoint
// of the test's choice in the core's context.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

struct RegistrationCall {
    std::string endpoint;
    std::string identity;
    bool handlerLive;
};

struct Script {
    bool confirmRegistration = true;
    std::chrono::milliseconds registrationDelay{0};
    bool confirmUnregistration = true;
    bool throwOnRegister = false;
    bool throwOnUnregister = false;
    // Dealers and publication sockets connect here when not empty (e.g.
    // "inproc://capture").
    std::string dealerEndpoint;
};

struct Record {
    std::vector<RegistrationCall> registrations;
    std::vector<RegistrationCall> unregistrations;
    int dealersCreated = 0;
};

// The script and record shared by every fake core of the process.
void reset(const Script& script = Script{});
Script script();
Record record();
// Waits until every event posted so far has been delivered and the event
// thread has let go of the handler it called.
void quiesce();

}  // namespace fake
