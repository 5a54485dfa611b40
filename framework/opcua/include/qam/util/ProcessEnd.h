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
#include <mutex>
#include <thread>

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

    // Between one thread of the core and its owner, who stops it: the thread
    // refused a Busy parks, unless its owner asked it to stop first, and the
    // owner joins it, unless it parked first. So an owner whose stop meets
    // the process's end never joins a parked thread (a drop of a client on
    // another thread at the moment of an exit would wait for good).
    class Parking {
    public:
        // On the thread, refused a Busy: parks for good, or returns when the
        // owner asked it to stop (the thread must then end at once).
        void parkUnlessStopped();
        // On the owner, once it told the thread to stop: joins the thread,
        // or, parked, leaves it.
        void stopAndJoin(std::thread& thread);

    private:
        std::mutex mutex;
        bool stopped = false;
        bool parked = false;
    };
};

}  // namespace vek::qam::util
