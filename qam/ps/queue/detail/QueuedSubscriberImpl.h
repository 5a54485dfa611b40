#pragma once
// The subscriber queue: the middleware-independent engine behind every queued
// subscriber. The middleware subscriber hands it each received sample (newData);
// the application reads, waits, polls and subscribes through Subscriber<T>.
//
// Closing. Callbacks receive the engine as their subscriber, so its close
// must end every delivery of the subscriber the application holds: from then
// on the intake takes nothing and no callback is called again, and the
// subscriber that feeds the engine, when it registered itself (closeWith), is
// closed too. The front closes the engine with stop(), which does the former
// only.
//
// A close waits for a callback in progress on another thread (a listener,
// a notifier, a poll callback), so a lock that the callback takes must not
// be held around close: such a wait could never end. It is bounded all the
// same (closeWaitLimit, or the limit of the subscriber's own close): past
// it the engine is closed with the callback still running, and that is
// reported. closeWaitLimit bounds the whole close of the engine, the
// feeder's close included, and the feeder makes the one report.
//
// Locks: stateMutex guards only the feeder's close and is never held with
// another lock. queueMutex guards the instance map, the event list, the
// predicates, the synchronous subscriptions and lastSourceTime; stop() takes
// it only to wait, for a bounded time, for a delivery running. predicateMutex is taken by the
// intake, inside queueMutex, while it offers a new event to the predicates; a
// waiting readDataEvents or poll has a private mutex that its predicate takes
// inside both.
//
// Callbacks. Asynchronous listeners and notifiers run with queueMutex held
// (and predicateMutex too for new events): on the intake's thread, and on the
// subscribing thread for the events already queued. From inside them every
// operation of the same engine that takes queueMutex (the reads, the event
// reads, poll, subscribe, subscribeAsync) throws IllegalStateException
// instead of waiting for its own thread; createDataEntity and close are
// allowed, and closing (or dropping) one of the engine's subscription handles
// ends its registration at once without waiting: it is offered nothing more
// and is destroyed once the delivery lets the lock go. poll calls the
// synchronous callbacks on the polling thread with no lock of the engine held,
// so they may use the engine freely; pollCallbacks counts them for close.
// Such a call waiting for queueMutex ends with IllegalStateException once
// the engine is closed (lockForCall), and a handle closed there stops waiting
// for it, leaving its entry to the engine's destruction (lockForHandleClose),
// so a close from a listener waits for no poll callback that waits for the
// listener's lock. Outside the callbacks, a handle's close waits for the
// delivery that holds the lock, and a later close of the engine for the
// callbacks still running, as the first close does: the callback that closed
// the engine may run on.
//
// A child forked from the engine's process has none of the threads that
// deliver to it, and the locks they held at the fork stay held there for
// good: every read, wait, subscribe and createDataEntity is refused there
// with IllegalStateException, and a handle closed or dropped there leaves its
// entry without taking the lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iostream>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include "qam/QamException.h"
#include "qam/ps/Subscriber.h"
#include "qam/ps/internal/CallbackDelivery.h"
#include "qam/ps/qos/QoS.h"
#include "qam/ps/queue/DataEventImpl.h"
#include "qam/ps/queue/InstanceQueue.h"
#include "qam/ps/queue/NoopLoanedDataEntityImpl.h"
#include "qam/ps/queue/detail/AsyncSubscriptionPredicates.h"
#include "qam/ps/queue/detail/DataEventPredicate.h"
#include "qam/ps/queue/detail/InstanceMapFunctors.h"
#include "qam/ps/queue/detail/ObtainImpl.h"
#include "qam/ps/queue/detail/PollCallbacks.h"
#include "qam/ps/queue/detail/PollPredicates.h"
#include "qam/ps/queue/detail/QueuedSubscription.h"
#include "qam/ps/queue/detail/ReadEventsPredicates.h"
#include "qam/util/LockUntil.h"
#include "qam/util/Time.h"
#include "qam/util/Uuid.h"

namespace vek::qam::ps::queue::detail {

template <class T, class ST>
class QueuedSubscriberImpl : public Subscriber<T>, public std::enable_shared_from_this<QueuedSubscriberImpl<T, ST>> {
public:
    using Event = DataEventImpl<T, ST>;
    using Instance = InstanceQueue<T, ST>;
    using Predicate = DataEventPredicate<T, ST>;
    using Listener = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    using Notifier = std::function<void(Subscriber<T>&)>;

