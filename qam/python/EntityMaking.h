#pragma once
// Making a middleware entity for Python (a publisher, a subscriber, a client,
// a service registered with a server) starts threads, logs and registers
// with the middleware's core, without the interpreter lock. A thread doing
// so when the script ends would go on into the destruction of the process's
// static objects, which that work uses. So every making is a call under way
// for the exit gate (CallbackGil.h): the exit hook waits for those under
// way, and none starts once the hook has begun.
#include "qam/QamException.h"
#include "qam/python/CallbackGil.h"

namespace vek::qam::bindings {

class EntityMaking {
public:
    // The caller may hold the interpreter lock or not.
    EntityMaking() : gate(gil_detail::exitGate()) {
        refuseInForkedChild();
        ++gate.active;
        if (gate.ending.load()) {
            --gate.active;
            throw IllegalStateException("The interpreter is ending: nothing of the middleware is made for it");
        }
    }
    ~EntityMaking() { --gate.active; }
    EntityMaking(const EntityMaking&) = delete;
    EntityMaking& operator=(const EntityMaking&) = delete;

private:
    gil_detail::ExitGate& gate;
};

}  // namespace vek::qam::bindings
