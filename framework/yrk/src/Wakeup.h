#pragma once
// A wake-up signal that any thread can raise and that a zmq::poll loop can
// wait on next to its sockets (an eventfd).
namespace vek::qam::detail {

class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Thread-safe; several raises before a clear count as one.
    void raise();
    // Resets the signal; called by the polling thread.
    void clear();
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace vek::qam::detail
