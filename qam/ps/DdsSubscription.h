#pragma once
// The subscriptions of a DDS subscriber: the registry that keeps them
// (SubscriptionManager), the reader listener that serves the asynchronous ones
// on Fast DDS's threads, and the handles whose close ends them.
//
// Three kinds of subscription share one rule: no two registered filters of a
// subscriber may select the same sample, whatever their kinds, so that every
// sample has at most one taker.
//   - synchronous listeners are served by poll on the polling thread;
//   - asynchronous listeners are handed each matching sample, taken from the
//     reader, on the listener thread; a sample none of them accepts is kept
//     for the subscriber's reads (see DdsHeldSamples);
//   - notifiers are told that matching data is there; nothing is taken.
//
// Lifetimes. Fast DDS holds the listener by plain pointer and may be about to
// call it when it is detached, so the listener outlives the data reader, and
// reaches the manager only through a gate: the manager unbinds itself under
// the gate, which waits for a delivery round that is running (never for one
// that still waits for a thread: that one is cancelled), and a late call
// finds no manager. Handles hold the subscriber,
// never the manager; after the subscriber's close they find none and only mark
// themselves closed.
//
// Locks. asyncMutex guards the listener and notifier tables and is held for a
// whole notification; syncMutex guards the synchronous table and is held by
// poll while it delivers a batch. A registration holds both, since its
// uniqueness test reads every table. Callbacks run with one of them held, so
// from inside a callback of its own subscriber a registration (and poll, and
// the subscriber's close) is refused with IllegalStateException; a handle
// closed there is only marked ended (it is called no more) and the delivery
// takes its registration out when it is done. From inside a callback of
// another subscriber a handle's close and the subscriber's close wait for
// none of these locks, since two callbacks running at once could each wait for
// the other's: the handle is marked ended and taken out on the release
// thread, the subscriber's close (DdsSubscriber.h) finishes there. A
// registration there waits for the other subscriber's callback to end, and is
// refused with IllegalStateException when that callback waits for the caller
// (DdsLockWaits.h). No lock is held while an ended
// registration's callback is destroyed (see erase), and never a Fast DDS
// listener callback: what a delivery retires goes on the release thread
// (DdsReleaseThread.h). A delivery keeps its subscriber alive while it runs,
// so a callback letting go of the subscriber's last owner never destroys it
// under the delivery's own gate.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/QamException.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/DdsDataEvent.h"
#include "qam/ps/DdsDataEntity.h"
#include "qam/ps/Subscriber.h"
#include "qam/ps/Subscription.h"
#include "qam/ps/internal/CallbackDelivery.h"
#include "qam/ps/internal/DdsLockWaits.h"
#include "qam/ps/internal/DdsReleaseThread.h"
#include "qam/ps/internal/DdsSampleSelection.h"
#include "qam/util/Uuid.h"

namespace vek::qam::ps {

template <class T, class ST>
class DdsSubscriber;

enum class DdsSubscriptionKind { SYNC, ASYNC, NOTIFIER };

template <class T, class ST>
class SubscriptionManager {
public:
    using Listener = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    using Notifier = std::function<void(Subscriber<T>&)>;
    using DdsType = typename ST::DdsType;

    struct SubscriptionInfo {
        std::string id;
        DataEventFilter<T> filter;
        Listener listener;
    };
    struct NotifierSubscriptionInfo {
        std::string id;
        DataEventFilter<T> filter;
        Notifier notifier;
    };

    // Attached to the data reader for as long as the manager lives; see the
    // header comment for why it is not a member of the manager.
    //
    // The deliveries of one reader run one at a time, and a notification never
    // waits for one: a callback that publishes to a topic the process reads
    // re-enters the listener, and two such callbacks on two threads would
    // wait for each other. A notification that finds a round running leaves
    // it a note; the round, as it ends, hands one more round to the delivery
    // pool, so the sample is taken once and no thread is held for as long as
    // a stream lasts. Fast DDS's receive thread runs a round itself; a
    // notification inside a write of the plug-in's publishers hands its round
    // to the delivery pool (DdsPublishScope says why), so the write returns at
    // once and a callback that blocks holds up only its own reader.
    class SubscriptionReaderListener : public eprosima::fastdds::dds::DataReaderListener {
    public:
        SubscriptionReaderListener() : logger(log4cplus::Logger::getInstance("zoc.qam.dds.subscriber")) {}

