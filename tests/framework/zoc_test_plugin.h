#pragma once
// What the factory test and its plug-in agree on.
#include <string>

#include "qam/Qam.h"
#include "qam/QamTypeTraits.h"

namespace zoctest {

struct Thing {
    virtual ~Thing() = default;
    virtual std::string describe() const = 0;
};

using PublisherFn = Thing* (*)(const std::string& uri, const vek::qam::Qam::PsQosList&,
                               const vek::qam::Qam::Properties&);

}  // namespace zoctest

QAM_DECLARE_TYPE_TRAITS(zoctest::Thing, "zoctest", "Thing");
