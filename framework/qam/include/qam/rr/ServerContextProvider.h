#pragma once
// The current server context of each thread. A server installs the context of
// a request before it calls the implementation; the context stays current
// until the next one is installed on the same thread.
#include <memory>

#include "qam/rr/ServerContext.h"

namespace vek::qam::rr {

class ServerContextProvider {
public:
    // Makes context the calling thread's current context and takes it over
    // (context is left empty); the previous context is destroyed. An empty
    // context clears the current one.
    template <class C>
    static void setInstance(std::unique_ptr<C>& context) {
        std::unique_ptr<ServerContextBase> base(context.release());
        setCurrent(std::move(base));
    }

    // The calling thread's current context, or nullptr.
    static ServerContextBase* getInstance();

    // The current context as C, or nullptr when there is none or it is no C.
    template <class C>
    static C* getInstanceAs() {
        return dynamic_cast<C*>(getInstance());
    }

private:
    static void setCurrent(std::unique_ptr<ServerContextBase> context);
};

}  // namespace vek::qam::rr
