#pragma once
// Interrupts chosen threads with a signal as fast as one thread can send it,
// for as long as the storm lives. The signal has a handler that does nothing,
// installed without SA_RESTART: a system call of a stormed thread may then end
// with EINTR, as it does in a program that uses timers or signals of its own.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vek::qam::testing {

class SignalStorm {
public:
    // Starts at once; targets are kernel thread ids of this process.
    explicit SignalStorm(std::vector<pid_t> targets);
    // Stops sending. The handler stays installed: a signal still pending must
    // not meet the default action, which ends the process.
    ~SignalStorm();
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    // Signals delivered to their target so far.
    std::uint64_t sent() const { return sent_.load(); }

    // The calling thread's kernel id.
    static pid_t currentThread();
    // The threads of this process whose name is name (as pthread_setname_np
    // set it), waiting up to `wait` for a first one: a thread names itself
    // once it runs, some time after it was started.
    static std::vector<pid_t> threadsNamed(const std::string& name,
                                           std::chrono::milliseconds wait = std::chrono::seconds(5));

private:
    std::vector<pid_t> targets_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace vek::qam::testing