        void on_data_available(eprosima::fastdds::dds::DataReader*) override {
            // Declared first: the subscriber kept for the delivery may be
            // let go of last here, and its release must not run on this thread.
            const internal::DdsListenerScope listenerScope;
            std::shared_ptr<void> keep;
            bool here = false;
            {
                std::lock_guard<std::mutex> lock(serial->gate);
                if (serial->manager == nullptr || serial->queued || serial->closing)
                    return;  // a waiting round takes what is there when it runs
                // A reader only read by the application (readDataEvents, say)
                // has nothing to hand its samples to: waking a thread of the
                // pool for it would only delay the writer and the reader.
                if (!serial->manager->mayDeliver.load(std::memory_order_acquire))
                    return;
                if (serial->running) {
                    serial->noted = true;
                    return;
                }
                if (!serial->manager->keepSubscriber(keep))
                    return;  // its destruction waits for the gate; nothing is delivered to it now
                here = !internal::DdsPublishScope::active();
                (here ? serial->running : serial->queued) = true;
            }
            if (here)
                runRound(serial, keep);
            else
                postRound(serial, std::move(keep));
        }
        void on_requested_deadline_missed(eprosima::fastdds::dds::DataReader*,
                                          const eprosima::fastdds::dds::RequestedDeadlineMissedStatus&) override {
            LOG4CPLUS_WARN(logger, "on_requested_deadline_missed");
        }
        void on_requested_incompatible_qos(eprosima::fastdds::dds::DataReader*,
                                           const eprosima::fastdds::dds::RequestedIncompatibleQosStatus&) override {
            LOG4CPLUS_WARN(logger, "Requested incompatible QoS ");
        }

        // The delivery state of one reader. A round handed to the pool holds
        // it, so one that a close cancelled may still run after the listener
        // is gone and find no manager; so does a release waiting for a round
        // (see afterRunningRound).
        struct Serial {
            std::mutex gate;
            std::condition_variable idle;
            SubscriptionManager* manager = nullptr;
            bool running = false;  // a round runs
            bool queued = false;   // a round waits for a thread of the pool
            bool noted = false;    // data came while the round ran
            bool closing = false;  // the subscriber is closed: no round starts
            // Releases that wait for the running round, handed to the
            // release thread as it ends.
            std::vector<std::function<void()>> afterRound;
        };

        // Hands work to the release thread once serial's running round ends;
        // false, and work untouched, when no round runs.
        static bool afterRunningRound(Serial& serial, std::function<void()>& work) {
            std::lock_guard<std::mutex> lock(serial.gate);
            if (!serial.running)
                return false;
            serial.afterRound.push_back(std::move(work));
            return true;
        }

    private:
        friend class SubscriptionManager;

        // last: handed over as the last step of the round before it.
        static void postRound(const std::shared_ptr<Serial>& serial, std::shared_ptr<void> keep, bool last = false) {
            try {
                internal::DdsWorkers::deliveries().post([serial, keep = std::move(keep)]() mutable {
                    {
                        std::lock_guard<std::mutex> lock(serial->gate);
                        serial->queued = false;
                        if (serial->manager == nullptr || serial->closing)
                            return;  // closed while it waited
                        serial->running = true;
                    }
                    runRound(serial, keep);
                }, last);
            } catch (...) {
                std::lock_guard<std::mutex> lock(serial->gate);
                serial->queued = false;
                LOG4CPLUS_ERROR(log4cplus::Logger::getInstance("zoc.qam.dds.subscriber"),
                                "A delivery could not be handed over; its samples wait in the reader for the next one");
            }
        }

        // Runs one round. Ending it, telling a close that waits, and seeing
        // whether a note came meanwhile (then handing the next round over) are
        // one critical section, so no notification falls between them.
        // A copy of the state is held: once the round has ended, a close may
        // free the listener before the next round is handed over.
        static void runRound(std::shared_ptr<Serial> serial, std::shared_ptr<void>& keep) {
            struct End {
                const std::shared_ptr<Serial>& serial;
                std::shared_ptr<void>& keep;
                ~End() {
                    bool again = false;
                    std::vector<std::function<void()>> after;
                    {
                        std::lock_guard<std::mutex> lock(serial->gate);
                        serial->running = false;
                        again = serial->noted && serial->manager != nullptr && !serial->closing;
                        serial->noted = false;
                        serial->queued = again;
                        after.swap(serial->afterRound);
                        serial->idle.notify_all();
                    }
                    for (auto& release : after)
                        internal::DdsWorkers::releases().post(std::move(release));
                    if (again)
                        postRound(serial, std::move(keep), true);
                }
            } end{serial, keep};
            // Bound while the round runs: a close waits for it.
            serial->manager->onDataAvailable();
        }

