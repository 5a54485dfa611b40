#pragma once
// The DDS subscriber of one tamric type: Subscriber<T> over a Fast DDS topic,
// DDS subscriber and data reader. Every read takes samples out of the reader
// on loan and copies each one it hands out exactly once (a loaned read hands
// out the lent sample itself); event reads, poll and the reader listener of the
// subscription manager take from the same reader, so a sample goes to
// whichever takes it first.
//
// Blocking reads (readDataEvents with a count or a time-out, poll) sleep on a
// wait set of their own until a sample is there, their deadline has come or
// the subscriber is being closed; they never spin.
//
// Close is safe against the subscriber's other operations on other threads:
// it first wakes every blocked read (one may run inside a listener), then
// detaches the reader listener (waiting for a notification that is running)
// and waits until no operation runs, and only then releases the subscription
// manager, the reader and the topic. Loans still out at that moment are turned
// into copies of their samples, so the application's loaned entities stay
// readable and no loan outlives the reader. The callbacks of the ended
// registrations are destroyed only once the close is over, so one that holds a
// handle of this subscriber finds it closed and does not wait for the close.
//
// Callbacks run with a lock of the subscription manager held (see
// DdsSubscription.h). From inside a callback of this subscriber, close,
// subscribe, subscribeAsync, poll and the waiting readDataEvents throw
// IllegalStateException rather than wait for their own thread; the other
// reads and closing a subscription handle are allowed. A close from inside a
// callback of another subscriber (a listener, a notifier or a poll's
// callback) waits for nothing: the subscriber is closed for its callers at
// once (no callback starts after it, blocked reads give up), and the rest of
// the release, which waits for a callback of this subscriber that runs on
// another thread, goes on the release thread once that callback has ended. A
// close outside callbacks that comes meanwhile does that rest itself, or
// waits until the release thread has done it, so that no callback runs, and
// what the callbacks held is destroyed, once any close outside callbacks has
// returned.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/condition/GuardCondition.hpp>
#include <fastdds/dds/core/condition/WaitSet.hpp>
#include <fastdds/dds/core/status/StatusMask.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/ReadCondition.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include "qam/DdsQam.h"
#include "qam/Qam.h"
#include "qam/QamException.h"
#include "qam/Uri.h"
#include "qam/icd/dds/DdsSampleDeleters.h"
#include "qam/ps/DdsDataEntity.h"
#include "qam/ps/DdsDataEvent.h"
#include "qam/ps/DdsSubscription.h"
#include "qam/ps/Subscriber.h"
#include "qam/ps/internal/CallbackDelivery.h"
#include "qam/ps/internal/DdsBasePubSub.h"
#include "qam/ps/internal/DdsHeldSamples.h"
#include "qam/ps/internal/DdsReleaseThread.h"
#include "qam/ps/internal/DdsSampleSelection.h"
#include "qam/ps/internal/DeadlineAfter.h"
#include "qam/ps/SharedLifetime.h"
#include "qam/ps/qos/QoS.h"

