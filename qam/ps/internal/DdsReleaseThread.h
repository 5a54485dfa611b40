#pragma once
// Where the plug-in runs what must not run on the thread Fast DDS calls a
// listener or a write on. Fast DDS serves every reader of a participant on
// one receive thread, and hands samples written in the process to their
// readers on the writing thread with the writer's locks held. Deleting a DDS
// entity there (a whole subscriber, whose close waits for its own delivery),
// or waiting for acknowledgments that the same thread has to receive, stops
// that thread and every reader it serves; a listener that publishes in turn
// from inside a write takes other writers' locks, and two such chains on two
// threads wait for each other for good.
//
// So the plug-in's listener callbacks mark their thread (DdsListenerScope)
// and its writes theirs (DdsPublishScope). A delivery that arrives inside a
// write runs on the delivery pool, whose threads are added as deliveries
// wait, so that a callback that blocks holds up only its own reader; what is
// let go of while a listener mark is on the stack goes to the release thread,
// and elsewhere it goes at once.
//
// Both are never freed: work may be handed over during static destruction.
// One exit hook waits for the deliveries and then the releases, over again
// until both are idle (a delivery may hand a release over and the other way
// round), for a while: work that cannot finish must not keep the process from
// ending; an exit called by such work (a callback, the destruction of what a
// callback held) does not wait for that work. After it nothing handed over is
// started any more, so nothing runs while the libraries it needs are torn
// down; what is still running then is said on stderr. Work handed over after
// that is never run: it, and all it holds, stays alive until the process is
// gone.
//
// One release thread serves the whole process, so a release that waits (for
// acknowledgments, say) holds up every later one: one that would wait for a
// subscriber's running callback is handed back when that callback ends
// instead, and work that has run for more than a few seconds while others
// wait for it is said on stderr.
#include <exception>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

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

// A write through a publisher of the plug-in.
struct DdsPublishTag {};
using DdsPublishScope = DdsThreadMark<DdsPublishTag>;

// Threads that run the work handed to them, oldest first; up to maxThreads at
// once, started when work waits and none is free, ended after idleLimit idle.
class DdsWorkerPool {
public:
    DdsWorkerPool(const char* name, std::size_t maxThreads, bool asListener,
                  std::chrono::milliseconds idleLimit = std::chrono::seconds(30))
        : name(name), maxThreads(maxThreads), asListener(asListener), idleLimit(idleLimit) {}
    virtual ~DdsWorkerPool() = default;
    DdsWorkerPool(const DdsWorkerPool&) = delete;
    DdsWorkerPool& operator=(const DdsWorkerPool&) = delete;

    // closing: handed over as the very last step of work of this pool that
    // runs on the current thread, which may then take it itself.
    void post(std::function<void()> work, bool closing = false) {
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) {
                // The process is ending: running it, or letting go of what it
                // holds, would reach libraries already torn down.
                new std::function<void()>(std::move(work));
                return;
            }
            // Taken by this same thread once its work is done, unless other
            // work waits: cheaper than waking another thread. Should the work
            // end the thread instead, it hands this on as it leaves.
            const bool taken = closing && queue.empty() && worker() == this;
            queue.push_back(std::move(work));
            reportSlowWork();
            if (taken)
                return;
            start = claimThread();
        }
        if (start)
            startThread();
        changed.notify_one();
    }

    // Waits until nothing waits or runs, or until deadline; whether idle.
    // Called by work of the pool (a callback or a release ending the
    // process), it waits neither for that work nor for what only its thread
    // could run next: both would wait for the caller.
    bool waitIdle(std::chrono::steady_clock::time_point deadline) {
        const std::size_t own = ownWork();
        std::unique_lock<std::mutex> lock(mutex);
        return settled.wait_until(lock, deadline,
                                  [this, own] { return running == own && (queue.empty() || threads == own); });
    }

    // From now on nothing handed over starts; returns how much is running
    // besides the caller's own work.
    std::size_t stop() {
        const std::size_t own = ownWork();
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        changed.notify_all();
        return running - std::min(running, own);
    }

    const char* const name;

protected:
    // Called by a thread that has idled out, once it no longer counts among
    // the pool's threads; tests hand work over there.
    virtual void leftIdle() {}

