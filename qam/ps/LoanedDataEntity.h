#pragma once
// A sample lent to the reader; it stays usable as long as the loan is held.
#include "qam/Export.h"

namespace vek::qam::ps {

template <class T>
class QAM_EXPORT LoanedDataEntity {
public:
    virtual T& getData() = 0;
    // Ends the loan.
    virtual void close() = 0;
    virtual ~LoanedDataEntity() = default;
};

}  // namespace vek::qam::ps