namespace vek::qam::ps {

template <class T, class ST>
class DdsSubscriber : public std::enable_shared_from_this<DdsSubscriber<T, ST>>,
                      public Subscriber<T>,
                      public SharedLifetime,
                      private internal::DdsBasePubSub<T, ST> {
    using Base = internal::DdsBasePubSub<T, ST>;
    using Manager = SubscriptionManager<T, ST>;
    friend class SubscriptionManager<T, ST>;
    friend class DdsSubscription<T, ST>;
    // Lets tests look at the DDS entities the subscriber made.
    template <class, class>
    friend struct DdsSubscriberInspector;

public:
    using DdsType = typename ST::DdsType;
    using FastDDSDataSeq = eprosima::fastdds::dds::LoanableSequence<DdsType>;
    using SampleInfoSeq = eprosima::fastdds::dds::SampleInfoSeq;
    using Events = std::vector<std::shared_ptr<DataEvent<T>>>;
    using Listener = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    using Notifier = std::function<void(Subscriber<T>&)>;

    // The reader's history on the built path, and the bound of the samples
    // kept for the reads when no asynchronous listener accepts them.
    static constexpr std::int32_t historyDepth = 1000;

    class DdsLoanedDataEntity;

    DdsSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                  const Qam::Properties& properties,
                  const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant)
        : Base(uri, qos, properties, participant),
          logger(log4cplus::Logger::getInstance("zoc.qam.dds.subscriber")),
          held(historyDepth) {
        topic = Base::createTopic({logger, "Failed to delete topic for dds subscriber Uri:" + uri.string()});
        createReader();
        subscriptionManager = std::make_unique<Manager>(Base::participant, reader, *this, *readerListener);
        Base::state = internal::DdsEntityState::INITIALIZED;
        if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) {
            LOG4CPLUS_TRACE(logger, "Subscriber for " << uri.string() << " created");
        }
    }

    DdsSubscriber(const DdsSubscriber&) = delete;
    DdsSubscriber& operator=(const DdsSubscriber&) = delete;

    // A subscriber whose last owner may let go of it on any thread: when
    // that is inside a Fast DDS listener callback (a callback dropping the
    // last handle), it is destroyed on the release thread instead, since its
    // close waits for deliveries and deletes its reader.
    static std::shared_ptr<DdsSubscriber> create(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                                 const Qam::Properties& properties,
                                                 const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant) {
        std::shared_ptr<DdsSubscriber> created(new DdsSubscriber(uri, qos, properties, participant),
                                               [](DdsSubscriber* s) {
                                                   internal::releaseOutsideListeners(std::unique_ptr<DdsSubscriber>(s));
                                               });
        created->subscriptionManager->ownedBy(created);
        return created;
    }

    // Subscription handles and deliveries keep the subscriber too, beyond the
    // application's object.
    std::weak_ptr<const void> lifetime() const override { return this->weak_from_this(); }

    ~DdsSubscriber() override {
        if (!released)
            release();
    }

    std::shared_ptr<T> createDataEntity() override {
        Operation operation(*this);
        Base::checkState();
        return createDataEntityInternal<T, ST>();
    }

    void close() override {
        if (insideOperation() || internal::CallbackDelivery::active(this)) {
            LOG4CPLUS_ERROR(logger, "A subscriber cannot be closed from its own callback Uri:" << Base::uri.string());
            throw IllegalStateException(internal::CallbackDelivery::refusal("close"));
        }
        if (internal::DdsListenerScope::active() && closeFromCallback())
            return;
        // The release, here or that of an earlier close (one from a callback
        // finishes on the release thread), is over before this returns: the
        // application may free what the callbacks use once it has.
        // That includes destroying what the callbacks held, unless it is this
        // thread that destroys it (closing again from one of its destructors);
        // that destruction is waited for 5 s at most, as a destructor may wait
        // for a lock held around this close.
        if (releaseClaimed.exchange(true)) {
            std::unique_lock<std::mutex> lock(gateMutex);
            const auto over = [this] { return released || destroyingCallbacksOn == std::this_thread::get_id(); };
            bool destroying = false;
            while (!gateChanged.wait_for(lock, std::chrono::seconds(5), over)) {
                if (destroying) {
                    LOG4CPLUS_WARN(logger, "close returns while what the callbacks held is still being destroyed on "
                                           "another thread: a lock that its destructors take must not be held "
                                           "around close Uri:"
                                               << Base::uri.string());
                    return;
                }
                destroying = destroyingCallbacksOn != std::thread::id();
                if (!destroying)
                    LOG4CPLUS_WARN(logger, "close still waits for the release an earlier close began Uri:"
                                               << Base::uri.string());
            }
            LOG4CPLUS_DEBUG(logger, "Subscriber already closed");
            return;
        }
        claimedRelease();
    }

    std::vector<std::shared_ptr<T>> read(std::size_t maxSize) override {
        Operation operation(*this);
        Base::checkState();
        std::vector<std::shared_ptr<T>> result;
        auto keep = eachSample([&](const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info) {
            if (info.valid_data && !Base::isQosExceeded(info))
                result.push_back(createDataEntityFrom<T, ST>(sample));
            return true;
        });
        const std::size_t fromHeld = takeHeld(maxSize, keep);
        if (maxSize == 0 || fromHeld < maxSize)
            takeFromReader(maxSize == 0 ? 0 : maxSize - fromHeld, "Reader take failed for dds subscriber.",
                           middleLayerLoanText, keep);
        return result;
    }

    std::shared_ptr<T> readInstance(const T& instance) override {
        Operation operation(*this);
        Base::checkState();
        return readInstanceUnchecked(instance);
    }

    bool readInstance(const T& instance, T& value) override {
        Operation operation(*this);
        Base::checkState();
        std::shared_ptr<T> found = readInstanceUnchecked(instance);
        if (!found)
            return false;
        value = *found;
        return true;
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override {
        Operation operation(*this);
        Base::checkState();
        return loanedTake(std::nullopt, "Reader take failed for dds subscriber's loanedRead.");
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        Operation operation(*this);
        Base::checkState();
        const eprosima::fastdds::dds::InstanceHandle_t handle = lookupInstance(instance);
        if (handle == eprosima::fastdds::dds::HANDLE_NIL)
            return nullptr;
        return loanedTake(handle, "Reader take failed for dds subscriber's loanedReadInstance.");
    }

    std::size_t readDataEvents(const DataEventFilter<T>& filter, Events& events, std::size_t eventCountLimit,
                               const std::chrono::milliseconds& timeout) override {
        Operation operation(*this);
        Base::checkState();
        if (timeout.count() < 0)
            throw QamException("Negative timeout given to readDataEvents. Uri:" + Base::uri.string());
        if (eventCountLimit == 0 && timeout.count() == 0)
            return readDataEventsCache(filter, events);
        if (internal::CallbackDelivery::active(this)) {
            throw IllegalStateException(
                "readDataEvents cannot wait inside a callback of the same subscriber: it would wait for samples "
                "that only the callback's own thread can bring");
        }
        if (timeout.count() == 0)
            return readDataEventsUntilEventCountLimit(filter, events, eventCountLimit);
        if (eventCountLimit == 0)
            return readDataEventsUntilTimeout(filter, events, timeout);
        return readDataEventsUntilEventCountLimitOrTimeout(filter, events, eventCountLimit, timeout);
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) override {
        internal::CallbackDelivery::refuseInside(this, "subscribe");
        Operation operation(*this);
        Base::checkState();
        return subscriptionManager->subscribe(filter, listener, this->shared_from_this());
    }

    std::size_t poll(std::size_t maxEvents, const std::chrono::milliseconds& timeout) override;

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        internal::CallbackDelivery::refuseInside(this, "subscribeAsync");
        Operation operation(*this);
        Base::checkState();
        return subscriptionManager->subscribeAsync(filter, listener, this->shared_from_this());
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        internal::CallbackDelivery::refuseInside(this, "subscribeAsync");
        Operation operation(*this);
        Base::checkState();
        return subscriptionManager->subscribeAsyncWithNotifier(filter, notifier, this->shared_from_this());
    }

    // The instance handle of instance's key. The tamric types have no key, so
    // this always fails for them.
    eprosima::fastdds::dds::InstanceHandle_t lookupInstance(const T& instance) {
        const ST& impl = obtainImpl<T, ST>(instance, logger);
        auto typeSupport = std::make_shared<typename ST::PubSubType>();
        eprosima::fastdds::dds::InstanceHandle_t handle;
        if (typeSupport->compute_key(impl.sample.get(), handle, false))
            return handle;
        fail(std::string("Lookup instance key failed") + " code:" + "0");
    }

    // Gives a loan back to the reader; throws when the reader refuses it.
    void returnLoan(FastDDSDataSeq& data, SampleInfoSeq& infos) {
        if (!reader)
            return;
        const auto rc = reader->return_loan(data, infos);
        if (rc != eprosima::fastdds::dds::RETCODE_OK)
            fail("Failed to return loan back to middle-layer. Uri:" + Base::uri.string() +
                 " code:" + std::to_string(rc));
    }

    // Ends a registration of the subscription manager; nothing once the
    // subscriber is closed.
    // From inside a callback of another subscriber the registration is only
    // marked ended and taken out on the release thread: this subscriber's
    // callback may be running on another thread and waiting for the caller's.
    void endSubscription(DdsSubscriptionKind kind, const std::string& id) {
        Operation operation(*this);
        if (!subscriptionManager)
            return;
        if (internal::DdsListenerScope::active() && !internal::CallbackDelivery::active(this)) {
            if (auto keep = this->weak_from_this().lock()) {
                subscriptionManager->markEnded(id);
                internal::DdsWorkers::releases().post(
                    [keep = std::move(keep), kind, id] { keep->endSubscriptionLater(kind, id); });
                return;
            }
        }
        subscriptionManager->erase(kind, id);
    }

