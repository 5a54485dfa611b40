#pragma once
// A loaned sample as the Python modules hand it out. A middleware may give
// the loaned storage back on close (DDS returns it to the data reader), while
// Python may still hold a view of the sample from getData. So views share
// ownership of the loan, and close is deferred while any view lives: the
// middleware's close runs when the last view goes, at once when there is none.
// After that no new view is handed out, since the storage is no longer the
// loan's. A loan whose close does nothing (the subscriber queue's) behaves as
// before, but for refusing views once closed.
//
// Giving the loan back may wait for the middleware (a DDS reader's lock), so
// it runs outside the guard's own lock and inside an Unlocked scope: the
// Python modules pass one that releases the interpreter lock, since the
// thread that holds the reader's lock may be waiting for it.

#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include "qam/QamException.h"
#include "qam/ps/LoanedDataEntity.h"

namespace vek::qam::bindings::ps {

// The default scope around the middleware's calls: nothing to let go of.
struct StayLocked {};

template <class T, class Unlocked = StayLocked>
class GuardedLoan final : public vek::qam::ps::LoanedDataEntity<T>,
                          public std::enable_shared_from_this<GuardedLoan<T, Unlocked>> {
public:
    // Null for a null loan.
    static std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> guard(
        std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> loan) {
        if (!loan)
            return nullptr;
        return std::shared_ptr<GuardedLoan>(new GuardedLoan(std::move(loan)));
    }

    // The loan's last owner may be the subscriber's last owner too. A scope
    // whose mayLetGo() says no leaves the loan and what it holds for good.
    ~GuardedLoan() override {
        if constexpr (requires { Unlocked::mayLetGo(); }) {
            if (!Unlocked::mayLetGo()) {
                new std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>>(std::move(inner));
                return;
            }
        }
        const Unlocked unlocked;
        inner.reset();
    }

    T& getData() override {
        std::lock_guard<std::mutex> lock(mutex);
        checkOpen();
        return inner->getData();
    }

    // A view of the loaned sample that keeps the loan open while it lives;
    // the same view while an earlier one is still held.
    std::shared_ptr<T> view() {
        std::lock_guard<std::mutex> lock(mutex);
        checkOpen();  // closed only once no view was left
        T& data = inner->getData();
        std::shared_ptr<Views> token = views.lock();
        if (!token) {
            token = std::make_shared<Views>(this->shared_from_this());
            views = token;
        }
        return std::shared_ptr<T>(token, &data);
    }

    void close() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state == State::Closing || state == State::Closed)
                return;
            if (!views.expired()) {
                state = State::ClosePending;
                return;
            }
            state = State::Closing;
        }
        try {
            giveBack();
        } catch (...) {
            reopen();  // a refusal leaves the loan open for a later close
            throw;
        }
    }

    bool isClosed() const {
        std::lock_guard<std::mutex> lock(mutex);
        return state == State::Closed;
    }

private:
    // Closing: being given back, no new view; ClosePending: given back when
    // the last view goes.
    enum class State { Open, ClosePending, Closing, Closed };

    explicit GuardedLoan(std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> loan) : inner(std::move(loan)) {}

    // Lives as long as the views of the loan; its end runs a deferred close.
    struct Views {
        explicit Views(std::shared_ptr<GuardedLoan> loan) : loan(std::move(loan)) {}
        ~Views() { loan->viewsGone(); }
        const std::shared_ptr<GuardedLoan> loan;
    };

    void checkOpen() const {
        if (state == State::Closing || state == State::Closed)
            throw vek::qam::IllegalStateException("Loaned data entity already closed");
    }

    // Called in state Closing, without the guard's lock.
    void giveBack() {
        {
            const Unlocked unlocked;
            inner->close();
        }
        std::lock_guard<std::mutex> lock(mutex);
        state = State::Closed;
    }

    void viewsGone() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A view taken since the last one went keeps the close deferred.
            if (state != State::ClosePending || !views.expired())
                return;
            state = State::Closing;
        }
        try {
            giveBack();
        } catch (const std::exception& e) {
            // Nobody to tell but the log; the loan's own end gives it back.
            // Only what the middleware throws is caught: a catch-all would
            // swallow a thread's forced unwind as well.
            std::cerr << "Closing a loaned data entity failed: " << e.what() << std::endl;
            reopen();
        }
    }

    void reopen() {
        std::lock_guard<std::mutex> lock(mutex);
        state = State::Open;
    }

    mutable std::mutex mutex;
    std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> inner;
    std::weak_ptr<Views> views;
    State state = State::Open;
};

}  // namespace vek::qam::bindings::ps