    // Takes the Latency and Deadline entries of the list (the last of a kind
    // counts; null and other entries are skipped).
    explicit QueuedSubscriberImpl(const std::vector<std::shared_ptr<qos::QoS>>& qos) {
        for (const auto& entry : qos) {
            if (!entry)
                continue;
            if (auto* l = dynamic_cast<const qos::Latency*>(entry.get()))
                latency = l->getDuration().count();
            else if (auto* d = dynamic_cast<const qos::Deadline*>(entry.get()))
                deadline = d->getDuration().count();
        }
    }

    ~QueuedSubscriberImpl() override = default;

    std::shared_ptr<T> createDataEntity() override {
        stateCheck();
        return std::shared_ptr<T>(createDataEntityImpl<ST>());
    }

    // From a callback the feeder is closed once the delivery has let the
    // queue lock go: closing it waits for its own deliveries, and one of them
    // may be waiting for that lock on another thread. The feeder's close
    // keeps to this close's time limit and reports for the whole close.
    void close() override {
        const auto waitUntil = std::chrono::steady_clock::now() + closeWaitLimit;
        const Stopped stopped = stop(waitUntil);
        if (stopped == Stopped::already)
            return;
        FeederClose closeFeeder;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            closeFeeder.swap(feederClose);
        }
        if (!closeFeeder) {
            if (stopped == Stopped::leavingACallbackRunning)
                reportLeftRunning();
            return;
        }
        auto closing = [closeFeeder = std::move(closeFeeder), waitUntil] { closeFeeder(waitUntil); };
        if (internal::CallbackDelivery::active(this))
            retired.closeFeeder = std::move(closing);
        else
            closing();
    }

    // How long a close waits for a callback in progress on another thread
    // when its caller sets no limit of its own.
    static constexpr std::chrono::seconds closeWaitLimit{5};

    // What stop did.
    enum class Stopped {
        // Every delivery has ended (but the caller's own, which ends with it).
        ended,
        // The engine was closed already.
        already,
        // Closed, but a callback on another thread still ran at waitUntil.
        leavingACallbackRunning,
    };

    // Ends the deliveries: once this returns the intake takes nothing and no
    // callback starts again. A callback
    // running on another thread is waited for until waitUntil (none is
    // waited for past it: it may be waiting for a lock that the closing
    // thread holds); one running on this thread is the caller, whose delivery
    // ends with it.
    Stopped stop(std::chrono::steady_clock::time_point waitUntil) {
        if (closed.exchange(true)) {
            // Inside a callback a later close waits for nothing, as a
            // listener's first close may be waiting for this very callback.
            if (!internal::CallbackDelivery::active(this) && pollCallbacks.runningHere() == 0)
                (void)waitForDeliveries(waitUntil);
            return Stopped::already;
        }
        if (waitForDeliveries(waitUntil))
            return Stopped::ended;
        callbackLeftRunning = true;
        return Stopped::leavingACallbackRunning;
    }

    // stop with the default limit; a callback left running is reported on
    // std::cerr, where the engine reports its callbacks' failures. False
    // when the engine was closed already.
    bool stop() {
        const Stopped result = stop(std::chrono::steady_clock::now() + closeWaitLimit);
        if (result == Stopped::leavingACallbackRunning)
            reportLeftRunning();
        return result != Stopped::already;
    }

    // Whether the stop that closed the engine left a callback running.
    bool leftACallbackRunning() const { return callbackLeftRunning; }

    // What a close that stopped waiting for a callback reports, after
    // "Subscriber closed while ".
    static constexpr const char* callbackStillRuns =
        "a callback of it still runs on another thread: a lock that the callback takes must not be held around "
        "close";

    // How close() closes the subscriber that feeds the engine: by waitUntil,
    // the close's own time limit, at most, reporting what the whole close
    // left running (leftACallbackRunning tells the engine's part). It must
    // not keep that subscriber alive, and may find it closed already.
    using FeederClose = std::function<void(std::chrono::steady_clock::time_point waitUntil)>;
    void closeWith(FeederClose closeFeeder) {
        std::lock_guard<std::mutex> lock(stateMutex);
        feederClose = std::move(closeFeeder);
    }