private:
    using Held = typename internal::DdsHeldSamples<DdsType>::Held;
    using Clock = std::chrono::system_clock;

    static constexpr const char* middleLayerLoanText = "Reader failed to return loaned data back to the middle-layer.";
    static constexpr const char* spacedMiddleLayerLoanText =
        "Reader failed to return loaned data back to the middle - layer.";

    // Marks one public operation in progress, so that close can wait for it.
    // An operation called from a callback of this subscriber (which runs inside
    // another operation on the same thread) never waits for a close.
    // The operations of a thread form a chain through the stack, whose head is
    // a plain thread_local pointer: a subscriber released after main returned
    // (or from an exit handler) runs them after the main thread's thread_local
    // objects are destroyed, and a pointer has no destruction.
    class Operation {
    public:
        explicit Operation(DdsSubscriber& subscriber) : Operation(subscriber, true) {}
        // One that does not wait for a close under way: it does not begin
        // (see begun), since that close ends what it would do.
        Operation(DdsSubscriber& subscriber, std::try_to_lock_t) : Operation(subscriber, false) {}
        ~Operation() {
            if (!begun)
                return;
            innermost() = outer;
            std::lock_guard<std::mutex> lock(subscriber.gateMutex);
            if (--subscriber.activeOperations == 0)
                subscriber.gateChanged.notify_all();
        }
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;

        bool begun = true;

        // Whether the current thread runs an operation of subscriber.
        static bool inside(const DdsSubscriber* subscriber) {
            for (const Operation* o = innermost(); o != nullptr; o = o->outer)
                if (&o->subscriber == subscriber)
                    return true;
            return false;
        }

    private:
        Operation(DdsSubscriber& subscriber, bool waitForClose) : subscriber(subscriber), outer(innermost()) {
            const bool nested = inside(&subscriber);
            std::unique_lock<std::mutex> lock(subscriber.gateMutex);
            if (!nested && !waitForClose && subscriber.closeInProgress) {
                begun = false;
                return;
            }
            innermost() = this;
            if (!nested)
                subscriber.gateChanged.wait(lock, [this] { return !this->subscriber.closeInProgress; });
            ++subscriber.activeOperations;
        }

        static Operation*& innermost() {
            static thread_local Operation* head = nullptr;
            return head;
        }

        DdsSubscriber& subscriber;
        Operation* const outer;
    };

    // Marks one batch of a poll's callbacks, counted so that a release on
    // the release thread never waits for them (see afterPollBatch). None
    // begins once the subscriber is being closed: the batch is then not
    // delivered.
    class PollBatch {
    public:
        explicit PollBatch(DdsSubscriber& subscriber) : subscriber(subscriber) {
            std::lock_guard<std::mutex> lock(subscriber.gateMutex);
            begun = !subscriber.closeRequested.load();
            if (begun)
                ++subscriber.pollBatches;
        }
        ~PollBatch() {
            if (!begun)
                return;
            std::vector<std::function<void()>> after;
            {
                std::lock_guard<std::mutex> lock(subscriber.gateMutex);
                if (--subscriber.pollBatches == 0)
                    after.swap(subscriber.afterPollBatches);
            }
            for (auto& release : after)
                internal::DdsWorkers::releases().post(std::move(release));
        }
        PollBatch(const PollBatch&) = delete;
        PollBatch& operator=(const PollBatch&) = delete;

        bool begun;

    private:
        DdsSubscriber& subscriber;
    };

    // Work of the release thread that would wait for a poll's callbacks is
    // handed back to it once they end, as for a running delivery round;
    // false, and work untouched, when none run.
    bool afterPollBatch(std::function<void()>& work) {
        std::lock_guard<std::mutex> lock(gateMutex);
        if (pollBatches == 0)
            return false;
        afterPollBatches.push_back(std::move(work));
        return true;
    }

    bool insideOperation() const { return Operation::inside(this); }

    // The read condition and wait set of one blocking read. The wait set also
    // watches the samples kept for the reads and the subscriber's close.
    class WaitingRead {
    public:
        WaitingRead(DdsSubscriber& subscriber, const char* deleteFailureText)
            : subscriber(subscriber) {
            namespace dds = eprosima::fastdds::dds;
            dds::ReadCondition* created = subscriber.reader->create_readcondition(
                dds::ANY_SAMPLE_STATE, dds::ANY_VIEW_STATE, dds::ANY_INSTANCE_STATE);
            if (created == nullptr) {
                const std::string message = "Failed to create a read condition";
                LOG4CPLUS_ERROR(subscriber.logger, message);
                throw std::runtime_error(message);
            }
            // The deleter keeps the reader: a condition must go before it.
            condition = std::shared_ptr<dds::ReadCondition>(
                created, [reader = subscriber.reader, logger = subscriber.logger,
                          deleteFailureText](dds::ReadCondition* c) {
                    const auto rc = reader->delete_readcondition(c);
                    if (rc != dds::RETCODE_OK) {
                        LOG4CPLUS_ERROR(logger, deleteFailureText << rc);
                    }
                });
            waitSet = std::make_unique<dds::WaitSet>();
            attach(*condition);
            attach(subscriber.held.guardCondition());
            attach(subscriber.closeCondition);
        }

        // Sleeps until a sample may be there, the subscriber is being closed,
        // or until has passed (no limit when empty).
        void wait(std::optional<Clock::time_point> until, bool prefixWaitError) {
            namespace dds = eprosima::fastdds::dds;
            dds::ConditionSeq triggered;
            const dds::Duration_t timeout =
                until ? internal::durationUntil(*until, Clock::now()) : dds::Duration_t(dds::c_TimeInfinite);
            const auto rc = waitSet->wait(triggered, timeout);
            if (rc != dds::RETCODE_OK && rc != dds::RETCODE_TIMEOUT) {
                const std::string message =
                    "Wait set wait error. Uri:" + subscriber.Base::uri.string() + " code:" + std::to_string(rc);
                if (prefixWaitError) {
                    LOG4CPLUS_ERROR(subscriber.logger, "errMsg:" << message);
                } else {
                    LOG4CPLUS_ERROR(subscriber.logger, message);
                }
                throw std::runtime_error(message);
            }
        }

    private:
        void attach(eprosima::fastdds::dds::Condition& c) {
            const auto rc = waitSet->attach_condition(c);
            if (rc != eprosima::fastdds::dds::RETCODE_OK)
                subscriber.fail("Failed to attach a condition to a waitset. Uri:" + subscriber.Base::uri.string() +
                                " code:" + std::to_string(rc));
        }

        DdsSubscriber& subscriber;
        // Declared first so that it goes last: the wait set must not outlive
        // nor watch a deleted condition.
        std::shared_ptr<eprosima::fastdds::dds::ReadCondition> condition;
        std::unique_ptr<eprosima::fastdds::dds::WaitSet> waitSet;
    };

    // Gives a take's loan back when the batch is left, whichever way.
    struct LoanReturn {
        DdsSubscriber& subscriber;
        FastDDSDataSeq& data;
        SampleInfoSeq& infos;
        const char* text;
        ~LoanReturn() {
            const auto rc = subscriber.reader->return_loan(data, infos);
            if (rc != eprosima::fastdds::dds::RETCODE_OK) {
                LOG4CPLUS_ERROR(subscriber.logger, "errMsg:" << text << " code:" << rc);
            }
        }
    };

    [[noreturn]] void fail(const std::string& message) {
        LOG4CPLUS_ERROR(logger, "errMsg:" << message);
        throw std::runtime_error(message);
    }

    // A batch visitor that calls visit(sample, info) for each sample in order
    // until visit answers false.
    template <class Visit>
    static auto eachSample(Visit visit) {
        return [visit = std::move(visit)](std::size_t n, auto&& sampleAt, auto&& infoAt) mutable {
            for (std::size_t i = 0; i < n; ++i)
                if (!visit(sampleAt(i), infoAt(i)))
                    break;
        };
    }

    // Takes up to max (0: all) of the samples kept for the reads and hands
    // them to onBatch; returns how many it took.
    template <class OnBatch>
    std::size_t takeHeld(std::size_t max, OnBatch&& onBatch) {
        std::vector<Held> batch;
        if (held.takeInto(batch, max) == 0)
            return 0;
        onBatch(
            batch.size(), [&batch](std::size_t i) -> const DdsType& { return batch[i].sample; },
            [&batch](std::size_t i) -> const eprosima::fastdds::dds::SampleInfo& { return batch[i].info; });
        return batch.size();
    }

    // One take of up to max samples (0: all) from the reader, on loan, handed
    // to onBatch; returns how many it took.
    template <class OnBatch>
    std::size_t takeFromReader(std::size_t max, const char* takeFailureText, const char* loanFailureText,
                               OnBatch&& onBatch) {
        namespace dds = eprosima::fastdds::dds;
        FastDDSDataSeq data;
        SampleInfoSeq infos;
        const auto rc = reader->take(data, infos, internal::maxSamples(max), dds::ANY_SAMPLE_STATE,
                                     dds::ANY_VIEW_STATE, dds::ANY_INSTANCE_STATE);
        if (rc == dds::RETCODE_NO_DATA)
            return 0;
        if (rc != dds::RETCODE_OK)
            fail(std::string(takeFailureText) + " Uri:" + Base::uri.string() + " code:" + std::to_string(rc));
        LoanReturn loan{*this, data, infos, loanFailureText};
        const std::size_t n = static_cast<std::size_t>(infos.length());
        onBatch(
            n, [&data](std::size_t i) -> const DdsType& { return data[static_cast<dds::LoanableCollection::size_type>(i)]; },
            [&infos](std::size_t i) -> const dds::SampleInfo& {
                return infos[static_cast<dds::LoanableCollection::size_type>(i)];
            });
        return n;
    }

    // Appends the event of a sample that is valid, within the QoS bounds and
    // selected by filter; returns whether it did.
    bool appendEvent(const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info,
                     const DataEventFilter<T>& filter, Events& events) {
        if (!info.valid_data || Base::isQosExceeded(info) || !internal::matchFilter(info, filter))
            return false;
        const InstanceEvent instanceEvent = internal::deduceInstanceEvent(info);
        events.push_back(std::make_shared<DdsDataEvent<T>>(internal::sourceTimestampSeconds(info), true,
                                                           createDataEntityFrom<T, ST>(sample),
                                                           internal::sampleInstanceState(info), instanceEvent));
        return true;
    }

    std::size_t readDataEventsCache(const DataEventFilter<T>& filter, Events& events) {
        std::size_t appended = 0;
        auto visit = eachSample([&](const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info) {
            appended += appendEvent(sample, info, filter, events) ? 1 : 0;
            return true;
        });
        takeHeld(0, visit);
        takeFromReader(0, "Reader take failed for dds subscriber's readDataEventsCache.", middleLayerLoanText, visit);
        return appended;
    }

    struct WaitingTexts {
        const char* takeFailure;
        const char* loanFailure;
        const char* deleteConditionFailure;
        bool prefixWaitError;
    };

    // The three blocking event reads: until limit events are appended (0: no
    // limit), until the deadline (none: no deadline), whichever comes first.
    std::size_t readDataEventsWaiting(const DataEventFilter<T>& filter, Events& events, std::size_t limit,
                                      std::optional<Clock::time_point> deadline, const WaitingTexts& texts) {
        WaitingRead waiting(*this, texts.deleteConditionFailure);
        std::size_t appended = 0;
        auto visit = eachSample([&](const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info) {
            appended += appendEvent(sample, info, filter, events) ? 1 : 0;
            return limit == 0 || appended < limit;
        });
        for (;;) {
            if (closeRequested.load())
                break;
            const std::size_t wanted = limit == 0 ? 0 : limit - appended;
            std::size_t taken = takeHeld(wanted, visit);
            if (taken == 0)
                taken = takeFromReader(wanted, texts.takeFailure, texts.loanFailure, visit);
            if (limit != 0 && appended >= limit)
                break;
            if (deadline && Clock::now() >= *deadline)
                break;
            if (taken == 0)
                waiting.wait(deadline, texts.prefixWaitError);
        }
        return appended;
    }

    std::size_t readDataEventsUntilEventCountLimit(const DataEventFilter<T>& filter, Events& events,
                                                   std::size_t eventCountLimit) {
        return readDataEventsWaiting(
            filter, events, eventCountLimit, std::nullopt,
            {"Reader take failed for dds subscriber's readDataEventsUntilEventCountLimit.", spacedMiddleLayerLoanText,
             "Delete read condition failed code:", true});
    }

    std::size_t readDataEventsUntilTimeout(const DataEventFilter<T>& filter, Events& events,
                                           const std::chrono::milliseconds& timeout) {
        return readDataEventsWaiting(filter, events, 0, internal::deadlineAfter(Clock::now(), timeout),
                                     {"Reader take failed in readDataEventsUntilTimeout.", middleLayerLoanText,
                                      "Delete read condition failed code:", true});
    }

    std::size_t readDataEventsUntilEventCountLimitOrTimeout(const DataEventFilter<T>& filter, Events& events,
                                                            std::size_t eventCountLimit,
                                                            const std::chrono::milliseconds& timeout) {
        return readDataEventsWaiting(
            filter, events, eventCountLimit, internal::deadlineAfter(Clock::now(), timeout),
            {"Reader take failed for dds subscriber's readDataEventsUntilEventCountLimitOrTimeout.",
             spacedMiddleLayerLoanText, "Deleting read condition failed code", false});
    }

    std::shared_ptr<T> readInstanceUnchecked(const T& instance) {
        namespace dds = eprosima::fastdds::dds;
        const dds::InstanceHandle_t handle = lookupInstance(instance);
        if (handle == dds::HANDLE_NIL)
            return nullptr;
        FastDDSDataSeq data;
        SampleInfoSeq infos;
        const auto rc = reader->take_instance(data, infos, 1, handle, dds::ANY_SAMPLE_STATE, dds::ANY_VIEW_STATE,
                                              dds::ANY_INSTANCE_STATE);
        if (rc == dds::RETCODE_NO_DATA)
            return nullptr;
        if (rc != dds::RETCODE_OK)
            fail("Reader take failed for dds subscriber's readInstance. Uri:" + Base::uri.string() +
                 " code:" + std::to_string(rc));
        LoanReturn loan{*this, data, infos, middleLayerLoanText};
        for (dds::LoanableCollection::size_type i = 0; i < infos.length(); ++i)
            if (infos[i].valid_data && !Base::isQosExceeded(infos[i]))
                return createDataEntityFrom<T, ST>(data[i]);
        return nullptr;
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedTake(std::optional<eprosima::fastdds::dds::InstanceHandle_t> handle,
                                                    const char* takeFailureText);

    void createReader();
    // The release-thread parts of a handle's close and of the subscriber's
    // close called inside a listener callback: each waits for no running
    // round, but runs again once it ends.
    void endSubscriptionLater(DdsSubscriptionKind kind, const std::string& id);
    static void finishClose(std::shared_ptr<DdsSubscriber> keep,
                            std::shared_ptr<typename Manager::SubscriptionReaderListener::Serial> deliveries);
    // The close called inside a listener callback: what waits for nothing
    // now, the release on the release thread. False when the subscriber is not
    // owned by shared pointers (nothing could keep it for the release thread).
    bool closeFromCallback();
    // Returns the callbacks of the registrations, for the caller to destroy
    // once nothing of the close holds a lock or keeps handles waiting.
    typename Manager::Retired release();
    // The release by whoever claimed it (see releaseClaimed), and the
    // destruction of the callbacks, after which it counts as released.
    void claimedRelease();
    void releaseLoan(DdsLoanedDataEntity& entity);

    // The DDS entities of a closed subscriber, deleted in reverse order of
    // their members: the reader, its DDS subscriber, the topic, and only then
    // the listener Fast DDS held.
    struct DdsEntities {
        std::unique_ptr<typename Manager::SubscriptionReaderListener> listener;
        std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
        std::shared_ptr<eprosima::fastdds::dds::Subscriber> ddsSubscriber;
        std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    };

    log4cplus::Logger logger;
    // Fast DDS may hold its address until the reader is deleted, so it goes
    // with the reader (see DdsEntities).
    std::unique_ptr<typename Manager::SubscriptionReaderListener> readerListener =
        std::make_unique<typename Manager::SubscriptionReaderListener>();
    internal::DdsHeldSamples<DdsType> held;
    eprosima::fastdds::dds::GuardCondition closeCondition;
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> ddsSubscriber;
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    std::unique_ptr<Manager> subscriptionManager;

    // Held by whoever releases, and by a close from a callback while it
    // stops the deliveries.
    std::mutex closeMutex;
    // Who releases: the first close outside callbacks, or the release thread
    // after a close from a callback.
    std::atomic<bool> releaseClaimed{false};
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    std::size_t activeOperations = 0;
    bool closeInProgress = false;
    // Set once a claimed release has also destroyed the callbacks, which it
    // does on the thread named here.
    bool released = false;
    std::thread::id destroyingCallbacksOn;
    std::atomic<bool> closeRequested{false};
    std::size_t pollBatches = 0;
    std::vector<std::function<void()>> afterPollBatches;

    std::mutex loansMutex;
    std::set<DdsLoanedDataEntity*> openLoans;
};

