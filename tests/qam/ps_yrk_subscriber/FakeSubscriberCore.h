#pragma once
// A scripted stand-in of the YRK core for the subscriber tests. A registered
// subscriber gets one end of an inproc PAIR as its subscription socket; the
// test writes frames into the other end and delivers POLLER_READABLE itself.
// Registration and unregistration calls are recorded.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "qam/YrkQamEvent.h"

namespace fake {

struct Script {
    bool confirmRegistration = true;
    bool confirmUnregistration = true;
};

struct Call {
    bool socketGiven;  // unregistration: a socket was handed back
    bool handlerLive;  // the weak handler could be locked at the time of the call
};

struct Record {
    std::vector<Call> registrations;
    std::vector<Call> unregistrations;
};

void reset(const Script& script = Script{});
Record record();

// Whether the handler of the last registration still exists.
bool lastHandlerAlive();

// Sends frames as one message into the last registered subscriber's socket.
void send(const std::vector<std::string>& frames);

// Calls events(socket, event) of the last registered subscriber on the core's
// event thread and waits until it has returned.
void deliver(vek::qam::YrkQamEvent event);

// Whether a message waits unread on the last registered subscriber's socket.
bool messagePending();

}  // namespace fake