    std::vector<std::shared_ptr<T>> read(std::size_t maxSamples) override {
        refuseInsideCallback("read");
        stateCheck();
        const std::size_t limit = maxSamples == 0 ? std::numeric_limits<std::size_t>::max() : maxSamples;
        const auto lock = lockForCall();
        purge(util::currentTimeMillis());
        const std::size_t n = std::min(limit, events.size());
        std::vector<std::shared_ptr<T>> result;
        if (n == 0)
            return result;
        result.reserve(n);
        while (result.size() < n && !events.empty()) {
            const std::shared_ptr<Event> event = events.front();
            removeEvent(events.begin());
            if (event->hasValidData())
                result.push_back(event->getData());
        }
        return result;
    }

    std::shared_ptr<T> readInstance(const T& instance) override {
        refuseInsideCallback("readInstance");
        stateCheck();
        const auto lock = lockForCall();
        purge(util::currentTimeMillis());
        const std::unique_ptr<T> key = obtainImpl<T, ST>(instance).clone();
        const auto entry = instances.find(key);
        if (entry == instances.end())
            return nullptr;
        const std::shared_ptr<Instance> queue = entry->second;
        std::shared_ptr<T> result;
        while (!queue->eventList.empty()) {
            const std::shared_ptr<Event> event = queue->eventList.front();
            if (event->queuePosition) {
                events.erase(*event->queuePosition);
                event->queuePosition.reset();
            }
            queue->eventList.pop_front();
            event->instanceQueuePosition.reset();
            if (event->hasValidData()) {
                result = event->getData();
                break;
            }
        }
        if (queue->eventList.empty())
            instances.erase(entry);
        return result;
    }

    bool readInstance(const T& instance, T& value) override {
        const std::shared_ptr<T> sample = readInstance(instance);
        if (!sample)
            return false;
        const ST& source = obtainImpl<T, ST>(*sample);
        ST* target = dynamic_cast<ST*>(&value);
        if (target == nullptr)
            throw IllegalStateException(notSupportedOutputType);
        target->copy(source);
        return true;
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override {
        refuseInsideCallback("loanedRead");
        auto samples = read(1);
        if (samples.empty())
            return nullptr;
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(samples.front());
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        refuseInsideCallback("loanedReadInstance");
        auto sample = readInstance(instance);
        if (!sample)
            return nullptr;
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(sample);
    }

    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& dataEvents,
                               std::size_t maxEvents, const std::chrono::milliseconds& timeout) override {
        refuseInsideCallback("readDataEvents");
        stateCheck();
        if (timeout.count() < 0)
            throw QamException("negative timeout given to readDataEvents");
        std::atomic<std::size_t> count{0};
        std::mutex waitMutex;
        std::condition_variable condition;
        std::unique_lock<std::timed_mutex> queueLock = lockForCall();
        purge(util::currentTimeMillis());
        DataEventPredicateReadEvents<T, ST> walk(filter, dataEvents, maxEvents, count, waitMutex, condition);
        internalReadQueue(walk);
        if ((maxEvents != 0 && count == maxEvents) || timeout.count() == 0)
            return count;
        // A registered filter is tested by every intake; one that cannot be
        // tested would make every arrival fail while this call waits.
        checkFilterInstance(filter);
        // Registered before the queue lock is released, so no arrival falls
        // between the walk and the registration.
        const Registration registration(*this, std::make_shared<DataEventPredicateReadEventsListener<T, ST>>(
                                                   filter, dataEvents, maxEvents, count, waitMutex, condition));
        queueLock.unlock();
        const auto until = steadyDeadline(timeout);
        const auto done = [&] { return maxEvents != 0 && count.load() >= maxEvents; };
        // A sample usually follows within a fraction of a millisecond: watch
        // for it that long before sleeping, which spares a wake-up.
        const auto watchUntil = std::min(until, std::chrono::steady_clock::now() + std::chrono::microseconds(300));
        while (!done() && std::chrono::steady_clock::now() < watchUntil)
            std::this_thread::yield();
        {
            std::unique_lock<std::mutex> lock(waitMutex);
            condition.wait_until(lock, until, done);
        }
        return registration.finish([&] { return count.load(); });
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener callback) override {
        refuseInsideCallback("subscribe");
        stateCheck();
        checkFilterInstance(filter);
        const auto lock = lockForCall();
        filterCheck(filter);
        std::string key = util::newUUID();
        const auto entry = syncSubscriptions.emplace(key, std::make_tuple(key, filter, std::move(callback))).first;
        try {
            return std::make_unique<SyncQueuedSubscription<T, ST>>(key, this->shared_from_this());
        } catch (...) {
            syncSubscriptions.erase(entry);
            throw;
        }
    }