// A sample lent by the reader, read in place through a data entity that views
// it. Closing or destroying the entity gives the loan back; if the subscriber
// is closed first, the entity is given its own copy of the sample and the
// loan goes back then.
template <class T, class ST>
class DdsSubscriber<T, ST>::DdsLoanedDataEntity : public LoanedDataEntity<T> {
public:
    explicit DdsLoanedDataEntity(std::shared_ptr<DdsSubscriber> subscriber)
        : subscriber(std::move(subscriber)), entity(nullptr, &icd::dds::noOpDeleter<DdsType>) {}
    DdsLoanedDataEntity(const DdsLoanedDataEntity&) = delete;
    DdsLoanedDataEntity& operator=(const DdsLoanedDataEntity&) = delete;

    T& getData() override { return entity; }

    void close() override {
        if (!closed.load())
            subscriber->releaseLoan(*this);
    }

    ~DdsLoanedDataEntity() override {
        if (closed.load())
            return;
        try {
            subscriber->releaseLoan(*this);
        } catch (...) {
            // Logged by returnLoan; a destructor goes on.
        }
    }

private:
    friend class DdsSubscriber;
    template <class, class>
    friend struct DdsSubscriberInspector;

    FastDDSDataSeq dataSeq;
    SampleInfoSeq infoSeq;
    std::shared_ptr<DdsSubscriber> subscriber;
    ST entity;
    // Set once the loan is back (or there was none); read without the loans
    // mutex only by the entity's own thread.
    std::atomic<bool> closed{false};
};

