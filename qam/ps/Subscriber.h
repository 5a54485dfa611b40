#pragma once
// The qam interface of a queued subscriber.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "qam/Export.h"
#include "qam/ps/DataEntityFactory.h"
#include "qam/ps/DataEvent.h"
#include "qam/ps/DataEventFilter.h"
#include "qam/ps/LoanedDataEntity.h"
#include "qam/ps/Subscription.h"

namespace vek::qam::ps {

template <class T>
class QAM_EXPORT Subscriber : public virtual DataEntityFactory<T> {
public:
    using Callback = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    using Notifier = std::function<void(Subscriber<T>&)>;

    ~Subscriber() override = default;

    virtual void close() = 0;

    // Takes up to maxSamples queued samples, oldest first (0: all of them).
    virtual std::vector<std::shared_ptr<T>> read(std::size_t maxSamples) = 0;
    // The next sample of the instance whose key equals instance's; empty when none.
    virtual std::shared_ptr<T> readInstance(const T& instance) = 0;
    // As readInstance(instance), copying the sample into value; false when none.
    virtual bool readInstance(const T& instance, T& value) = 0;
    // One sample as a loan; empty when none.
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedRead() = 0;
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) = 0;

    // Appends up to maxEvents events that match filter to events (0: no limit),
    // waiting up to timeout for more; returns the number appended.
    virtual std::size_t readDataEvents(const DataEventFilter<T>& filter,
                                       std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                       std::size_t maxEvents, const std::chrono::milliseconds& timeout) = 0;

    // A subscription whose callback is called by poll on the polling thread.
    virtual std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Callback callback) = 0;
    // Hands up to maxEvents events (0: no limit) to the synchronous
    // subscriptions, waiting up to timeout; returns the number delivered.
    virtual std::size_t poll(std::size_t maxEvents, const std::chrono::milliseconds& timeout) = 0;

    // A listener takes each matching event as it arrives.
    virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Callback listener) = 0;
    // A notifier is told of each matching event, which stays queued.
    virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) = 0;
};

}  // namespace vek::qam::ps