        // Binds the manager once no round runs; from then on none starts for
        // the manager bound before, and a round still waiting finds none.
        void bind(SubscriptionManager* m) {
            std::unique_lock<std::mutex> lock(serial->gate);
            serial->idle.wait(lock, [this] { return !serial->running; });
            serial->manager = m;
            serial->noted = false;
        }

        // From now on no round starts, and one waiting for a thread is
        // cancelled; a round that runs goes on. Waits for nothing.
        void stopRounds() {
            std::lock_guard<std::mutex> lock(serial->gate);
            serial->closing = true;
            serial->noted = false;
        }

        log4cplus::Logger logger;
        const std::shared_ptr<Serial> serial = std::make_shared<Serial>();
    };

    SubscriptionManager(std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                        std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader,
                        DdsSubscriber<T, ST>& subscriber, SubscriptionReaderListener& readerListener)
        : logger(log4cplus::Logger::getInstance("zoc.qam.dds.subscriber")),
          participant(participant),
          subscriber(&subscriber),
          reader(reader),
          readerListener(readerListener) {
        readerListener.bind(this);
        const auto rc = this->reader->set_listener(&readerListener);
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            readerListener.bind(nullptr);
            const std::string message = "Failed to attach a listener to the DDS reader code:" + std::to_string(rc);
            LOG4CPLUS_ERROR(logger, message);
            throw std::runtime_error(message);
        }
        attached = true;
    }

    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    ~SubscriptionManager() { detachListener(); }

    // Detaches the listener from the reader and returns once no notification
    // runs any more; none starts afterwards. Idempotent.
    void detachListener() {
        if (!attached)
            return;
        attached = false;
        const auto rc = reader->set_listener(nullptr, eprosima::fastdds::dds::StatusMask::none());
        if (rc != eprosima::fastdds::dds::RETCODE_OK) {
            LOG4CPLUS_ERROR(logger, "errMsg:" << "Failed to set listener to none" << " code:" << rc);
        }
        readerListener.bind(nullptr);
    }

    // No delivery round starts any more, one waiting is cancelled; waits for
    // nothing (detachListener waits for the round that runs).
    void stopDeliveries() { readerListener.stopRounds(); }

    // Work of the release thread that would wait for a running round is
    // handed back to it when the round ends, so that one slow callback does
    // not hold up every release of the process; false when no round runs.
    bool afterRunningRound(std::function<void()>& work) {
        return SubscriptionReaderListener::afterRunningRound(*readerListener.serial, work);
    }

    // A registration, or an erase outside callbacks, under way for as long as
    // it lives (made before it takes a table's lock, so it goes after it has
    // let go): work of the release thread that finds a table held by one is
    // handed back to the release thread once none is under way, rather than
    // wait for the lock, which a delivery round may take first and hold for
    // as long as a callback runs, or try again and again while the holder
    // works.
    class TableChange {
    public:
        explicit TableChange(SubscriptionManager& manager) : manager(manager) {
            std::lock_guard<std::mutex> lock(manager.endedMutex);
            ++manager.tableChanges;
        }
        ~TableChange() {
            std::vector<std::function<void()>> after;
            {
                std::lock_guard<std::mutex> lock(manager.endedMutex);
                if (--manager.tableChanges == 0)
                    after.swap(manager.afterTableChanges);
            }
            for (auto& work : after)
                internal::DdsWorkers::releases().post(std::move(work));
        }
        TableChange(const TableChange&) = delete;
        TableChange& operator=(const TableChange&) = delete;

    private:
        SubscriptionManager& manager;
    };

    // Hands work to the release thread once no table change is under way;
    // false, and work untouched, when none is.
    bool afterTableChange(std::function<void()>& work) {
        std::lock_guard<std::mutex> lock(endedMutex);
        if (tableChanges == 0)
            return false;
        afterTableChanges.push_back(std::move(work));
        return true;
    }