template <class T, class ST>
std::shared_ptr<LoanedDataEntity<T>> DdsSubscriber<T, ST>::loanedTake(
    std::optional<eprosima::fastdds::dds::InstanceHandle_t> handle, const char* takeFailureText) {
    namespace dds = eprosima::fastdds::dds;
    auto loaned = std::make_shared<DdsLoanedDataEntity>(this->shared_from_this());

    std::vector<Held> kept;
    if (!handle && held.takeInto(kept, 1) != 0) {
        loaned->closed = true;  // a copy: there is no loan to give back
        if (!kept[0].info.valid_data || Base::isQosExceeded(kept[0].info))
            return nullptr;
        loaned->entity = ST(kept[0].sample);
        return loaned;
    }

    const auto rc = handle ? reader->take_instance(loaned->dataSeq, loaned->infoSeq, 1, *handle,
                                                   dds::ANY_SAMPLE_STATE, dds::ANY_VIEW_STATE,
                                                   dds::ANY_INSTANCE_STATE)
                           : reader->take(loaned->dataSeq, loaned->infoSeq, 1, dds::ANY_SAMPLE_STATE,
                                          dds::ANY_VIEW_STATE, dds::ANY_INSTANCE_STATE);
    if (rc != dds::RETCODE_OK) {
        loaned->closed = true;  // nothing was lent
        if (rc == dds::RETCODE_NO_DATA)
            return nullptr;
        fail(std::string(takeFailureText) + " Uri:" + Base::uri.string() + " code:" + std::to_string(rc));
    }
    // Unusable: dropping the entity gives the loan back.
    if (loaned->infoSeq.length() == 0 || !loaned->infoSeq[0].valid_data || Base::isQosExceeded(loaned->infoSeq[0]))
        return nullptr;
    loaned->entity = ST(&loaned->dataSeq[0], &icd::dds::noOpDeleter<DdsType>);
    std::lock_guard<std::mutex> lock(loansMutex);
    openLoans.insert(loaned.get());
    return loaned;
}

