#pragma once
// A loaned sample as the Python modules hand it out. A middleware may give
// the loaned storage back on close (DDS returns it to the data reader), while
// Python may still hold a view of the sample from getData. So views share
// ownership of the loan, and close is deferred while any view lives: the
// middleware's close runs when the last view goes, at once when there is none.
// After that no new view is handed out, since the storage is no longer the
// loan's. A loan whose close does nothing (the subscriber queue's) behaves as
// before, but for refusing views once closed.
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include "qam/QamException.h"
#include "qam/ps/LoanedDataEntity.h"

namespace vek::qam::bindings::ps {

template <class T>
class GuardedLoan final : public vek::qam::ps::LoanedDataEntity<T>,
                          public std::enable_shared_from_this<GuardedLoan<T>> {
public:
    // Null for a null loan.
    static std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> guard(
        std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> loan) {
        if (!loan)
            return nullptr;
        return std::shared_ptr<GuardedLoan>(new GuardedLoan(std::move(loan)));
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
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        if (!views.expired()) {
            closePending = true;
            return;
        }
        inner->close();  // a refusal leaves the loan open for a later close
        closed = true;
    }

    bool isClosed() const {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }

private:
    explicit GuardedLoan(std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> loan) : inner(std::move(loan)) {}

    // Lives as long as the views of the loan; its end runs a deferred close.
    struct Views {
        explicit Views(std::shared_ptr<GuardedLoan> loan) : loan(std::move(loan)) {}
        ~Views() { loan->viewsGone(); }
        const std::shared_ptr<GuardedLoan> loan;
    };

    void checkOpen() const {
        if (closed)
            throw vek::qam::IllegalStateException("Loaned data entity already closed");
    }

    void viewsGone() noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closePending || closed)
            return;
        closePending = false;
        try {
            inner->close();
            closed = true;
        } catch (const std::exception& e) {
            // Nobody to tell but the log; the loan's own end gives it back.
            std::cerr << "Closing a loaned data entity failed: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Closing a loaned data entity failed" << std::endl;
        }
    }

    mutable std::mutex mutex;
    const std::shared_ptr<vek::qam::ps::LoanedDataEntity<T>> inner;
    std::weak_ptr<Views> views;
    bool closePending = false;
    bool closed = false;
};

}  // namespace vek::qam::bindings::ps
