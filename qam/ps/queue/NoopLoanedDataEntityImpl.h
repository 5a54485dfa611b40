#pragma once
// A lent sample that is simply shared: closing the loan changes nothing.
#include <memory>

#include "qam/ps/LoanedDataEntity.h"

namespace vek::qam::ps::queue {

template <class T, class ST>
class NoopLoanedDataEntityImpl : public LoanedDataEntity<T> {
public:
    explicit NoopLoanedDataEntityImpl(const std::shared_ptr<T>& sample) : data(sample) {}

    T& getData() override { return *data; }
    void close() override {}

private:
    std::shared_ptr<T> data;
};

}  // namespace vek::qam::ps::queue