template <class T, class ST>
void DdsSubscriber<T, ST>::releaseLoan(DdsLoanedDataEntity& entity) {
    std::lock_guard<std::mutex> lock(loansMutex);
    if (entity.closed.load())
        return;  // the subscriber's close gave it back meanwhile
    // Unlisted whatever the reader answers: the entity may be freed as soon
    // as this returns, and close must not reach it then.
    openLoans.erase(&entity);
    entity.closed = true;
    returnLoan(entity.dataSeq, entity.infoSeq);
}

template <class T, class ST>
void DdsSubscriber<T, ST>::createReader() {
    namespace dds = eprosima::fastdds::dds;
    std::shared_ptr<dds::DomainParticipant> participant = Base::participant;
    auto createFailed = [this](const std::string& message) {
        LOG4CPLUS_ERROR(logger, message);
        throw std::runtime_error(message);
    };
    // They may run on the release thread after the subscriber is gone (see
    // DdsEntities), so they hold what they use.
    auto subscriberDeleter = [participant, logger = logger, uri = Base::uri.string()](dds::Subscriber* s) {
        const auto rc = participant->delete_subscriber(s);
        if (rc != dds::RETCODE_OK) {
            LOG4CPLUS_ERROR(logger, "Failed to delete a DDS subscriber for dds subscriber"
                                        << " Uri:" << uri << " code:" << rc);
        }
    };

    dds::DataReader* created = nullptr;
    if (Base::properties.count(Base::profileLibraryKey) != 0) {
        const std::string subscriberProfile = getProfileNameByProfileType(ProfileType::SUBSCRIBER, Base::properties);
        dds::Subscriber* s =
            participant->create_subscriber_with_profile(subscriberProfile, nullptr, dds::StatusMask::all());
        if (s == nullptr)
            createFailed("Failed to create subscriber with profile:" + subscriberProfile);
        ddsSubscriber = std::shared_ptr<dds::Subscriber>(s, subscriberDeleter);
        const std::string readerProfile = getProfileNameByProfileType(ProfileType::DATA_READER, Base::properties);
        dds::DataReaderQos qos;
        if (ddsSubscriber->get_datareader_qos_from_profile(readerProfile, qos) != dds::RETCODE_OK)
            createFailed("Failed to create reader with profile:" + readerProfile);
        // A profile that names no encoding would leave the reader deaf to XCDR2 writers.
        if (qos.representation().m_value.empty())
            internal::acceptBothEncodings(qos);
        created = ddsSubscriber->create_datareader(topic.get(), qos, nullptr, dds::StatusMask::all());
        if (created == nullptr)
            createFailed("Failed to create reader with profile:" + readerProfile);
    } else {
        dds::Subscriber* s = participant->create_subscriber(dds::SubscriberQos(), nullptr, dds::StatusMask::all());
        if (s == nullptr)
            createFailed("Failed to create subscriber");
        ddsSubscriber = std::shared_ptr<dds::Subscriber>(s, subscriberDeleter);
        dds::DataReaderQos qos;
        qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
        qos.history().depth = historyDepth;
        qos.endpoint().history_memory_policy = eprosima::fastdds::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        internal::acceptBothEncodings(qos);
        if (Base::deadline > 0)
            qos.deadline().period = internal::ddsDeadlinePeriod(Base::deadline);
        created = ddsSubscriber->create_datareader(topic.get(), qos, nullptr, dds::StatusMask::all());
        if (created == nullptr)
            createFailed("Failed to create reader");
    }
    auto readerDeleter = [owner = ddsSubscriber, logger = logger, uri = Base::uri.string()](dds::DataReader* r) {
        const auto rc = owner->delete_datareader(r);
        if (rc != dds::RETCODE_OK) {
            LOG4CPLUS_ERROR(logger, "Failed to delete a DDS data reader for dds subscriber"
                                        << " Uri:" << uri << " code:" << rc);
        }
    };
    reader = std::shared_ptr<dds::DataReader>(created, readerDeleter);
}

