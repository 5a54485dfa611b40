#pragma once
// Mix-in for data entities that carry a trace context.
#include <string>

#include "qam/Export.h"

namespace vek::qam::ps {

class QAM_EXPORT Traceable {
public:
    virtual ~Traceable() = default;
    virtual std::string getTraceContext() const = 0;
    virtual void setTraceContext(const std::string& context) = 0;
};

}  // namespace vek::qam::ps