private:
    friend class DdsWorkers;

    // How long the work of a one-thread pool may run while later work waits
    // for it, before that is said (once per work).
    static constexpr std::chrono::seconds slowLimit{5};

    // The lock is held.
    void reportSlowWork() {
        if (maxThreads != 1 || running == 0 || slowReported)
            return;
        const auto ranFor = std::chrono::steady_clock::now() - started;
        if (ranFor < slowLimit)
            return;
        slowReported = true;
        std::fprintf(stderr, "qam dds: work on the %s has run for %lld s; %zu later ones wait for it\n", name,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ranFor).count()),
                     queue.size());
    }

    // Counts a thread more when queued work has no free thread to take it
    // and the pool may grow; whether the caller is to start it. The lock is
    // held.
    bool claimThread() {
        // An idle thread counts as free until it takes its work, so a second
        // hand-over before it wakes must not count it again.
        if (stopped || queue.size() <= idleThreads)
            return false;
        if (threads < maxThreads) {
            ++threads;
            return true;
        }
        if (maxThreads > 1 && !fullReported) {
            fullReported = true;
            std::fprintf(stderr, "qam dds: %zu %s run at once, the most allowed; further ones wait until one ends\n",
                         maxThreads, name);
        }
        return false;
    }

    // Starts the thread claimThread counted.
    void startThread() {
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error& e) {
            // The work stays queued for a thread of the pool that is free or
            // started by a later hand-over.
            {
                std::lock_guard<std::mutex> lock(mutex);
                --threads;
            }
            std::fprintf(stderr, "qam dds: no thread could be started for the %s: %s\n", name, e.what());
        }
    }

    // The pool whose thread the current thread is, if any.
    static DdsWorkerPool*& worker() {
        static thread_local DdsWorkerPool* pool = nullptr;
        return pool;
    }

    // 1 when the current thread is one of the pool's, which runs nothing but
    // the pool's work, and so runs some now.
    std::size_t ownWork() const { return worker() == this ? 1 : 0; }

    void run() {
        worker() = this;
        // A thread that its work ends (a forced unwind) leaves here, handing
        // what it was to take next (its reader's next round, say) to another
        // thread; one that idles out has left already.
        struct Leaving {
            DdsWorkerPool& pool;
            bool left = false;
            ~Leaving() {
                if (!left)
                    pool.leaveEnded();
            }
        } leaving{*this};
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idleThreads;
            const bool given =
                changed.wait_for(lock, idleLimit, [this] { return !queue.empty() || stopped; });
            --idleThreads;
            if (!given || stopped) {
                // Decided and counted out in one step under the lock: a
                // hand-over after it finds the thread gone and starts another.
                --threads;
                leaving.left = true;
                lock.unlock();
                leftIdle();
                return;
            }
            std::function<void()> work = std::move(queue.front());
            queue.pop_front();
            ++running;
            started = std::chrono::steady_clock::now();
            slowReported = false;
            lock.unlock();
            runOne(work);
            lock.lock();
        }
    }

    void leaveEnded() {
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            --threads;
            start = claimThread();
        }
        if (start)
            startThread();
        changed.notify_one();
    }

    void runOne(std::function<void()>& work) {
        struct Done {
            DdsWorkerPool& pool;
            ~Done() {
                std::lock_guard<std::mutex> lock(pool.mutex);
                --pool.running;
                pool.settled.notify_all();
            }
        } done{*this};
        const std::optional<DdsListenerScope> scope =
            asListener ? std::optional<DdsListenerScope>(std::in_place) : std::nullopt;
        try {
            work();
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            // Work reports its own failures; the next goes on.
        }
        work = nullptr;  // what it held goes here too, without the lock
    }

    const std::size_t maxThreads;
    const bool asListener;
    const std::chrono::milliseconds idleLimit;
    std::mutex mutex;
    std::condition_variable changed;  // work handed over, or stopped
    std::condition_variable settled;  // work done
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idleThreads = 0;
    std::size_t running = 0;
    bool stopped = false;
    std::chrono::steady_clock::time_point started;  // of the latest work taken
    bool slowReported = false;
    bool fullReported = false;
};

// The delivery pool and the release thread of the process, with their exit
// hook.
class DdsWorkers {
public:
    // Deliveries of samples written in the process (see DdsPublishScope).
    // They run as if inside a listener callback: what they let go of last
    // goes to the release thread.
    static DdsWorkerPool& deliveries() { return instance().deliveryPool; }

    // Releases handed over by listener callbacks. A release may wait for a
    // delivery, so deliveries never run here.
    static DdsWorkerPool& releases() { return instance().releasePool; }

    // Whether the current thread is one of the pools', whose running work
    // the exit drain waits for, and whether that drain has begun: work there
    // that waits for what may not come in time should then give up.
    static bool onPoolThread() { return DdsWorkerPool::worker() != nullptr; }
    static bool draining() { return drainBegun().load(std::memory_order_acquire); }

private:
    static constexpr std::chrono::seconds exitLimit{10};
    // A reader has at most one round running, so the pool has no more
    // threads than the process has readers with a callback under way. The
    // bound, far above the readers of an application, only keeps a program
    // that blocks callbacks without end from using up the process's threads;
    // beyond it a new delivery waits for one of them.
    static constexpr std::size_t maxDeliveryThreads = 1024;

    static DdsWorkers& instance() {
        static DdsWorkers* workers = [] {
            auto* created = new DdsWorkers;
            // A forked child has none of the pools' threads, and the pools'
            // locks may be held by threads it does not have: its end waits
            // for nothing of them.
            static const pid_t madeIn = ::getpid();
            std::atexit([] {
                if (::getpid() == madeIn)
                    instance().drain();
            });
            return created;
        }();
        return *workers;
    }

    static std::atomic<bool>& drainBegun() {
        static std::atomic<bool> begun{false};
        return begun;
    }

    void drain() {
        drainBegun().store(true, std::memory_order_release);
        const auto deadline = std::chrono::steady_clock::now() + exitLimit;
        bool idle = false;
        while (!idle && std::chrono::steady_clock::now() < deadline) {
            const bool deliveriesIdle = deliveryPool.waitIdle(deadline);
            idle = releasePool.waitIdle(deadline) && deliveriesIdle && deliveryPool.waitIdle(deadline);
        }
        for (DdsWorkerPool* pool : {&deliveryPool, &releasePool}) {
            if (const std::size_t running = pool->stop(); running != 0) {
                // Logging may already be shut down by now.
                std::fprintf(stderr, "qam dds: %zu %s still running at exit after %lld s; left to run on\n",
                             running, pool->name, static_cast<long long>(exitLimit.count()));
            }
        }
    }

    DdsWorkerPool deliveryPool{"deliveries", maxDeliveryThreads, true};
    DdsWorkerPool releasePool{"releases", 1, false};
};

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
    DdsWorkers::releases().post([box = std::move(box)]() mutable { box.reset(); });
}

}  // namespace vek::qam::ps::internal
