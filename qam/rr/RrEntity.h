#pragma once
// Root of every request/reply interface and entity.
#include "qam/Export.h"

namespace vek::qam::rr {

class QAM_EXPORT RrEntity {
public:
    virtual ~RrEntity() = default;
};

}  // namespace vek::qam::rr
