#include "qam/rr/ServerContextProvider.h"

namespace vek::qam::rr {

namespace {
thread_local std::unique_ptr<ServerContextBase> current;
}

ServerContextBase* ServerContextProvider::getInstance() { return current.get(); }

void ServerContextProvider::setCurrent(std::unique_ptr<ServerContextBase> context) {
    // The new context is current before the old one is destroyed.
    current.swap(context);
}

}  // namespace vek::qam::rr