    // The reader's delivery state, for a release that must outlive the
    // manager while it waits for the running round.
    std::shared_ptr<typename SubscriptionReaderListener::Serial> deliveries() const { return readerListener.serial; }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener& listener,
                                            std::shared_ptr<DdsSubscriber<T, ST>> owner);
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener& listener,
                                                 std::shared_ptr<DdsSubscriber<T, ST>> owner);
    std::unique_ptr<Subscription> subscribeAsyncWithNotifier(const DataEventFilter<T>& filter, Notifier& notifier,
                                                             std::shared_ptr<DdsSubscriber<T, ST>> owner);

    // Ends one registration; an id that is not registered changes nothing.
    // From inside a callback of the subscriber, whose delivery holds a lock
    // this would wait for, the registration is only marked ended.
    void erase(DdsSubscriptionKind kind, const std::string& id) {
        if (internal::CallbackDelivery::active(subscriber)) {
            std::lock_guard<std::mutex> lock(endedMutex);
            ended.push_back(id);
            return;
        }
        const TableChange change(*this);
        erase(kind, id, std::unique_lock<std::mutex>(kind == DdsSubscriptionKind::SYNC ? syncMutex : asyncMutex));
    }

    // The same, with the lock of the registration's table taken by the caller.
    // The registration leaves its table under the lock but is destroyed after
    // it: its callback may hold the last reference to anything, another
    // subscriber say, whose release waits for Fast DDS's locks and for that
    // subscriber's own notification, which may be waiting for this lock.
    void erase(DdsSubscriptionKind kind, const std::string& id, std::unique_lock<std::mutex> table) {
        typename std::map<std::string, SubscriptionInfo>::node_type listener;
        typename std::map<std::string, NotifierSubscriptionInfo>::node_type notifier;
        if (kind == DdsSubscriptionKind::SYNC)
            listener = syncSubscriptions.extract(id);
        else if (kind == DdsSubscriptionKind::ASYNC)
            listener = asyncSubscriptions.extract(id);
        else
            notifier = notifierSubscriptions.extract(id);
        table.unlock();
        retire(std::move(listener));
        retire(std::move(notifier));
        std::lock_guard<std::mutex> lock(endedMutex);
        ended.erase(std::remove(ended.begin(), ended.end(), id), ended.end());
    }

    // Marks one registration ended without waiting for any lock a delivery
    // holds: it is called no more; its entry goes later (erase, or the next
    // delivery's sweep).
    void markEnded(const std::string& id) {
        std::lock_guard<std::mutex> lock(endedMutex);
        ended.push_back(id);
    }

    // Throws when filter selects a sample that a registered filter selects
    // too. The caller holds both mutexes.
    void ensureUniqueFilter(const DataEventFilter<T>& filter) {
        ensureUniqueFilter(filter, asyncSubscriptions);
        ensureUniqueFilter(filter, notifierSubscriptions);
        ensureUniqueFilter(filter, syncSubscriptions);
    }

    template <class SubscriptionMap>
    void ensureUniqueFilter(const DataEventFilter<T>& filter, const SubscriptionMap& subscriptions) {
        for (const auto& entry : subscriptions) {
            if (intersects(filter, entry.second.filter)) {
                const std::string message = "Filter intersects with an already registered subscription";
                LOG4CPLUS_ERROR(logger, message);
                throw std::runtime_error(message);
            }
        }
    }

    // Whether two filters can select the same sample.
    static bool intersects(const DataEventFilter<T>& a, const DataEventFilter<T>& b) {
        const auto& ai = a.getInstance();
        const auto& bi = b.getInstance();
        if (ai && bi && !ai->keyEquals(*bi))
            return false;
        const InstanceState as = a.getInstanceState();
        const InstanceState bs = b.getInstanceState();
        if (as != bs && as != InstanceState::ANY && bs != InstanceState::ANY)
            return false;
        const auto ae = a.getInstanceEvents();
        const auto be = b.getInstanceEvents();
        if (ae.empty() || be.empty())
            return true;
        for (InstanceEvent e : ae)
            if (be.count(e) != 0)
                return true;
        return false;
    }

    static bool matchInstanceEvent(const DdsType&, const eprosima::fastdds::dds::SampleInfo& info,
                                   const DataEventFilter<T>& filter) {
        return internal::matchInstanceEventSet(info, filter);
    }

    // Keeps the subscriber alive for one delivery (a callback may let go of
    // its last owner); false when it is already being destroyed. A subscriber
    // not (yet) known to be owned by shared pointers is delivered to unkept.
    // Called under the reader listener's gate.
    bool keepSubscriber(std::shared_ptr<void>& keep) const {
        if (!owned)
            return true;
        keep = owner.lock();
        return keep != nullptr;
    }

    // Says which shared pointers own the subscriber, once they do. Its reader
    // delivers from its construction on, so the subscriber's own weak
    // reference to itself, assigned only after, cannot be read by a delivery.
    void ownedBy(std::weak_ptr<void> subscriberOwner) {
        std::lock_guard<std::mutex> lock(readerListener.serial->gate);
        owner = std::move(subscriberOwner);
        owned = true;
    }

    // Serves one data-available notification; called by the reader listener.
    void onDataAvailable() {
        Retired retired;  // destroyed after the lock: see erase
        std::lock_guard<std::mutex> lock(asyncMutex);
        const internal::DdsLockWaits::Holding holding(holders.async);
        {
            const internal::CallbackDelivery delivery(subscriber);
            if (!notifierSubscriptions.empty())
                dispatchToNotifiers();
            if (!asyncSubscriptions.empty())
                dispatchToListeners();
        }
        sweepEnded(asyncSubscriptions, retired.listeners);
        sweepEnded(notifierSubscriptions, retired.notifiers);
    }

    // Registrations ended by a callback of the subscriber and not yet taken
    // out of their tables; a delivery passes them over.
    bool isEnded(const std::string& id) {
        std::lock_guard<std::mutex> lock(endedMutex);
        return !ended.empty() && std::find(ended.begin(), ended.end(), id) != ended.end();
    }

    // Ended registrations, moved out of their tables under the tables' locks
    // and destroyed after them.
    // They go where no Fast DDS listener callback runs: a callback may own the
    // last reference to anything, a publisher whose release waits for
    // acknowledgments or another subscriber whose reader is deleted.
    struct Retired {
        std::vector<typename std::map<std::string, SubscriptionInfo>::node_type> listeners;
        std::vector<typename std::map<std::string, NotifierSubscriptionInfo>::node_type> notifiers;

        Retired() = default;
        Retired(Retired&&) = default;
        Retired& operator=(Retired&&) = default;
        ~Retired() {
            if (!listeners.empty() || !notifiers.empty())
                internal::releaseOutsideListeners(std::make_pair(std::move(listeners), std::move(notifiers)));
        }
    };

    // Empties every table, for the subscriber's close to destroy the
    // callbacks once the close is over.
    Retired takeAll() {
        Retired all;
        std::scoped_lock lock(asyncMutex, syncMutex, endedMutex);
        for (auto* table : {&asyncSubscriptions, &syncSubscriptions})
            while (!table->empty())
                all.listeners.push_back(table->extract(table->begin()));
        while (!notifierSubscriptions.empty())
            all.notifiers.push_back(notifierSubscriptions.extract(notifierSubscriptions.begin()));
        ended.clear();
        return all;
    }

    // Moves the ended registrations of subscriptions into retired; the caller
    // holds the table's lock.
    template <class Map, class Nodes>
    void sweepEnded(Map& subscriptions, Nodes& retired) {
        std::lock_guard<std::mutex> lock(endedMutex);
        for (auto id = ended.begin(); id != ended.end();) {
            if (auto node = subscriptions.extract(*id)) {
                retired.push_back(std::move(node));
                id = ended.erase(id);
            } else {
                ++id;
            }
        }
    }

    log4cplus::Logger logger;
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant;
    DdsSubscriber<T, ST>* subscriber;
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    SubscriptionReaderListener& readerListener;
    // Guarded by the reader listener's gate.
    std::weak_ptr<void> owner;
    bool owned = false;
    // Set by the first listener or notifier registered: until then a
    // notification starts no round (the samples stay for the reads).
    std::atomic<bool> mayDeliver{false};
    std::mutex asyncMutex;
    std::map<std::string, SubscriptionInfo> asyncSubscriptions;
    std::map<std::string, NotifierSubscriptionInfo> notifierSubscriptions;
    std::mutex syncMutex;
    std::map<std::string, SubscriptionInfo> syncSubscriptions;
    std::mutex endedMutex;
    std::vector<std::string> ended;
    // Guarded by endedMutex (see TableChange).
    std::size_t tableChanges = 0;
    std::vector<std::function<void()>> afterTableChanges;
    internal::DdsLockWaits::Holders holders;