    // The callbacks run on this thread with no lock of the engine held: the
    // queued events are taken under the lock and handed to them after it.
    std::size_t poll(std::size_t maxEvents, const std::chrono::milliseconds& timeout) override {
        refuseInsideCallback("poll");
        stateCheck();
        const long start = util::currentTimeMillis();
        if (timeout.count() < 0)
            throw QamException("negative timeout given to poll");
        std::atomic<std::size_t> delivered{0};
        std::atomic<std::size_t> taken{0};
        std::mutex pollMutex;
        std::condition_variable condition;
        DeliveryList<T> deliveries;
        std::unique_lock<std::timed_mutex> queueLock = lockForCall();
        purge(util::currentTimeMillis());
        DataEventPredicatePollListener<T, ST> scan(maxEvents, taken, syncSubscriptions, *this, pollMutex, condition,
                                                   deliveries);
        internalReadQueue(scan);
        if ((maxEvents != 0 && taken == maxEvents) || timeout.count() == 0) {
            queueLock.unlock();
            for (const auto& [event, callback] : deliveries) {
                if (!callPolled(callback, *event))
                    break;
                ++delivered;
            }
            return delivered;
        }
        const Registration registration(*this, std::make_shared<DataEventPredicatePollListener<T, ST>>(
                                                   maxEvents, taken, syncSubscriptions, *this, pollMutex, condition,
                                                   deliveries));
        queueLock.unlock();
        const long end = util::saturatingAdd(start, static_cast<long>(timeout.count()));
        // Takes the oldest collected event, waiting for one up to the end instant.
        const auto next = [&](long remaining) -> std::tuple<std::shared_ptr<DataEvent<T>>, SyncCallback<T>> {
            std::unique_lock<std::mutex> lock(pollMutex);
            if (deliveries.empty())
                condition.wait_until(lock, steadyDeadline(std::chrono::milliseconds(remaining)));
            if (deliveries.empty())
                return {};
            auto entry = std::move(deliveries.front());
            deliveries.pop_front();
            return entry;
        };
        while ((maxEvents == 0 || delivered < maxEvents) && !closed) {
            const long remaining = util::saturatingSub(end, util::currentTimeMillis());
            if (remaining <= 0)
                break;
            auto [event, callback] = next(remaining);
            if (!event)
                continue;
            if (!callPolled(callback, *event))
                break;
            ++delivered;
        }
        registration.finish([] { return 0; });
        // Events the listener took before it left the registry were handed to
        // this call alone: deliver them rather than lose them.
        DeliveryList<T> rest;
        {
            std::lock_guard<std::mutex> lock(pollMutex);
            rest.swap(deliveries);
        }
        for (const auto& [event, callback] : rest) {
            if (!callPolled(callback, *event))
                break;
            ++delivered;
        }
        return delivered;
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        refuseInsideCallback("subscribeAsync");
        stateCheck();
        if (!listener)
            throw QamException("empty listener given to subscribeAsync");
        checkFilterInstance(filter);
        std::shared_ptr<Predicate> predicate =
            std::make_shared<DataEventPredicateAsyncSubscriptionListener<T, ST>>(filter, std::move(listener), *this);
        Retired ended;
        const auto lock = lockForCall();
        const Sweep sweep(*this, ended);
        return asyncSubscriptionInternal(filter, predicate);
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        refuseInsideCallback("subscribeAsync");
        stateCheck();
        if (!notifier)
            throw QamException("empty notifier given to subscribeAsync");
        checkFilterInstance(filter);
        std::shared_ptr<Predicate> predicate =
            std::make_shared<DataEventPredicateAsyncSubscriptionNotifier<T, ST>>(filter, std::move(notifier), *this);
        Retired ended;
        const auto lock = lockForCall();
        const Sweep sweep(*this, ended);
        return asyncSubscriptionInternal(filter, predicate);
    }

