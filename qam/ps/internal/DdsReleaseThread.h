#pragma once
// Releases and deliveries that must not run on the thread Fast DDS calls a
// listener or a write on. Fast DDS
// serves every reader of a participant on one listener thread, and delivers
// samples written in the process on the writing thread. Deleting a DDS entity
// there (a whole subscriber, whose close waits for its own delivery), or
// waiting for acknowledgments that the same thread has to receive, stops that
// thread and every reader it serves. The plug-in's listener callbacks mark
// their thread (DdsListenerScope); what is let go of while such a mark is on
// the stack goes to one thread of the process that does nothing else, and
// elsewhere it goes at once. Likewise deliveries that Fast DDS would run
// inside a write of the plug-in (DdsPublishScope).
#include <cxxabi.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vek::qam::ps::internal {

// Marks the current thread, for as long as it lives, as being inside what
// Tag names; nested marks count.
template <class Tag>
class DdsThreadMark {
public:
    DdsThreadMark() { ++depth(); }
    ~DdsThreadMark() { --depth(); }
    DdsThreadMark(const DdsThreadMark&) = delete;
    DdsThreadMark& operator=(const DdsThreadMark&) = delete;

    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        static thread_local int marks = 0;
        return marks;
    }
};

// A Fast DDS listener callback of the plug-in.
struct DdsListenerTag {};
using DdsListenerScope = DdsThreadMark<DdsListenerTag>;

// A write through a publisher of the plug-in. Fast DDS hands samples written
// in the process to their readers on the writing thread with the writer's
// locks held; a listener run there that publishes in turn takes other
// writers' locks, and two such chains on two threads wait for each other for
// good. So a notification that arrives inside such a write is delivered on
// DdsDeliveryThread instead.
struct DdsPublishTag {};
using DdsPublishScope = DdsThreadMark<DdsPublishTag>;

// A thread of the process that runs the work handed to it, in order, each
// piece as if inside a listener callback (what it lets go of last goes to the
// release thread). Never freed: work may be handed over during static
// destruction. At exit the work already handed over is waited for (for a
// while: work that cannot finish must not keep the process from ending), so
// none runs while the libraries it needs are torn down.
template <class Tag>
class DdsWorkerThread {
public:
    static void post(std::function<void()> work) {
        DdsWorkerThread& thread = instance();
        {
            std::lock_guard<std::mutex> lock(thread.mutex);
            thread.queue.push_back(std::move(work));
        }
        thread.changed.notify_all();
    }

private:
    static constexpr std::chrono::seconds exitLimit{10};

    static DdsWorkerThread& instance() {
        static DdsWorkerThread* thread = [] {
            auto* created = new DdsWorkerThread;
            std::atexit([] { instance().drain(); });
            return created;
        }();
        return *thread;
    }

    DdsWorkerThread() { std::thread([this] { run(); }).detach(); }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !queue.empty(); });
            std::function<void()> work = std::move(queue.front());
            queue.pop_front();
            busy = true;
            lock.unlock();
            {
                const std::optional<DdsListenerScope> scope =
                    Tag::asListener ? std::optional<DdsListenerScope>(std::in_place) : std::nullopt;
                try {
                    work();
                } catch (const abi::__forced_unwind&) {
                    throw;  // a thread being ended must unwind
                } catch (...) {
                    // Work reports its own failures; the next piece goes on.
                }
                work = nullptr;  // what it held goes here too, without the lock
            }
            lock.lock();
            busy = false;
            changed.notify_all();
        }
    }

    void drain() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, exitLimit, [this] { return queue.empty() && !busy; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool busy = false;
};

// Releases handed over by listener callbacks. A release may wait for a
// delivery, so deliveries never run here.
struct DdsReleaseTag {
    static constexpr bool asListener = false;
};
using DdsReleaseThread = DdsWorkerThread<DdsReleaseTag>;

// Deliveries of samples written in the process (see DdsPublishScope).
struct DdsDeliveryTag {
    static constexpr bool asListener = true;
};
using DdsDeliveryThread = DdsWorkerThread<DdsDeliveryTag>;

// Lets go of value: at once, or on the release thread when a listener
// callback is on the current thread's stack.
template <class V>
void releaseOutsideListeners(V&& value) {
    if (!DdsListenerScope::active()) {
        std::decay_t<V> gone(std::forward<V>(value));
        return;
    }
    auto box = std::make_shared<std::decay_t<V>>(std::forward<V>(value));
    // Moved in, so that no copy is left to go last on this thread.
    DdsReleaseThread::post([box = std::move(box)]() mutable { box.reset(); });
}

}  // namespace vek::qam::ps::internal
