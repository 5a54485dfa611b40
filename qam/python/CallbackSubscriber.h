#pragma once
// The subscriber object a Python callback receives. The subscriber that
// delivers an event passes itself, and Python may keep what it was given
// beyond the call (in a list, in an object) and use it after the application
// closed and dropped its subscriber, which frees the delivering one. So the
// callback gets this stand-in instead: it forwards to the delivering
// subscriber while something keeps that alive, and refuses with
// IllegalStateException once nothing does. The application's subscriber
// object owns the delivering one; a delivering subscriber that lives in
// shared ownership (SharedLifetime: its subscription handles keep it, so a
// script may keep only a handle) is kept by those owners too. The stand-in
// owns nothing, so keeping it keeps no subscriber open.
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "qam/QamException.h"
#include "qam/ps/SharedLifetime.h"
#include "qam/ps/Subscriber.h"

namespace vek::qam::bindings::ps {

template <class T>
class CallbackSubscriber final : public vek::qam::ps::Subscriber<T> {
public:
    using Subscriber = vek::qam::ps::Subscriber<T>;
    using Owner = std::weak_ptr<Subscriber>;

    // owner: the application's subscriber the subscription was made on, which
    // keeps delivering alive while it lives.
    CallbackSubscriber(Owner owner, Subscriber& delivering)
        : owner(std::move(owner)), delivering(delivering), life(lifetimeOf(delivering)) {}

    // What a subscription made on this object is tied to: the same owner.
    const Owner& ownerOf() const { return owner; }

    std::shared_ptr<T> createDataEntity() override { return call([](Subscriber& s) { return s.createDataEntity(); }); }
    void close() override {
        call([](Subscriber& s) { s.close(); });
    }
    std::vector<std::shared_ptr<T>> read(std::size_t maxSamples) override {
        return call([&](Subscriber& s) { return s.read(maxSamples); });
    }
    std::shared_ptr<T> readInstance(const T& instance) override {
        return call([&](Subscriber& s) { return s.readInstance(instance); });
    }
    bool readInstance(const T& instance, T& value) override {
        return call([&](Subscriber& s) { return s.readInstance(instance, value); });
    }
    std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> loanedRead() override {
        return call([](Subscriber& s) { return s.loanedRead(); });
    }
    std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return call([&](Subscriber& s) { return s.loanedReadInstance(instance); });
    }
    std::size_t readDataEvents(const vek::qam::ps::DataEventFilter<T>& filter,
                               std::vector<std::shared_ptr<vek::qam::ps::DataEvent<T>>>& events,
                               std::size_t maxEvents, const std::chrono::milliseconds& timeout) override {
        return call([&](Subscriber& s) { return s.readDataEvents(filter, events, maxEvents, timeout); });
    }
    std::unique_ptr<vek::qam::ps::Subscription> subscribe(const vek::qam::ps::DataEventFilter<T>& filter,
                                                         typename Subscriber::Callback callback) override {
        return call([&](Subscriber& s) { return s.subscribe(filter, std::move(callback)); });
    }
    std::size_t poll(std::size_t maxEvents, const std::chrono::milliseconds& timeout) override {
        return call([&](Subscriber& s) { return s.poll(maxEvents, timeout); });
    }
    std::unique_ptr<vek::qam::ps::Subscription> subscribeAsync(const vek::qam::ps::DataEventFilter<T>& filter,
                                                              typename Subscriber::Callback listener) override {
        return call([&](Subscriber& s) { return s.subscribeAsync(filter, std::move(listener)); });
    }
    std::unique_ptr<vek::qam::ps::Subscription> subscribeAsync(const vek::qam::ps::DataEventFilter<T>& filter,
                                                              typename Subscriber::Notifier notifier) override {
        return call([&](Subscriber& s) { return s.subscribeAsync(filter, std::move(notifier)); });
    }

private:
    static std::weak_ptr<const void> lifetimeOf(Subscriber& delivering) {
        if (const auto* shared = dynamic_cast<const vek::qam::ps::SharedLifetime*>(&delivering))
            return shared->lifetime();
        return {};
    }

    // What keeps the delivering subscriber is held for the call, so it cannot
    // go while the call runs.
    template <class F>
    decltype(auto) call(F&& f) {
        std::shared_ptr<const void> alive = owner.lock();
        if (!alive)
            alive = life.lock();
        if (!alive)
            throw vek::qam::IllegalStateException(
                "Subscriber is gone: the subscriber given to a callback is usable only while its subscriber lives");
        return f(delivering);
    }

    const Owner owner;
    Subscriber& delivering;
    const std::weak_ptr<const void> life;
};

}  // namespace vek::qam::bindings::ps