private:
    // Lets go of an ended registration where no listener callback runs.
    template <class Node>
    static void retire(Node&& ended) {
        if (ended)
            internal::releaseOutsideListeners(std::move(ended));
    }

    // Takes both table locks, which a delivery of this subscriber holds while
    // its callbacks run; refused when that delivery waits for the caller
    // (see DdsLockWaits).
    void lockTables(std::unique_lock<std::mutex>& async, std::unique_lock<std::mutex>& sync, const char* operation) {
        try {
            const internal::DdsLockWaits::Waiting waiting(holders, operation);
            std::lock(async, sync);
        } catch (const IllegalStateException& e) {
            LOG4CPLUS_ERROR(logger, e.what());
            throw;
        }
    }

    // The handle of a registration just inserted; when it cannot be made the
    // registration is withdrawn (its destructor would need the held locks).
    template <class Handle, class Map>
    static std::unique_ptr<Subscription> makeHandle(Map& subscriptions, const std::string& id,
                                                    std::shared_ptr<DdsSubscriber<T, ST>> owner) {
        try {
            return std::make_unique<Handle>(id, std::move(owner));
        } catch (...) {
            subscriptions.erase(id);
            throw;
        }
    }

    // Moves every ended registration out; the caller holds both table locks.
    void sweepEnded(Retired& retired) {
        sweepEnded(asyncSubscriptions, retired.listeners);
        sweepEnded(notifierSubscriptions, retired.notifiers);
        sweepEnded(syncSubscriptions, retired.listeners);
    }

    void dispatchToNotifiers();
    void dispatchToListeners();

    // Said once per subscriber: late samples may come in every batch.
    void reportLateSamples() {
        if (lateSamplesReported)
            return;
        lateSamplesReported = true;
        LOG4CPLUS_WARN(logger, "Samples past the subscriber's latency or deadline limit are dropped on arrival (said "
                               "once) Uri:"
                                   << subscriber->uri.string());
    }

    bool offerToListeners(const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info);

    bool attached = false;
    bool lateSamplesReported = false;  // guarded by asyncMutex
};

