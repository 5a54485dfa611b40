#pragma once
// The status parameters every vorel status type carries as its field common.
#include <string>

#include "qam/Export.h"
#include "qam/ps/DataEntity.h"

namespace qelif {

class QAM_EXPORT CommonSvParameters : public vek::qam::ps::DataEntity<CommonSvParameters> {
public:
    ~CommonSvParameters() override = default;
    virtual double getTimestamp() const = 0;
    virtual void setTimestamp(double timestamp) = 0;
    virtual bool getQuality() const = 0;
    virtual void setQuality(bool quality) = 0;
    virtual std::string getDisplay_value() const = 0;
    virtual void setDisplay_value(const std::string& display_value) = 0;
};

}  // namespace qelif
