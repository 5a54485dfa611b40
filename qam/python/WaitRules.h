#pragma once
// How a middleware's own waits end. The main thread waits in slices, each a
// call of its own into the subscriber, so that Ctrl-C lands within one
// (WaitWithSignals.h); what its caller sees must still be what the same wait
// returns, undivided, on any other thread. Where the middlewares differ, the
// slices follow these rules, learnt from the URI the subscriber was made
// for. The queue of YRK and OPC UA subscribers (and of any other middleware)
// is the default; the rules of each middleware are stated in the README.
#include <chrono>
#include <string>

namespace vek::qam::bindings {

struct WaitRules {
    // A close of the subscriber ends its waits at once: a read or a poll
    // returns what it took, a most-recent read raises. Without it the waits
    // run to their time-out (a most-recent read then returns the values it
    // holds).
    bool closeEndsWaits = false;
    // poll's count bounds each take, and the poll runs to its time-out;
    // without it the poll returns once the count is delivered.
    bool pollCountBoundsEachTake = false;
    // How much before its end the middleware may return from a slice it ran
    // to its end: the grain of its clock (the queue times a poll in whole
    // milliseconds). Ending earlier, it ended the wait itself.
    std::chrono::milliseconds clockGrain{1};
};

inline WaitRules waitRulesOf(const std::string& uri) {
    if (uri.compare(0, 4, "dds:") == 0)
        return {true, true, std::chrono::milliseconds(0)};
    return {};
}

// Whether a slice that began at began (the system clock, which the
// middlewares time their waits by) and returned now ended before its time.
inline bool endedBeforeItsTime(std::chrono::system_clock::time_point began, std::chrono::milliseconds slice,
                               const WaitRules& rules) {
    return std::chrono::system_clock::now() < began + slice - rules.clockGrain;
}

}  // namespace vek::qam::bindings