// The handle of one registration. It keeps its subscriber alive; closing or
// destroying it ends the registration, after which its callback is not called
// again (close waits for a delivery in progress on another thread; from a
// callback it waits for nothing). Closed from a callback, the registration is
// only marked ended while its callback may still run on another thread; a
// later close outside callbacks then ends it as a first one would, waiting
// for that callback, unless it comes on the release thread (a callback
// holding the handle destroyed there), which waits for no callback.
template <class T, class ST>
class DdsSubscription : public Subscription {
public:
    DdsSubscription(std::string id, std::shared_ptr<DdsSubscriber<T, ST>> subscriber, DdsSubscriptionKind kind)
        : id(std::move(id)), subscriber(std::move(subscriber)), kind(kind) {}
    DdsSubscription(const DdsSubscription&) = delete;
    DdsSubscription& operator=(const DdsSubscription&) = delete;

    void close() override {
        const bool inCallback = internal::DdsListenerScope::active();
        if (closed || (endedInCallback && (inCallback || internal::DdsWorkers::onPoolThread())))
            return;
        subscriber->endSubscription(kind, id);
        (inCallback ? endedInCallback : closed).store(true);
    }

    ~DdsSubscription() override {
        try {
            close();
        } catch (...) {
            // A failing lock is the only possible cause; the handle goes anyway.
        }
    }

protected:
    const std::string id;
    const std::shared_ptr<DdsSubscriber<T, ST>> subscriber;
    const DdsSubscriptionKind kind;
    // Atomic: a callback and another thread may close the same handle.
    std::atomic<bool> closed{false};
    std::atomic<bool> endedInCallback{false};
};

template <class T, class ST>
class SyncDdsSubscription : public DdsSubscription<T, ST> {
public:
    SyncDdsSubscription(std::string id, std::shared_ptr<DdsSubscriber<T, ST>> subscriber)
        : DdsSubscription<T, ST>(std::move(id), std::move(subscriber), DdsSubscriptionKind::SYNC) {}
};

template <class T, class ST>
class AsyncDdsSubscription : public DdsSubscription<T, ST> {
public:
    AsyncDdsSubscription(std::string id, std::shared_ptr<DdsSubscriber<T, ST>> subscriber)
        : DdsSubscription<T, ST>(std::move(id), std::move(subscriber), DdsSubscriptionKind::ASYNC) {}
};

template <class T, class ST>
class AsyncDdsSubscriptionNotifier : public DdsSubscription<T, ST> {
public:
    AsyncDdsSubscriptionNotifier(std::string id, std::shared_ptr<DdsSubscriber<T, ST>> subscriber)
        : DdsSubscription<T, ST>(std::move(id), std::move(subscriber), DdsSubscriptionKind::NOTIFIER) {}
};