template <class T, class ST>
bool DdsSubscriber<T, ST>::closeFromCallback() {
    std::shared_ptr<DdsSubscriber> keep = this->weak_from_this().lock();
    if (!keep)
        return false;
    // A close under way on another thread may be waiting for the callback
    // that called this one; it ends the subscriber anyway.
    std::unique_lock<std::mutex> lock(closeMutex, std::try_to_lock);
    if (!lock.owns_lock() || releaseClaimed.load() || Base::state.load() == internal::DdsEntityState::CLOSED)
        return true;
    // Later closes from callbacks return at once; one outside callbacks, and
    // the destructor, finish the release unless the release thread has.
    Base::state = internal::DdsEntityState::CLOSED;
    {
        std::lock_guard<std::mutex> gate(gateMutex);
        closeRequested = true;
        closeCondition.set_trigger_value(true);
    }
    if (!subscriptionManager)
        return true;
    subscriptionManager->stopDeliveries();
    internal::DdsWorkers::releases().post(
        [keep = std::move(keep), deliveries = subscriptionManager->deliveries()]() mutable {
            finishClose(std::move(keep), std::move(deliveries));
        });
    return true;
}

template <class T, class ST>
void DdsSubscriber<T, ST>::finishClose(
    std::shared_ptr<DdsSubscriber> keep,
    std::shared_ptr<typename Manager::SubscriptionReaderListener::Serial> deliveries) {
    // Touches neither the manager nor the listener until it has claimed the
    // release: a close outside callbacks may be releasing them meanwhile.
    std::function<void()> again = [keep, deliveries]() mutable { finishClose(std::move(keep), std::move(deliveries)); };
    if (Manager::SubscriptionReaderListener::afterRunningRound(*deliveries, again) || keep->afterPollBatch(again))
        return;
    if (keep->releaseClaimed.exchange(true))
        return;
    keep->claimedRelease();
}

template <class T, class ST>
void DdsSubscriber<T, ST>::claimedRelease() {
    {
        typename Manager::Retired ended;  // destroyed once the release is over
        std::lock_guard<std::mutex> lock(closeMutex);
        ended = release();
    }
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        released = true;
    }
    gateChanged.notify_all();
}

