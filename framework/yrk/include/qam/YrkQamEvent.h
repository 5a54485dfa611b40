#pragma once

namespace vek::qam {

// Events the YRK core delivers to a registered entity's events().
enum YrkQamEvent : int {
    POLLER_READABLE = 1,
    REGISTERED = 100,
    UNREGISTERED = 101,
    CONNECTED = 102,
    DISCONNECTED = 103,
    HEARTBEAT_REQUEST = 104,
};

}  // namespace vek::qam