    // The intake: one received sample (or, with data empty, a notice that the
    // instance or the connection is alive again or gone) with its source time
    // in seconds and its receive time in milliseconds since the epoch.
    void newData(std::unique_ptr<T> data, double sourceTimestamp, long alive, long receiveTime) {
        Retired ended;
        std::lock_guard<std::timed_mutex> lock(queueMutex);
        const Sweep sweep(*this, ended);
        if (closed)
            return;
        InstanceState state = InstanceState::NOT_ALIVE;
        InstanceEvent event = InstanceEvent::INSTANCE_GONE;
        if (alive != 0) {
            state = InstanceState::ALIVE;
            event = lastSourceTime != 0 ? InstanceEvent::NEXT_SAMPLE : InstanceEvent::FIRST_SAMPLE;
        }
        if (!data) {
            if (alive != 0) {
                addToQueue(nullptr, sourceTimestamp, true, std::make_unique<InstanceState>(state), event, nullptr,
                           receiveTime);
                return;
            }
            const bool sampleBefore = lastSourceTime != 0;
            lastSourceTime = 0;
            if (instances.empty()) {
                if (sampleBefore)
                    addToQueue(nullptr, 0.0, false, std::make_unique<InstanceState>(InstanceState::NOT_ALIVE),
                               InstanceEvent::INSTANCE_GONE, nullptr, receiveTime);
                return;
            }
            for (const auto& entry : instances) {
                const std::shared_ptr<Instance>& queue = entry.second;
                queue->alive = 0;
                addToQueue(queue->key->cloneKey(), 0.0, false, nullptr, InstanceEvent::INSTANCE_GONE, queue,
                           receiveTime);
            }
            return;
        }
        std::unique_ptr<InstanceState> eventState = std::make_unique<InstanceState>(state);
        std::shared_ptr<Instance> queue;
        if (data->hasKey()) {
            // Keyed events report the state of their instance queue.
            eventState.reset();
            const auto entry = instances.find(data);
            if (entry != instances.end()) {
                queue = entry->second;
                const long previous = queue->alive.exchange(alive);
                event = alive == 0 ? InstanceEvent::INSTANCE_GONE
                                   : (previous == alive ? InstanceEvent::NEXT_SAMPLE : InstanceEvent::FIRST_SAMPLE);
            } else {
                queue = std::make_shared<Instance>();
                queue->depth = instanceDepth;
                queue->alive = alive;
                queue->key = data->cloneKey();
                instances.emplace(data->cloneKey(), queue);
                event = alive != 0 ? InstanceEvent::FIRST_SAMPLE : InstanceEvent::INSTANCE_GONE;
            }
        }
        // A dropped sample still counts as received.
        const long sourceTime = util::timestampFromDouble(sourceTimestamp);
        lastSourceTime = sourceTime;
        if (latency != 0 && util::saturatingSub(receiveTime, sourceTime) > latency)
            return;
        if (deadline != 0 && util::saturatingAdd(sourceTime, deadline) < receiveTime)
            return;
        addToQueue(std::move(data), sourceTimestamp, true, std::move(eventState), event, queue, receiveTime);
    }

private:
    friend class SyncQueuedSubscription<T, ST>;
    friend class AsyncQueuedSubscription<T, ST>;

    using EventList = typename Event::EventList;

    // Registrations that callbacks ended while their delivery held queueMutex.
    // A close from a callback leaves the feeder's close here too; it runs
    // where the holder lets go of what was ended.
    struct Retired {
        std::vector<std::shared_ptr<Predicate>> predicates;
        std::vector<typename SyncSubscriptions<T>::node_type> sync;
        std::function<void()> closeFeeder;

        Retired() = default;
        Retired(const Retired&) = delete;
        Retired& operator=(const Retired&) = delete;
        ~Retired() {
            if (!closeFeeder)
                return;
            try {
                closeFeeder();
            } catch (const std::exception&) {
                // Nobody to report to: the close was asked for from a callback.
            }
        }
    };

    // Declared right after a lock of queueMutex whose holder delivers to
    // callbacks: moves what they ended out of the registry into ended, which
    // the holder declares before the lock, so that the callbacks are
    // destroyed only once the lock is let go (one may hold the last
    // reference to anything, another subscriber say).
    class Sweep {
    public:
        Sweep(QueuedSubscriberImpl& engine, Retired& ended) : engine(engine), ended(ended) {}
        ~Sweep() { engine.sweepEnded(ended); }
        Sweep(const Sweep&) = delete;
        Sweep& operator=(const Sweep&) = delete;

    private:
        QueuedSubscriberImpl& engine;
        Retired& ended;
    };

    // Registers a waiting call's predicate under a new key, and takes it out of
    // the registry again on every way out of the call (it refers to the call's
    // locals).
    class Registration {
    public:
        // Called with queueMutex held.
        Registration(QueuedSubscriberImpl& engine, std::shared_ptr<Predicate> predicate) : engine(engine) {
            std::string id = util::newUUID();
            engine.predicates[id] = std::move(predicate);
            key = std::move(id);
        }