template <class T, class ST>
void DdsSubscriber<T, ST>::endSubscriptionLater(DdsSubscriptionKind kind, const std::string& id) {
    // A close under way ends every registration; waiting for it would wait
    // for the callbacks it waits for.
    Operation operation(*this, std::try_to_lock);
    // A delivery round or a poll may have taken it out meanwhile.
    if (!operation.begun || !subscriptionManager || !subscriptionManager->isEnded(id))
        return;
    std::unique_lock<std::mutex> table(
        kind == DdsSubscriptionKind::SYNC ? subscriptionManager->syncMutex : subscriptionManager->asyncMutex,
        std::try_to_lock);
    if (table) {
        subscriptionManager->erase(kind, id, std::move(table));
        return;
    }
    // Its table is held: by a delivery round or a poll's callbacks, or by a
    // registration or an erase under way. This runs again once they are over;
    // should the holder have let go meanwhile, at once.
    std::function<void()> again = [keep = this->shared_from_this(), kind, id] {
        keep->endSubscriptionLater(kind, id);
    };
    if (kind == DdsSubscriptionKind::SYNC ? afterPollBatch(again) : subscriptionManager->afterRunningRound(again))
        return;
    if (subscriptionManager->afterTableChange(again))
        return;
    internal::DdsWorkers::releases().post(std::move(again));
}

// The release steps of close and of the destructor.
template <class T, class ST>
typename DdsSubscriber<T, ST>::Manager::Retired DdsSubscriber<T, ST>::release() {
    // Blocked reads give up first: a notification that is running may be one
    // of them, and the detach below waits for it.
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        closeRequested = true;
        closeCondition.set_trigger_value(true);
    }
    // A notification that is running may call into the subscriber and must be
    // able to finish before the operations are shut out.
    if (subscriptionManager)
        subscriptionManager->detachListener();
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        closeInProgress = true;
        gateChanged.wait(lock, [this] { return activeOperations == 0; });
    }
    typename Manager::Retired ended;
    if (subscriptionManager)
        ended = subscriptionManager->takeAll();
    subscriptionManager.reset();
    held.clear();
    {
        std::lock_guard<std::mutex> lock(loansMutex);
        for (DdsLoanedDataEntity* loaned : openLoans) {
            loaned->entity = ST(*loaned->entity.sample);
            const auto rc = reader->return_loan(loaned->dataSeq, loaned->infoSeq);
            if (rc != eprosima::fastdds::dds::RETCODE_OK) {
                LOG4CPLUS_ERROR(logger, "errMsg:" << middleLayerLoanText << " code:" << rc);
            }
            loaned->closed = true;
        }
        openLoans.clear();
    }
    // Deleting the reader waits for Fast DDS's locks, which a listener
    // callback on the stack (a callback closing another subscriber) may be
    // holding up; there it goes on the release thread.
    internal::releaseOutsideListeners(
        DdsEntities{std::move(readerListener), std::move(topic), std::move(ddsSubscriber), std::move(reader)});
    Base::state = internal::DdsEntityState::CLOSED;
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        closeInProgress = false;
        destroyingCallbacksOn = std::this_thread::get_id();
    }
    gateChanged.notify_all();
    return ended;
}

template <class T, class ST>
std::size_t DdsSubscriber<T, ST>::poll(std::size_t maxEvents, const std::chrono::milliseconds& timeout) {
    namespace dds = eprosima::fastdds::dds;
    internal::CallbackDelivery::refuseInside(this, "poll");
    // A callback may let go of the last owner; the subscriber goes after the
    // poll, and so after everything below.
    const std::shared_ptr<DdsSubscriber> keep = this->weak_from_this().lock();
    Operation operation(*this);
    Base::checkState();
    if (timeout.count() < 0)
        throw QamException("Negative timeout given to poll. Uri:" + Base::uri.string());
    if (timeout.count() == 0)
        return 0;
    const Clock::time_point deadline = internal::deadlineAfter(Clock::now(), timeout);
    WaitingRead waiting(*this, "Delete read condition failed code:");
    Manager& manager = *subscriptionManager;

    // Every sample of a batch goes to each synchronous subscription in turn.
    // The callbacks follow the rules of listener callbacks: what they close
    // or let go of of other entities waits for nothing here.
    auto deliver = [&](std::size_t n, auto&& sampleAt, auto&& infoAt) {
        typename Manager::Retired retired;  // destroyed after the lock: see Manager::erase
        const PollBatch batch(*this);
        if (!batch.begun)
            return;
        std::lock_guard<std::mutex> lock(manager.syncMutex);
        const internal::DdsLockWaits::Holding holding(manager.holders.sync);
        const internal::DdsListenerScope listenerScope;
        const internal::CallbackDelivery delivery(this);
        for (auto& entry : manager.syncSubscriptions) {
            for (std::size_t i = 0; i < n; ++i) {
                const dds::SampleInfo& info = infoAt(i);
                if (!info.valid_data || Base::isQosExceeded(info) ||
                    !internal::matchFilter(info, entry.second.filter) || manager.isEnded(entry.first))
                    continue;
                const InstanceEvent instanceEvent = internal::deduceInstanceEvent(info);
                const DdsDataEvent<T> event(internal::sourceTimestampSeconds(info), true,
                                            createDataEntityFrom<T, ST>(sampleAt(i)),
                                            internal::sampleInstanceState(info), instanceEvent);
                entry.second.listener(*this, event);
            }
        }
        manager.sweepEnded(manager.syncSubscriptions, retired.listeners);
    };

    std::size_t count = 0;
    while (!closeRequested.load() && Clock::now() < deadline) {
        std::size_t taken = takeHeld(maxEvents, deliver);
        if (taken == 0)
            taken = takeFromReader(maxEvents, "Reader take failed in poll.", middleLayerLoanText, deliver);
        count += taken;
        if (taken == 0)
            waiting.wait(deadline, true);
    }
    return count;
}

}  // namespace vek::qam::ps
