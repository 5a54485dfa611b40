#pragma once
// The process's end, for the threads of the OPC UA core (network, dispatch,
// event loop). std::exit destroys static objects, log4cplus's among them,
// while those threads may still run, and may be called by one of them (a
// listener). So each holds a Busy while it does anything that could touch
// them, and stops for good once a Busy is refused; the exit, before any static
// object goes, waits for the threads that are busy (not for its own thread),
// ProcessEnd::limit at most. A thread refused a Busy parks for good instead
// of ending: a thread's end runs the per-thread cleanups of the libraries it
// used (log4cplus's among them), which would then race with the exit tearing
// those libraries down. So once the end has begun nothing may join those
// threads or free what they were using. A forked child has none of those
// threads: its exit waits for nothing.
#include <chrono>

namespace vek::qam::util {

class ProcessEnd {
public:
    static constexpr std::chrono::seconds limit{2};

    class Busy {
    public:
        Busy();
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        // False once the process ends: the thread must leave without
        // touching anything more.
        explicit operator bool() const { return entered; }

    private:
        bool entered;
    };

    // True once the process has begun to end.
    static bool ending();

    // Where a thread refused a Busy stays until the process is gone.
    [[noreturn]] static void park();

    // True once the process has begun to end, on a thread that holds a Busy:
    // the end waits for this thread, so whatever it waits for must give up
    // (quietly: log4cplus may be going).
    static bool endingHere();
};

}  // namespace vek::qam::util