        // Removes the predicate and reads result under the queue lock.
        template <class Read>
        auto finish(Read read) const {
            std::lock_guard<std::timed_mutex> lock(engine.queueMutex);
            engine.predicates.erase(key);
            done = true;
            return read();
        }

        // Waits for the lock whatever the engine's state: the intake may be
        // running the predicate, which refers to the call's locals.
        ~Registration() {
            if (done || key.empty())
                return;
            std::shared_ptr<Predicate> removed;  // destroyed after the lock is released
            std::lock_guard<std::timed_mutex> lock(engine.queueMutex);
            removed = engine.takePredicate(key);
        }

        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        QueuedSubscriberImpl& engine;
        std::string key;
        mutable bool done = false;
    };

    void refuseInsideCallback(const char* operation) const { internal::CallbackDelivery::refuseInside(this, operation); }

    // Calls a synchronous callback on the polling thread unless the engine
    // is closed; false when it is.
    bool callPolled(const SyncCallback<T>& callback, const DataEvent<T>& event) {
        const PollCallbacks::Call call(pollCallbacks, closed);
        if (!call)
            return false;
        callSyncCallback(callback, *this, event);
        return true;
    }

    void stateCheck() const {
        if (inForkedChild())
            throw IllegalStateException(
                "The subscriber was made in process " + std::to_string(process) +
                ", which this process was forked from: a forked child cannot use it. Make subscribers in a process "
                "of its own (spawn, or fork before the first use)");
        if (closed)
            throw IllegalStateException("Subscriber already closed");
    }

    bool inForkedChild() const { return ::getpid() != process; }

    static void reportLeftRunning() { std::cerr << "Subscriber closed while " << callbackStillRuns << std::endl; }

    // queueMutex for a call of the application. A listener holding it may
    // close the engine and wait for a poll callback making this call on
    // another thread: once closed, the call ends as on a closed subscriber
    // instead of waiting for the lock, and the callback can end.
    std::unique_lock<std::timed_mutex> lockForCall() {
        std::unique_lock<std::timed_mutex> lock(queueMutex, std::defer_lock);
        while (!lock.try_lock_for(std::chrono::milliseconds(10)))
            stateCheck();
        return lock;
    }

    // queueMutex for a handle's close, or not owned when the close gives up
    // on the closed engine: at once on a thread running a poll callback of
    // it (the holder may be a listener closing the engine and waiting for
    // that callback), elsewhere at the limit of a close, which is reported.
    // A closed engine offers the entries nothing more; one not removed stays
    // until the engine goes. Never taken in a forked child.
    std::unique_lock<std::timed_mutex> lockForHandleClose() {
        const auto waitUntil = std::chrono::steady_clock::now() + closeWaitLimit;
        std::unique_lock<std::timed_mutex> lock(queueMutex, std::defer_lock);
        if (inForkedChild())
            return lock;
        while (!lock.try_lock_for(std::chrono::milliseconds(10))) {
            if (!closed)
                continue;
            if (pollCallbacks.runningHere() != 0)
                break;
            if (std::chrono::steady_clock::now() >= waitUntil) {
                std::cerr << "Subscription closed while a callback of its subscriber still runs on another thread: "
                             "a lock that the callback takes must not be held around close"
                          << std::endl;
                break;
            }
        }
        return lock;
    }

    // Waits until waitUntil for the deliveries running on other threads;
    // false when one still ran then. From a listener or notifier this
    // thread's delivery holds the lock.
    bool waitForDeliveries(std::chrono::steady_clock::time_point waitUntil) {
        bool ended = true;
        if (!internal::CallbackDelivery::active(this)) {
            std::unique_lock<std::timed_mutex> delivery(queueMutex, std::defer_lock);
            ended = util::lockUntil(delivery, waitUntil);
        }
        return ended && pollCallbacks.waitForOthers(waitUntil);
    }

    // A filter whose instance belongs to another implementation can never be
    // tested; refused before it is registered anywhere.
    static void checkFilterInstance(const DataEventFilter<T>& filter) {
        if (const auto& instance = filter.getInstance())
            (void)obtainImpl<T, ST>(*instance);
    }