// ---------------------------------------------------------------------------

template <class T, class ST>
std::unique_ptr<Subscription> SubscriptionManager<T, ST>::subscribe(const DataEventFilter<T>& filter,
                                                                    Listener& listener,
                                                                    std::shared_ptr<DdsSubscriber<T, ST>> owner) {
    const TableChange change(*this);
    Retired retired;  // destroyed after the locks: see erase
    std::unique_lock<std::mutex> async(asyncMutex, std::defer_lock);
    std::unique_lock<std::mutex> sync(syncMutex, std::defer_lock);
    lockTables(async, sync, "subscribe");
    sweepEnded(retired);
    ensureUniqueFilter(filter);
    std::string id = util::newUUID();
    syncSubscriptions.emplace(id, SubscriptionInfo{id, filter, listener});
    return makeHandle<SyncDdsSubscription<T, ST>>(syncSubscriptions, id, std::move(owner));
}

template <class T, class ST>
std::unique_ptr<Subscription> SubscriptionManager<T, ST>::subscribeAsync(const DataEventFilter<T>& filter,
                                                                         Listener& listener,
                                                                         std::shared_ptr<DdsSubscriber<T, ST>> owner) {
    const TableChange change(*this);
    Retired retired;  // destroyed after the locks: see erase
    std::unique_lock<std::mutex> async(asyncMutex, std::defer_lock);
    std::unique_lock<std::mutex> sync(syncMutex, std::defer_lock);
    lockTables(async, sync, "subscribeAsync");
    sweepEnded(retired);
    ensureUniqueFilter(filter);
    std::string id = util::newUUID();
    mayDeliver.store(true, std::memory_order_release);
    asyncSubscriptions.emplace(id, SubscriptionInfo{id, filter, listener});
    return makeHandle<AsyncDdsSubscription<T, ST>>(asyncSubscriptions, id, std::move(owner));
}

template <class T, class ST>
std::unique_ptr<Subscription> SubscriptionManager<T, ST>::subscribeAsyncWithNotifier(
    const DataEventFilter<T>& filter, Notifier& notifier, std::shared_ptr<DdsSubscriber<T, ST>> owner) {
    const TableChange change(*this);
    Retired retired;  // destroyed after the locks: see erase
    std::unique_lock<std::mutex> async(asyncMutex, std::defer_lock);
    std::unique_lock<std::mutex> sync(syncMutex, std::defer_lock);
    lockTables(async, sync, "subscribeAsync");
    sweepEnded(retired);
    ensureUniqueFilter(filter);
    std::string id = util::newUUID();
    mayDeliver.store(true, std::memory_order_release);
    notifierSubscriptions.emplace(id, NotifierSubscriptionInfo{id, filter, notifier});
    return makeHandle<AsyncDdsSubscriptionNotifier<T, ST>>(notifierSubscriptions, id, std::move(owner));
}

// Tells each notifier once when the subscriber holds a sample its filter
// selects: one in the reader (read, not taken) or one kept for the reads.
template <class T, class ST>
void SubscriptionManager<T, ST>::dispatchToNotifiers() {
    namespace dds = eprosima::fastdds::dds;
    dds::LoanableSequence<DdsType> data;
    dds::SampleInfoSeq infos;
    const auto rc = reader->read(data, infos, dds::LENGTH_UNLIMITED, dds::ANY_SAMPLE_STATE, dds::ANY_VIEW_STATE,
                                 dds::ANY_INSTANCE_STATE);
    if (rc != dds::RETCODE_OK && rc != dds::RETCODE_NO_DATA) {
        LOG4CPLUS_ERROR(logger, "errMsg:" << "Subscription manager failed to read data when dispatching to notifiers"
                                          << " code:" << rc);
        return;
    }
    struct LoanGuard {
        SubscriptionManager& manager;
        dds::LoanableSequence<DdsType>& data;
        dds::SampleInfoSeq& infos;
        bool loaned;
        ~LoanGuard() {
            if (!loaned)
                return;
            const auto rc = manager.reader->return_loan(data, infos);
            if (rc != dds::RETCODE_OK) {
                LOG4CPLUS_ERROR(manager.logger, "errMsg:" << "Subscription manager listener failed to return loaned "
                                                             "data back to the middle-layer"
                                                          << " code:" << rc);
            }
        }
    } guard{*this, data, infos, rc == dds::RETCODE_OK};

    for (auto& entry : notifierSubscriptions) {
        if (isEnded(entry.first))
            continue;
        const DataEventFilter<T>& filter = entry.second.filter;
        bool matched = false;
        for (dds::LoanableCollection::size_type i = 0; i < infos.length() && !matched; ++i)
            matched = internal::matchFilter(infos[i], filter);
        if (!matched)
            matched = subscriber->held.any(
                [&filter](const dds::SampleInfo& info) { return internal::matchFilter(info, filter); });
        if (!matched)
            continue;
        try {
            entry.second.notifier(*subscriber);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Exception occurred in notifier: " << e.what());
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            LOG4CPLUS_ERROR(logger, "Exception occurred in notifier");
        }
    }
}

