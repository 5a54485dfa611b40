#pragma once
// Lets the writes of a DDS publisher run on any number of threads without a
// lock, and lets close wait for the writes under way before it deletes the
// writer they use (Fast DDS crashes on a writer deleted under a write). A
// write costs one uncontended atomic increment and one decrement; once the
// gate is closed, a write is refused before it reaches the writer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

namespace vek::qam::ps::internal {

class DdsWriteGate {
public:
    // One write: let through unless the gate is closed.
    class Pass {
    public:
        explicit Pass(DdsWriteGate& gate) : gate(gate), open(gate.enter()) {}
        ~Pass() {
            if (open)
                gate.leave();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        explicit operator bool() const { return open; }

    private:
        DdsWriteGate& gate;
        const bool open;
    };

    // Refuses every later pass and returns once no pass is out. A write ends
    // by itself (Fast DDS bounds a blocked write by the writer's
    // max_blocking_time), so this has an end; should it take long, it says so
    // on logger every waitReport.
    void close(const log4cplus::Logger& logger, const std::string& uri) {
        word.fetch_or(closedBit);
        std::unique_lock<std::mutex> lock(mutex);
        while (!left.wait_for(lock, waitReport, [this] { return word.load() == closedBit; })) {
            LOG4CPLUS_WARN(logger, "Close waits for " << (word.load() & ~closedBit)
                                                      << " writes under way for dds publisher Uri:" << uri);
        }
    }

    static constexpr std::chrono::seconds waitReport{5};

private:
    static constexpr std::uint64_t closedBit = std::uint64_t{1} << 63;

    bool enter() {
        if ((word.fetch_add(1) & closedBit) == 0)
            return true;
        leave();
        return false;
    }

    void leave() {
        // Only the last write out of a closed gate takes the lock.
        if (word.fetch_sub(1) == (closedBit | 1)) {
            std::lock_guard<std::mutex> lock(mutex);
            left.notify_all();
        }
    }

    // The passes out, and closedBit once closed.
    std::atomic<std::uint64_t> word{0};
    std::mutex mutex;
    std::condition_variable left;
};

}  // namespace vek::qam::ps::internal