    // A steady-clock instant timeout from now, saturated far in the future.
    static std::chrono::steady_clock::time_point steadyDeadline(std::chrono::milliseconds timeout) {
        constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365 * 100);
        return std::chrono::steady_clock::now() + std::min(timeout, longest);
    }

    // Builds the event, offers it to the predicates in key order and queues it
    // when nobody took it. Called with queueMutex held.
    void addToQueue(std::unique_ptr<T> data, double sourceTimestamp, bool validData,
                    std::unique_ptr<InstanceState> instanceState, InstanceEvent instanceEvent,
                    const std::shared_ptr<Instance>& instanceQueue, long receiveTime) {
        auto event = std::make_shared<Event>(std::move(data), sourceTimestamp, validData, std::move(instanceState),
                                             instanceEvent, instanceQueue);
        if (!offer(event))
            return;
        purge(receiveTime);
        if (events.size() >= maxQueueSize)
            return;
        if (instanceQueue && static_cast<long>(instanceQueue->eventList.size()) >= instanceQueue->depth)
            return;
        events.push_back(event);
        event->queuePosition = std::make_unique<typename Event::Position>(std::prev(events.end()));
        if (instanceQueue) {
            instanceQueue->eventList.push_back(event);
            event->instanceQueuePosition =
                std::make_unique<typename Event::Position>(std::prev(instanceQueue->eventList.end()));
        }
    }

    // Offers a new event to the registered predicates; false when one took it.
    bool offer(const std::shared_ptr<Event>& event) {
        std::lock_guard<std::mutex> lock(predicateMutex);
        const internal::CallbackDelivery delivery(this);
        const std::shared_ptr<DataEvent<T>> offered = event;
        for (auto entry = predicates.begin(); entry != predicates.end(); ++entry) {
            // A callback closed the engine: nobody is called, nothing queued.
            if (closed)
                return false;
            if (!endedKeys.empty() && std::count(endedKeys.begin(), endedKeys.end(), entry->first) != 0)
                continue;
            switch (entry->second->matchAndProcess(offered)) {
            case MatchResult::NO_MATCH:
                continue;
            case MatchResult::MATCH_KEEP_EVENT:
                return true;
            case MatchResult::MATCH_CONSUME_REMOVE:
                predicates.erase(entry);
                return false;
            case MatchResult::MATCH_CONSUME:
            case MatchResult::MATCH_CONSUME_DONE:
                return false;
            }
        }
        return true;
    }

    // Removes the events at the head of the queue whose source time is older
    // than now minus the deadline. Called with queueMutex held.
    void purge(long now) {
        if (deadline == 0)
            return;
        const double cutOff = util::timestampToDouble(util::saturatingSub(now, deadline));
        while (!events.empty() && events.front()->sourceTimestamp < cutOff)
            removeEvent(events.begin());
    }

    void removeEvent(typename EventList::iterator position) {
        Event& event = **position;
        event.queuePosition.reset();
        event.removeFromInstanceQueue();
        events.erase(position);
    }

    // Offers the queued events, oldest first, to predicate and removes those it
    // consumes. Called with queueMutex held.
    void internalReadQueue(Predicate& predicate) {
        for (auto position = events.begin(); position != events.end() && !closed;) {
            const std::shared_ptr<DataEvent<T>> event = *position;
            switch (predicate.matchAndProcess(event)) {
            case MatchResult::NO_MATCH:
                ++position;
                continue;
            case MatchResult::MATCH_KEEP_EVENT:
                return;
            case MatchResult::MATCH_CONSUME: {
                const auto following = std::next(position);
                removeEvent(position);
                position = following;
                continue;
            }
            case MatchResult::MATCH_CONSUME_DONE:
            case MatchResult::MATCH_CONSUME_REMOVE:
                removeEvent(position);
                return;
            }
        }
    }

    // Refuses a filter that could select the same events as a registered
    // synchronous subscription. Called with queueMutex held.
    void filterCheck(const DataEventFilter<T>& filter) const {
        if (syncSubscriptions.empty() && predicates.empty())
            return;
        if (!filter.getInstance() && filter.getInstanceState() == InstanceState::ANY &&
            filter.getInstanceEvents().size() == 3)
            throw std::runtime_error("filter intersection");
        for (const auto& entry : syncSubscriptions) {
            if (intersects(filter, std::get<1>(entry.second)))
                throw std::runtime_error("filter intersection");
        }
        // Registered predicates supply no filter to compare.
        for (const auto& entry : predicates) {
            if (auto registered = entry.second->getFilter(); registered && intersects(filter, *registered))
                throw std::runtime_error("filter intersection");
        }
    }

    static bool intersects(const DataEventFilter<T>& added, const DataEventFilter<T>& registered) {
        if (added.getInstance() && registered.getInstance() && !added.getInstance()->keyEquals(*registered.getInstance()))
            return false;
        if (added.getInstanceState() != registered.getInstanceState() && added.getInstanceState() != InstanceState::ANY &&
            registered.getInstanceState() != InstanceState::ANY)
            return false;
        const auto a = added.getInstanceEvents();
        const auto b = registered.getInstanceEvents();
        if (!a.empty() && !b.empty() &&
            std::none_of(a.begin(), a.end(), [&](InstanceEvent e) { return b.count(e) != 0; }))
            return false;
        return true;
    }

    // Hands the matching queued events to a new asynchronous subscription and
    // registers it. Called with queueMutex held.
    std::unique_ptr<Subscription> asyncSubscriptionInternal(const DataEventFilter<T>& filter,
                                                           std::shared_ptr<Predicate>& predicate) {
        std::string id = util::newUUID();
        filterCheck(filter);
        purge(util::currentTimeMillis());
        {
            const internal::CallbackDelivery delivery(this);
            internalReadQueue(*predicate);
        }
        const auto entry = predicates.emplace(id, predicate).first;
        try {
            return std::make_unique<AsyncQueuedSubscription<T, ST>>(id, this->shared_from_this());
        } catch (...) {
            predicates.erase(entry);
            throw;
        }
    }

    // From inside a callback of this engine the delivery on this thread holds
    // queueMutex already: the entry leaves the table now and is destroyed by
    // the delivery's Sweep.
    void removeSyncSubscription(const std::string& key) {
        if (internal::CallbackDelivery::active(this)) {
            if (auto node = syncSubscriptions.extract(key))
                retired.sync.push_back(std::move(node));
            return;
        }
        typename SyncSubscriptions<T>::node_type removed;  // destroyed after the lock is released
        const auto lock = lockForHandleClose();
        if (lock)
            removed = syncSubscriptions.extract(key);
    }

    // From inside a callback of this engine the delivery may be walking the
    // predicates: the entry is only marked ended, and the delivery's Sweep
    // takes it out.
    void removePredicate(const std::string& key) {
        if (internal::CallbackDelivery::active(this)) {
            if (predicates.count(key) != 0)
                endedKeys.push_back(key);
            return;
        }
        std::shared_ptr<Predicate> removed;  // destroyed after the lock is released
        const auto lock = lockForHandleClose();
        if (lock)
            removed = takePredicate(key);
    }

    // The entry of key, out of the registry; called with queueMutex held.
    std::shared_ptr<Predicate> takePredicate(const std::string& key) {
        auto entry = predicates.find(key);
        if (entry == predicates.end())
            return nullptr;
        std::shared_ptr<Predicate> taken = std::move(entry->second);
        predicates.erase(entry);
        return taken;
    }

    // Called with queueMutex held.
    void sweepEnded(Retired& ended) {
        for (const std::string& key : endedKeys) {
            auto entry = predicates.find(key);
            if (entry == predicates.end())
                continue;
            ended.predicates.push_back(std::move(entry->second));
            predicates.erase(entry);
        }
        endedKeys.clear();
        for (auto& node : retired.sync)
            ended.sync.push_back(std::move(node));
        retired.sync.clear();
        if (retired.closeFeeder)
            ended.closeFeeder = std::exchange(retired.closeFeeder, nullptr);
    }

    const pid_t process = ::getpid();
    const int instanceDepth = std::numeric_limits<std::int32_t>::max();
    long latency = 0;
    long deadline = 0;
    long lastSourceTime = 0;
    const std::size_t maxQueueSize = std::numeric_limits<std::int32_t>::max();
    std::atomic<bool> closed{false};
    std::atomic<bool> callbackLeftRunning{false};
    std::mutex stateMutex;
    FeederClose feederClose;
    std::unordered_map<std::unique_ptr<T>, std::shared_ptr<Instance>, STHash<T, ST>, STEqual<T, ST>> instances;
    std::timed_mutex queueMutex;
    EventList events;
    std::mutex predicateMutex;
    std::map<std::string, std::shared_ptr<Predicate>> predicates;
    SyncSubscriptions<T> syncSubscriptions;
    // Ended from inside a callback, waiting for the delivery's Sweep; guarded
    // by queueMutex.
    std::vector<std::string> endedKeys;
    Retired retired;
    PollCallbacks pollCallbacks;
};

}  // namespace vek::qam::ps::queue::detail