// Takes what the reader holds and hands each valid sample to every listener
// that accepts it; a sample that none accepts is kept for the reads.
template <class T, class ST>
void SubscriptionManager<T, ST>::dispatchToListeners() {
    namespace dds = eprosima::fastdds::dds;
    for (;;) {
        dds::LoanableSequence<DdsType> data;
        dds::SampleInfoSeq infos;
        const auto rc = reader->take(data, infos, dds::LENGTH_UNLIMITED, dds::ANY_SAMPLE_STATE, dds::ANY_VIEW_STATE,
                                     dds::ANY_INSTANCE_STATE);
        if (rc != dds::RETCODE_OK) {
            // The samples stay in the reader until a read or the next
            // notification, so a failure here must not pass unseen.
            if (rc != dds::RETCODE_NO_DATA) {
                LOG4CPLUS_ERROR(logger, "errMsg:" << "Subscription manager failed to take data when dispatching to "
                                                     "listeners"
                                                  << " code:" << rc);
            }
            return;
        }
        // Given back also when a callback ends its thread: a loan still out
        // would keep the reader from being deleted.
        struct LoanBack {
            SubscriptionManager& manager;
            dds::LoanableSequence<DdsType>& data;
            dds::SampleInfoSeq& infos;
            ~LoanBack() {
                if (data.has_ownership() || manager.reader->return_loan(data, infos) == dds::RETCODE_OK)
                    return;
                LOG4CPLUS_ERROR(manager.logger, "errMsg:" << "Subscription manager listener failed to return "
                                                             "loaned data back to the middle-layer");
            }
        };
        const LoanBack loan{*this, data, infos};
        for (dds::LoanableCollection::size_type i = 0; i < infos.length(); ++i) {
            if (!infos[i].valid_data || offerToListeners(data[i], infos[i]))
                continue;
            // Every read would pass it over; kept, it would only push the
            // samples the reads want out of the bounded store.
            if (subscriber->isQosExceeded(infos[i])) {
                reportLateSamples();
                continue;
            }
            if (!subscriber->held.push(data[i], infos[i])) {
                LOG4CPLUS_WARN(logger, "A sample no listener accepted was dropped: the subscriber holds too many "
                                       "unread samples Uri:"
                                           << subscriber->uri.string());
            }
        }
        const auto returned = reader->return_loan(data, infos);
        if (returned != dds::RETCODE_OK) {
            LOG4CPLUS_ERROR(logger, "errMsg:" << "Subscription manager listener failed to return loaned data back to "
                                                 "the middle-layer"
                                              << " code:" << returned);
            return;
        }
    }
}

template <class T, class ST>
bool SubscriptionManager<T, ST>::offerToListeners(const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info) {
    bool accepted = false;
    for (auto& entry : asyncSubscriptions) {
        if (subscriber->isQosExceeded(info) || !internal::matchFilter(info, entry.second.filter) ||
            isEnded(entry.first))
            continue;
        accepted = true;
        // A failing listener must neither end the notification (the rest of
        // the batch is already taken) nor reach Fast DDS's thread.
        try {
            const DdsDataEvent<T> event(internal::sourceTimestampSeconds(info), true,
                                        createDataEntityFrom<T, ST>(sample), internal::sampleInstanceState(info),
                                        internal::deduceInstanceEvent(info));
            entry.second.listener(*subscriber, event);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger, "Exception occurred in listener: " << e.what());
        } catch (...) {
            if (!std::current_exception())
                throw;  // a forced unwind (the thread is being ended) must go on
            LOG4CPLUS_ERROR(logger, "Exception occurred in listener");
        }
    }
    return accepted;
}

}  // namespace vek::qam::ps
