#pragma once
// The notification thread of an OPC UA client. Monitored-item values and
// connection changes are handed to it by the client's network thread, so user
// callbacks never run inside open62541 and a slow callback never stalls the
// connection. Every exception a callback throws is caught and logged here.
//
// A registration (NotificationQueue::Handle) that is dropped while its callback
// runs waits for that call to return, unless it is dropped by the callback
// itself: after the handle is gone, its callback never runs again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "qam/util/ProcessEnd.h"

namespace vek::qam::util {

// What every registered callback shares: its removal flag.
struct NotificationEntryBase {
    virtual ~NotificationEntryBase() = default;
    std::atomic<bool> removed{false};
};

class Dispatcher {
public:
    Dispatcher();
    ~Dispatcher();  // runs what is queued, then joins the thread
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Queues call(); it runs on the dispatch thread unless entry is removed by then.
    void post(std::shared_ptr<NotificationEntryBase> entry, std::function<void()> call);

    // Returns once no call of entry runs (at once on the dispatch thread itself).
    void waitIdle(const NotificationEntryBase* entry);

    // waitIdle until deadline; false when a call of entry still runs then.
    bool waitIdle(const NotificationEntryBase* entry, std::chrono::steady_clock::time_point deadline);

    bool onDispatchThread() const { return std::this_thread::get_id() == thread.get_id(); }

private:
    struct Task {
        std::shared_ptr<NotificationEntryBase> entry;
        std::function<void()> call;
    };
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Task> tasks;
    const NotificationEntryBase* running = nullptr;
    bool stopping = false;
    ProcessEnd::Parking parking;
    std::thread thread;
};

}  // namespace vek::qam::util
