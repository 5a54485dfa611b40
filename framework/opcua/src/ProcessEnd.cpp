#include "qam/util/ProcessEnd.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include <log4cplus/logger.h>

namespace vek::qam::util {

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable idle;
    int busy = 0;
    std::atomic<bool> ending{false};
    // The process whose threads the gate counts.
    const pid_t process = ::getpid();
};

thread_local int busyHere = 0;

void closeGate();

// Never destroyed: threads still look at it while the statics go. The exit
// handler is registered after log4cplus is up, so it runs before log4cplus
// is torn down.
Gate& gate() {
    static Gate* const instance = [] {
        log4cplus::Logger::getRoot();
        auto* g = new Gate;
        std::atexit(closeGate);
        return g;
    }();
    return *instance;
}

void closeGate() {
    Gate& g = gate();
    // A forked child inherits the gate as the fork found it: counting threads
    // the child does not have, its mutex perhaps held by one of them for good.
    if (::getpid() != g.process)
        return;
    std::unique_lock<std::mutex> lock(g.mutex);
    g.ending = true;
    // log4cplus may be going already: the line goes to stderr.
    if (!g.idle.wait_for(lock, ProcessEnd::limit, [&] { return g.busy == busyHere; }))
        std::fputs("OPC UA threads still busy at the process's end\n", stderr);
}

}  // namespace

ProcessEnd::Busy::Busy() {
    Gate& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    entered = !g.ending;
    if (entered) {
        ++g.busy;
        ++busyHere;
    }
}

ProcessEnd::Busy::~Busy() {
    if (!entered)
        return;
    Gate& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        --g.busy;
        --busyHere;
    }
    g.idle.notify_all();
}

bool ProcessEnd::ending() { return gate().ending; }

bool ProcessEnd::endingHere() { return busyHere > 0 && gate().ending; }

void ProcessEnd::park() {
    for (;;)
        ::pause();
}

void ProcessEnd::Parking::parkUnlessStopped() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopped)
            return;
        parked = true;
    }
    park();
}

void ProcessEnd::Parking::stopAndJoin(std::thread& thread) {
    bool leave = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        leave = parked;
    }
    if (leave)
        thread.detach();
    else
        thread.join();
}

}  // namespace vek::qam::util
